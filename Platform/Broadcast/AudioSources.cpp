/*
 * Produces PCM buffers from a computed sine tone, a WAV file played in a loop, or live capture
 * through SDL. Each call to next gives one whole buffer with its format attached, or nothing. The
 * tone and the loop work on demand and keep a frame position between calls; the capture is filled
 * by SDL's callback thread, which shares a locked byte queue with next. Presentation times are
 * left unset here, and BroadcastHost fills them in when it takes a buffer.
 */
#include <SDL.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <numbers>

#include "Platform/Audio/WavFile.h"
#include "Platform/Broadcast/BroadcastSources.h"

namespace tavro {

namespace {

// 32-bit float interleaved, as the phone's app audio often comes.
PcmDescription floatInterleaved(double rate, int channels) {
  PcmDescription d;
  d.sampleRate = rate;
  d.formatFlags = PcmDescription::FLAG_FLOAT | PcmDescription::FLAG_PACKED;
  d.bitsPerChannel = 32;
  d.channelsPerFrame = static_cast<std::uint32_t>(channels);
  return d;
}

}  // namespace

ToneAudio::ToneAudio(double hz, double rate, int channels, double level, int framesPerBuffer)
    : hz_(hz), rate_(rate), level_(level), channels_(channels), frames_(framesPerBuffer) {}

PcmDescription ToneAudio::format() const {
  return floatInterleaved(rate_, channels_);
}

std::optional<SampleBuffer> ToneAudio::next() {
  auto bytes = std::make_shared<Bytes>(static_cast<std::size_t>(frames_) * channels_ * sizeof(float));
  auto* out = reinterpret_cast<float*>(bytes->data());
  for (int i = 0; i < frames_; ++i) {
    // The phase comes from the running frame number, so the wave goes on smoothly across buffers.
    // At 480 Hz and 48000 frames a second a cycle is 100 frames: a first buffer of 1024 stops 24
    // frames into a cycle, and the next starts there.
    float v = static_cast<float>(level_ * std::sin(2 * std::numbers::pi * hz_ * static_cast<double>(at_ + i) / rate_));
    for (int c = 0; c < channels_; ++c) out[i * channels_ + c] = v;
  }
  at_ += frames_;
  SampleBuffer s;
  s.format = format();
  s.data = std::move(bytes);
  s.numSamples = frames_;
  return s;
}

namespace {

// Repeats 16-bit samples without a gap. The position counts whole frames, so the channels keep
// their order when it wraps.
class WavLoop final : public AudioSource {
 public:
  WavLoop(WavAudio wav, int frames) : wav_(std::move(wav)), frames_(frames) {}
  PcmDescription format() const override {
    PcmDescription d;
    d.sampleRate = wav_.sampleRate;
    d.formatFlags = PcmDescription::FLAG_PACKED;
    d.bitsPerChannel = 16;
    d.channelsPerFrame = static_cast<std::uint32_t>(wav_.channels);
    return d;
  }
  int framesPerBuffer() const override { return frames_; }
  std::optional<SampleBuffer> next() override {
    const std::size_t ch = static_cast<std::size_t>(wav_.channels);
    // Needs at least one channel, which makeWavAudio checks. The division rounds down, so an
    // incomplete last frame is never played.
    const std::size_t total = wav_.samples.size() / ch;
    if (total == 0) return std::nullopt;
    auto bytes = std::make_shared<Bytes>(static_cast<std::size_t>(frames_) * ch * 2);
    auto* out = reinterpret_cast<std::int16_t*>(bytes->data());
    // Copying frame by frame lets the wrap fall anywhere, even several times in a buffer. With 3
    // frames in the file and 8 wanted, it copies 0 1 2 0 1 2 0 1 and continues at 2.
    for (int i = 0; i < frames_; ++i) {
      std::memcpy(out + i * ch, wav_.samples.data() + at_ * ch, ch * 2);
      at_ = (at_ + 1) % total;
    }
    SampleBuffer s;
    s.format = format();
    s.data = std::move(bytes);
    s.numSamples = frames_;
    return s;
  }

