/*
 * Runs one microphone from permission to shutdown and turns its buffers into equal frames. `start`
 * and `stop` only post work to the queue; there `open` asks for permission, prepares the session
 * and installs a tap. The tap posts each buffer back to the queue, where `convert` resamples and
 * slices it and `deliver` holds frames back until sound is heard. Apart from the atomic start
 * counter, the changing state belongs to that serial queue and needs no lock. Posted work holds
 * the core weakly and does nothing once it is gone.
 */
#include "Assistant/Brain/PhoneMic.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "Platform/Audio/AudioResampler.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Log/LinkLog.h"

namespace tavro {

namespace {

// Bounds the output buffer of one conversion: a tap buffer of 2048 frames needs a few thousand,
// and a device that reports an absurd rate must not make the phone allocate gigabytes.
constexpr double MAX_CONVERT_FRAMES = 1 << 20;

// Written as a negated comparison so that NaN also gives 0. The upper bound keeps the cast in
// range, since converting a double too large for the integer is undefined.
std::int64_t wholeHz(double rate) {
  if (!(rate > 0)) return 0;
  return static_cast<std::int64_t>(std::min(rate, 1e15));
}

}  // namespace

std::string PhoneMic::sessionRefused(const std::string& why) {
  return "the sound system refused the microphone (" + why + ")";
}
std::string PhoneMic::noInput(const std::string& formatDescription) {
  return "no microphone input (" + formatDescription + ")";
}
std::string PhoneMic::wouldNotStart(const std::string& why) {
  return "the microphone would not start (" + why + ")";
}

// Held by shared pointer apart from PhoneMic, so tap and permission callbacks can keep a weak hold
// and find out that the owner has gone.
struct PhoneMic::Core : std::enable_shared_from_this<PhoneMic::Core> {
  Core(PcmCallback pcm, StateCallback state, std::shared_ptr<MicrophoneBackend> mic)
      : onPcm(std::move(pcm)), onState(std::move(state)), backend(std::move(mic)) {}

  const PcmCallback onPcm;
  const StateCallback onState;
  const std::shared_ptr<MicrophoneBackend> backend;
  DispatchQueue q{"phone-mic"};
  std::atomic<std::int64_t> starts{0};  // numbers handed out by `start`, on any thread

  // Everything below is touched on `q` only.
  std::int64_t current = 0;  // the start taken up last; every report carries it
  std::unique_ptr<AudioEngine> engine;
  std::unique_ptr<AudioResampler> converter;
  // Samples left over from earlier buffers that do not yet fill a frame.
  std::vector<std::int16_t> pending;
  std::vector<std::int16_t> converted;  // reused output buffer of one conversion
  bool announced = false;
  int probed = 0;
  bool running = false;
  // The owner's wish, as opposed to `running`, which says that opening has begun. It outlasts the
  // permission prompt, during which nothing runs.
  bool wanted = false;

