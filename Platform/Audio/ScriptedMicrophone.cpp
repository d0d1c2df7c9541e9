/*
 * Simulates a microphone whose permission answers, failures and sound come from a script in one
 * mutex-guarded state. The microphone and its engines own that state jointly, so an engine can
 * outlive the microphone. Once a tap is installed and the engine started, buffers come from a
 * timer on the state's queue or from pushes, and both reach the tap under the engine's own mutex.
 * Where the two mutexes are held together, the shared one is taken first; the reverse order could
 * deadlock with a push.
 */
#include "Platform/Audio/ScriptedMicrophone.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "Platform/Audio/WavFile.h"
#include "Platform/Dispatch/DispatchQueue.h"

namespace tavro {

class ScriptedEngine;

struct ScriptedMicrophone::Shared {
  mutable std::mutex mutex;
  Script script;
  std::vector<std::function<void(bool)>> heldAnswers;
  int permissionRequests = 0;
  int sessionsConfigured = 0;
  int enginesStarted = 0;
  // Not owned: an engine's start sets it and its stop, which the destructor also calls, clears it.
  // Pushes go to the engine started last.
  ScriptedEngine* running = nullptr;
  // The device's own thread: paced buffers and the system's permission answers.
  DispatchQueue queue{"scripted-mic"};

  // Locks the mutex itself, so the caller must not hold it: std::mutex is not recursive.
  void settleAnswer(bool granted) {
    std::lock_guard lock(mutex);
    script.permission = granted ? RecordPermission::granted : RecordPermission::denied;
  }
};

class ScriptedEngine final : public AudioEngine {
 public:
  explicit ScriptedEngine(std::shared_ptr<ScriptedMicrophone::Shared> shared) : shared_(std::move(shared)) {}
  ~ScriptedEngine() override { stop(); }

  AudioFormat inputFormat() override {
    std::lock_guard lock(shared_->mutex);
    return shared_->script.format;
  }

  void installTap(std::uint32_t bufferFrames, Tap tap) override {
    std::lock_guard lock(mutex_);
    bufferFrames_ = bufferFrames;
    tap_ = std::move(tap);
  }

  // A tap call runs under this mutex, so removal waits for one in progress and none follows.
  void removeTap() override {
    std::lock_guard lock(mutex_);
    tap_ = nullptr;
  }

  std::optional<std::string> start() override {
    ScriptedMicrophone::Script script;
    {
      std::lock_guard lock(shared_->mutex);
      script = shared_->script;
      // A scripted failure returns before the counter and `running` change, so a refused engine
      // does not count as started.
      if (script.startError) return script.startError;
      ++shared_->enginesStarted;
      shared_->running = this;
    }
    std::lock_guard lock(mutex_);
    running_ = true;
    // Pacing needs the buffer size, so installTap must come before start. 1600 frames at 16000 Hz
    // give a period of 100 ms, which later script changes do not alter.
    if (script.paced && script.format.usable() && bufferFrames_ > 0) {
      const auto period = std::chrono::duration_cast<Duration>(
          std::chrono::duration<double>(static_cast<double>(bufferFrames_) / script.format.sampleRate));
      pacer_ = shared_->queue.repeating(period, [this] { deliverNext(); });
    }
    return std::nullopt;
  }

  void stop() override {
    {
      std::lock_guard lock(mutex_);
      running_ = false;
      pacer_.cancel();
    }
    {
      std::lock_guard lock(shared_->mutex);
      // Another engine may have started since, and its registration must survive this one's stop.
      if (shared_->running == this) shared_->running = nullptr;
    }
    // A paced delivery already under way finishes before the engine is gone.
    shared_->queue.sync([] {});
  }

  bool push(const AudioFormat& format, std::vector<float> samples) {
    std::lock_guard lock(mutex_);
    if (!running_ || !tap_) return false;
    AudioBuffer buffer;
    buffer.format = format;
    buffer.samples = std::move(samples);
    tap_(std::move(buffer));
    return true;
  }

 private:
  // Copies the script for each buffer, so a script set while running is heard from the next
  // delivery. The position carries on across such a change and across a restart of the same
  // engine.
  void deliverNext() {
    ScriptedMicrophone::Script script;
    {
      std::lock_guard lock(shared_->mutex);
      script = shared_->script;
    }
    std::lock_guard lock(mutex_);
    if (!running_ || !tap_) return;
    const auto channels = static_cast<std::size_t>(script.format.channels);
    AudioBuffer buffer;
    buffer.format = script.format;
    buffer.samples.assign(bufferFrames_ * channels, 0.0f);
    for (std::uint32_t f = 0; f < bufferFrames_; ++f, ++position_) {
      if (position_ < script.leadingSilenceFrames) continue;
      // With 100 silent frames before stereo sound, position 103 reads sound[6] and sound[7].
      const std::size_t at = (position_ - script.leadingSilenceFrames) * channels;
      // Past the end, or at an incomplete last frame, the zeros already in the buffer stand.
      if (at + channels > script.sound.size()) continue;
      for (std::size_t c = 0; c < channels; ++c) buffer.samples[f * channels + c] = script.sound[at + c];
    }
    tap_(std::move(buffer));
  }

