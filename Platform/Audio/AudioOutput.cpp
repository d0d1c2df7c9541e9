#include "Platform/Audio/AudioOutput.h"

#include <SDL.h>

#include <algorithm>
#include <deque>
#include <mutex>

namespace tavro {

namespace {

// SDL's audio is started once for the process and left running: shutting it down and starting it
// again for every setup loses a little of SDL's memory each time.
bool sdlAudioReady(std::string* why) {
  static std::mutex m;
  static bool ready = false;
  std::lock_guard lock(m);
  if (!ready) ready = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
  if (!ready && why) *why = SDL_GetError();
  return ready;
}

// Plays through an SDL2 device. Buffers wait interleaved in a queue of our own; SDL's audio
// thread takes from it and runs each buffer's completion once its last frame went out.
class SdlAudioOutput final : public AudioOutput {
 public:
  ~SdlAudioOutput() override { stop(); }

  bool start(const PcmFormat& format, std::string* why) override {
    stop();
    if (!sdlAudioReady(why)) return false;
    SDL_AudioSpec want{}, have{};
    want.freq = static_cast<int>(format.sampleRate);
    want.format = AUDIO_F32SYS;
    want.channels = static_cast<Uint8>(format.channels);
    want.samples = 512;
    want.callback = &SdlAudioOutput::pull;
    want.userdata = this;
    // SDL converts to whatever the device takes.
    device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (device_ == 0) {
      if (why) *why = SDL_GetError();
      return false;
    }
    channels_ = format.channels;
    SDL_PauseAudioDevice(device_, 0);
    return true;
  }

  void schedule(PcmBuffer buffer, Completion played) override {
    Item item;
    item.frames = buffer.frameLength;
    item.samples.resize(static_cast<std::size_t>(buffer.frameLength) * channels_);
    for (int f = 0; f < buffer.frameLength; ++f) {
      for (int c = 0; c < channels_; ++c) {
        item.samples[static_cast<std::size_t>(f) * channels_ + c] =
            c < static_cast<int>(buffer.planes.size()) ? buffer.planes[static_cast<std::size_t>(c)][f] : 0.0f;
      }
    }
    item.played = std::move(played);
    if (device_ == 0) {
      if (item.played) item.played();
      return;
    }
    SDL_LockAudioDevice(device_);
    queue_.push_back(std::move(item));
    SDL_UnlockAudioDevice(device_);
  }

  void stop() override {
    if (device_ != 0) {
      SDL_CloseAudioDevice(device_);  // waits for the audio thread
      device_ = 0;
    }
    std::deque<Item> left;
    left.swap(queue_);
    for (auto& item : left) {
      if (item.played) item.played();
    }
  }

 private:
  struct Item {
    std::vector<float> samples;
    int frames = 0;
    std::size_t at = 0;  // samples already played
    Completion played;
  };

  static void SDLCALL pull(void* userdata, Uint8* stream, int len) {
    auto* self = static_cast<SdlAudioOutput*>(userdata);
    auto* out = reinterpret_cast<float*>(stream);
    std::size_t want = static_cast<std::size_t>(len) / sizeof(float);
    std::size_t done = 0;
    while (done < want && !self->queue_.empty()) {
      Item& item = self->queue_.front();
      std::size_t n = std::min(want - done, item.samples.size() - item.at);
      std::copy(item.samples.begin() + static_cast<std::ptrdiff_t>(item.at),
                item.samples.begin() + static_cast<std::ptrdiff_t>(item.at + n), out + done);
      item.at += n;
      done += n;
      if (item.at >= item.samples.size()) {
        Completion played = std::move(item.played);
        self->queue_.pop_front();
        if (played) played();
      }
    }
    std::fill(out + done, out + want, 0.0f);
  }

  SDL_AudioDeviceID device_ = 0;
  int channels_ = 0;
  std::deque<Item> queue_;  // under SDL's device lock while the device is open
};

}  // namespace

std::unique_ptr<AudioOutput> AudioOutput::system() {
  return std::make_unique<SdlAudioOutput>();
}

void ManualAudioOutput::Record::complete(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    Completion c;
    {
      std::lock_guard lock(mutex);
      if (waiting.empty()) return;
      c = std::move(waiting.front());
      waiting.erase(waiting.begin());
    }
    if (c) c();
  }
}

std::size_t ManualAudioOutput::Record::waitingCount() const {
  std::lock_guard lock(mutex);
  return waiting.size();
}

AudioOutput::Factory ManualAudioOutput::factory(std::shared_ptr<Record> record) {
  return [record] { return std::make_unique<ManualAudioOutput>(record); };
}

bool ManualAudioOutput::start(const PcmFormat& format, std::string* why) {
  std::lock_guard lock(record_->mutex);
  if (!record_->refuse.empty()) {
    if (why) *why = record_->refuse;
    return false;
  }
  record_->started.push_back(format);
  running_ = true;
  return true;
}

void ManualAudioOutput::schedule(PcmBuffer buffer, Completion played) {
  std::lock_guard lock(record_->mutex);
  record_->scheduled.push_back(std::move(buffer));
  record_->waiting.push_back(std::move(played));
}

void ManualAudioOutput::stop() {
  std::vector<Completion> left;
  {
    std::lock_guard lock(record_->mutex);
    if (!running_) return;
    running_ = false;
    ++record_->stops;
    // An engine that stops ends its buffers, as a stopped player does.
    left.swap(record_->waiting);
  }
  for (auto& c : left) {
    if (c) c();
  }
}

}  // namespace tavro