  void open();
  void convert(const AudioBuffer& buffer);
  void deliver(std::vector<std::int16_t> frame);
  void close(const std::string& reason);
  void release();
  void report(bool live, const std::optional<std::string>& reason) { onState(current, live, reason); }
};

// A start while the microphone is running opens nothing new; only `current` has changed, so later
// reports carry the new number.
void PhoneMic::Core::open() {
  if (running || !wanted) return;
  switch (backend->recordPermission()) {
    case RecordPermission::denied: report(false, std::string(REASON_NOT_ALLOWED)); return;
    case RecordPermission::undetermined: {
      std::weak_ptr<Core> weak = weak_from_this();
      backend->requestRecordPermission([weak](bool granted) {
        auto core = weak.lock();
        if (!core) return;
        // The answer may arrive on another thread, hence the hop to the queue. If `stop` came
        // during the prompt, `wanted` is false: a grant then opens nothing and a refusal is not
        // reported.
        core->q.async([weak, granted] {
          auto self = weak.lock();
          if (!self) return;
          if (granted) {
            self->open();
          } else if (self->wanted) {
            self->report(false, std::string(REASON_REFUSED));
          }
        });
      });
      return;
    }
    case RecordPermission::granted: break;
  }

  // Set before the first step that can fail, because `close` ignores a microphone that is not
  // running and the failure would go unreported.
  running = true;
  announced = false;
  probed = 0;
  pending.clear();

  if (auto why = backend->configureSession()) return close(sessionRefused(*why));
  if (auto why = backend->activateSession()) return close(sessionRefused(*why));

  std::unique_ptr<AudioEngine> made = backend->makeEngine();
  const AudioFormat input = made->inputFormat();
  std::unique_ptr<AudioResampler> resampler = input.usable() ? AudioResampler::make(input, int(RATE)) : nullptr;
  if (!resampler) return close(noInput(input.description()));

  converter = std::move(resampler);
  std::weak_ptr<Core> weak = weak_from_this();
  // This function occupies the queue, so buffers tapped before it ends wait their turn. If the
  // engine then fails to start, they find `running` false and are dropped.
  made->installTap(TAP_FRAMES, [weak](AudioBuffer buffer) {
    auto core = weak.lock();
    if (!core) return;
    core->q.async([weak, buffer = std::move(buffer)] {
      if (auto self = weak.lock()) self->convert(buffer);
    });
  });
  if (auto why = made->start()) {
    // `engine` is not set yet, so `close` cannot remove this tap; it has to be done here.
    made->removeTap();
    return close(wouldNotStart(*why));
  }
  engine = std::move(made);
  LinkLog::note(TAG, "phone microphone open (" + std::to_string(wholeHz(input.sampleRate)) +
                         " Hz -> 16 kHz) — checking it is not a silent one");
}

void PhoneMic::Core::convert(const AudioBuffer& buffer) {
  if (!running || !converter) return;
  const double rate = buffer.format.sampleRate;
  if (!(rate > 0)) return;
  // Room for the resampled frames plus 32 spare: 2048 frames at 48000 Hz give 682, so the capacity
  // is 714.
  const double fit = std::floor(static_cast<double>(buffer.frames()) * RATE / rate);
  const auto capacity = static_cast<std::uint32_t>(std::clamp(fit, 0.0, MAX_CONVERT_FRAMES)) + 32;
  converted.resize(capacity);
  const int n = converter->convert(buffer, converted.data(), capacity);
  if (n <= 0) return;
  pending.insert(pending.end(), converted.begin(), converted.begin() + n);

  std::size_t used = 0;
  // From 682 pending samples two frames of 320 go out and 42 wait for the next buffer. `running`
  // is tested each round because `deliver` may close the microphone and empty `pending`.
  while (running && pending.size() - used >= static_cast<std::size_t>(FRAME)) {
    std::vector<std::int16_t> frame(pending.begin() + static_cast<std::ptrdiff_t>(used),
                                    pending.begin() + static_cast<std::ptrdiff_t>(used + FRAME));
    used += FRAME;
    deliver(std::move(frame));
  }
  if (!running) return;  // close emptied `pending`
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
}

// Until one sample differs from zero, frames are counted and not passed on. PROBE_FRAMES of them,
// 50 times 320 samples at 16 kHz, make one second of silence before giving up. Later silent frames
// pass normally.
void PhoneMic::Core::deliver(std::vector<std::int16_t> frame) {
  if (!announced) {
    if (std::all_of(frame.begin(), frame.end(), [](std::int16_t s) { return s == 0; })) {
      if (++probed >= PROBE_FRAMES) close(REASON_SILENT);
      return;
    }
    announced = true;
    LinkLog::note(TAG, "phone microphone is live — the room is heard here");
    // Reported before the frame is handed on, so the owner learns that the microphone is live
    // before its first samples.
    report(true, std::nullopt);
  }
  onPcm(frame);
}

// Without a running microphone this reports nothing, so repeated stops stay quiet.
void PhoneMic::Core::close(const std::string& reason) {
  if (!running) return;
  release();
  LinkLog::note(TAG, "phone microphone closed: " + reason);
  report(false, reason);
}

// The audio session is left as it is: other audio of the app may still use it.
void PhoneMic::Core::release() {
  running = false;
  // There is no engine yet when opening failed early.
  if (engine) {
    engine->removeTap();
    engine->stop();
  }
  engine.reset();
  converter.reset();
  pending.clear();
}

PhoneMic::PhoneMic(PcmCallback onPcm, StateCallback onState, std::shared_ptr<MicrophoneBackend> backend)
    : core_(std::make_shared<Core>(std::move(onPcm), std::move(onState), std::move(backend))) {}

// Waits for the work already queued, then releases. Destroying the object from one of its own
// callbacks would make the queue wait for itself.
PhoneMic::~PhoneMic() {
  std::shared_ptr<Core> core = core_;
  core->q.sync([core] { core->release(); });
}

std::int64_t PhoneMic::start() {
  const std::int64_t number = ++core_->starts;
  std::weak_ptr<Core> weak = core_;
  core_->q.async([weak, number] {
    if (auto core = weak.lock()) {
      core->current = number;
      core->wanted = true;
      core->open();
    }
  });
  return number;
}

std::int64_t PhoneMic::latestStart() const {
  return core_->starts.load();
}

void PhoneMic::stop() {
  std::weak_ptr<Core> weak = core_;
  core_->q.async([weak] {
    if (auto core = weak.lock()) {
      // Cleared even when nothing runs, so a permission still being asked for does not open the
      // microphone later.
      core->wanted = false;
      core->close(REASON_CLOSED);
    }
  });
}

bool PhoneMic::isOn() const {
  bool on = false;
  core_->q.sync([&] { on = core_->running; });
  return on;
}

}  // namespace tavro