 private:
  WavAudio wav_;
  int frames_;
  std::size_t at_ = 0;
};

// SDL2 capture: its callback thread fills a queue that `next` takes whole buffers from.
class MonitorCapture final : public AudioSource {
 public:
  static std::unique_ptr<MonitorCapture> open(const std::string& wanted) {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return nullptr;
    std::string name = wanted;
    // Without a wanted name, the first capture device with "Monitor" in its name is taken; the
    // match is case-sensitive.
    if (name.empty()) {
      for (int i = 0; i < SDL_GetNumAudioDevices(1); ++i) {
        const char* n = SDL_GetAudioDeviceName(i, 1);
        if (n && std::strstr(n, "Monitor")) {
          name = n;
          break;
        }
      }
      if (name.empty()) return nullptr;
    }
    auto cap = std::unique_ptr<MonitorCapture>(new MonitorCapture());
    SDL_AudioSpec want{}, have{};
    want.freq = 48000;
    want.format = AUDIO_F32SYS;
    want.channels = 2;
    want.samples = 1024;
    // SDL takes a plain function pointer, so the lambda captures nothing and gets the object
    // through userdata. The object lives on the heap, so its address holds when the unique_ptr is
    // returned.
    want.callback = [](void* self, Uint8* data, int len) {
      auto* c = static_cast<MonitorCapture*>(self);
      std::lock_guard lock(c->mutex_);
      c->queue_.insert(c->queue_.end(), data, data + len);
      // Above 4194304 bytes, about 11 seconds of stereo float at 48000 Hz, the oldest bytes make
      // way for the newest. As many leave as came in, so the queue still starts on a whole frame.
      if (c->queue_.size() > (1u << 22)) c->queue_.erase(c->queue_.begin(), c->queue_.begin() + len);
    };
    want.userdata = cap.get();
    // With no changes allowed, SDL converts to the wanted format itself, so format can report
    // float samples.
    cap->dev_ = SDL_OpenAudioDevice(name.c_str(), 1, &want, &have, 0);
    if (cap->dev_ == 0) return nullptr;
    cap->rate_ = have.freq;
    cap->channels_ = have.channels;
    // A device opens paused; capture starts here, after the rate and channel count are stored.
    SDL_PauseAudioDevice(cap->dev_, 0);
    return cap;
  }
  ~MonitorCapture() override {
    // Closing stops the callback before the mutex and queue it uses are destroyed.
    if (dev_) SDL_CloseAudioDevice(dev_);
  }
  PcmDescription format() const override { return floatInterleaved(rate_, channels_); }
  int framesPerBuffer() const override { return 1024; }
  std::optional<SampleBuffer> next() override {
    const std::size_t need = 1024u * channels_ * sizeof(float);
    std::lock_guard lock(mutex_);
    // A stereo buffer needs 1024 * 2 * 4 = 8192 bytes. With fewer, nothing is taken and the bytes
    // wait for a later call.
    if (queue_.size() < need) return std::nullopt;
    auto bytes = std::make_shared<Bytes>(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(need));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(need));
    SampleBuffer s;
    s.format = format();
    s.data = std::move(bytes);
    s.numSamples = 1024;
    return s;
  }

 private:
  MonitorCapture() = default;
  SDL_AudioDeviceID dev_ = 0;
  int rate_ = 48000;
  int channels_ = 2;
  std::mutex mutex_;
  std::deque<std::uint8_t> queue_;
};

}  // namespace

std::unique_ptr<AudioSource> makeWavAudio(const std::filesystem::path& path, int framesPerBuffer) {
  auto wav = readWav(path);
  // A file without one whole frame has nothing to loop: its source would never give a buffer.
  if (!wav || wav->channels < 1 || wav->samples.size() < static_cast<std::size_t>(wav->channels)) return nullptr;
  return std::make_unique<WavLoop>(std::move(*wav), framesPerBuffer);
}

std::unique_ptr<AudioSource> makeMonitorAudio(const std::string& device) {
  return MonitorCapture::open(device);
}

}  // namespace tavro