  std::shared_ptr<ScriptedMicrophone::Shared> shared_;
  std::mutex mutex_;
  std::uint32_t bufferFrames_ = 0;
  Tap tap_;
  bool running_ = false;
  std::uint64_t position_ = 0;  // frames delivered by the pacer
  Timer pacer_;
};

ScriptedMicrophone::ScriptedMicrophone() : ScriptedMicrophone(Script{}) {}

ScriptedMicrophone::ScriptedMicrophone(Script script) : shared_(std::make_shared<Shared>()) {
  shared_->script = std::move(script);
}

ScriptedMicrophone::~ScriptedMicrophone() = default;

bool ScriptedMicrophone::playWav(const std::filesystem::path& path) {
  auto wav = readWav(path);
  if (!wav) return false;
  std::lock_guard lock(shared_->mutex);
  shared_->script.format = AudioFormat{static_cast<double>(wav->sampleRate), wav->channels, {}};
  shared_->script.sound.resize(wav->samples.size());
  // Scales 16-bit samples to floats from -1 to just under 1: 16384 becomes 0.5.
  for (std::size_t i = 0; i < wav->samples.size(); ++i) shared_->script.sound[i] = wav->samples[i] / 32768.0f;
  return true;
}

// Uses the rate and channel count already in the script, so a different format must be set first.
void ScriptedMicrophone::playTone(double hz, float amplitude, double seconds) {
  std::lock_guard lock(shared_->mutex);
  Script& s = shared_->script;
  const auto channels = static_cast<std::size_t>(std::max(1, s.format.channels));
  // Half a second at 16000 Hz gives 8000 frames. A negative length gives none, and the upper bound
  // keeps the conversion to an integer in range.
  const auto frames = static_cast<std::size_t>(std::clamp(seconds * s.format.sampleRate, 0.0, 1e9));
  s.sound.assign(frames * channels, 0.0f);
  for (std::size_t f = 0; f < frames; ++f) {
    const float v = amplitude * static_cast<float>(
                                    std::sin(2 * std::numbers::pi * hz * static_cast<double>(f) / s.format.sampleRate));
    for (std::size_t c = 0; c < channels; ++c) s.sound[f * channels + c] = v;
  }
}

void ScriptedMicrophone::setScript(Script script) {
  std::lock_guard lock(shared_->mutex);
  shared_->script = std::move(script);
}

ScriptedMicrophone::Script ScriptedMicrophone::script() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->script;
}

void ScriptedMicrophone::answerPermission(bool granted) {
  std::vector<std::function<void(bool)>> held;
  {
    std::lock_guard lock(shared_->mutex);
    // Taking the answers out under the lock gives each one a single call, made after the lock is
    // released so that it may use this microphone.
    held.swap(shared_->heldAnswers);
  }
  // Settled before the callbacks run, so one that reads the permission sees the new value. This
  // happens even when no question was held.
  shared_->settleAnswer(granted);
  for (auto& answer : held) answer(granted);
}

bool ScriptedMicrophone::pushBuffer(std::vector<float> samples) {
  // Held throughout: an engine leaves `running` under this lock before it can go away.
  std::lock_guard lock(shared_->mutex);
  ScriptedEngine* engine = shared_->running;
  // The samples are labelled with the script's current format, so they must be interleaved to
  // match it.
  return engine && engine->push(shared_->script.format, std::move(samples));
}

int ScriptedMicrophone::permissionRequests() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->permissionRequests;
}

int ScriptedMicrophone::sessionsConfigured() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->sessionsConfigured;
}

int ScriptedMicrophone::enginesStarted() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->enginesStarted;
}

bool ScriptedMicrophone::engineRunning() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->running != nullptr;
}

RecordPermission ScriptedMicrophone::recordPermission() {
  std::lock_guard lock(shared_->mutex);
  return shared_->script.permission;
}

void ScriptedMicrophone::requestRecordPermission(std::function<void(bool granted)> answer) {
  Answer how;
  {
    std::lock_guard lock(shared_->mutex);
    ++shared_->permissionRequests;
    how = shared_->script.answer;
    // A held question leaves the permission as it was until answerPermission settles it.
    if (how == Answer::hold) {
      shared_->heldAnswers.push_back(std::move(answer));
      return;
    }
  }
  const bool granted = how == Answer::grant;
  std::shared_ptr<Shared> shared = shared_;
  // The task holds its own reference to the state, so the answer can still be recorded if the
  // microphone is destroyed first.
  shared_->queue.async([shared, granted, answer = std::move(answer)] {
    shared->settleAnswer(granted);
    if (answer) answer(granted);
  });
}

std::optional<std::string> ScriptedMicrophone::configureSession() {
  std::lock_guard lock(shared_->mutex);
  ++shared_->sessionsConfigured;
  return shared_->script.sessionError;
}

std::optional<std::string> ScriptedMicrophone::activateSession() {
  std::lock_guard lock(shared_->mutex);
  return shared_->script.activationError;
}

std::unique_ptr<AudioEngine> ScriptedMicrophone::makeEngine() {
  return std::make_unique<ScriptedEngine>(shared_);
}

}  // namespace tavro
