/*
 * Captures sound from the default device through SDL and hands it to a tap as float buffers.
 * Asking for the format or starting opens the device paused; starting then lets it run, and SDL's
 * audio thread calls `captured`, which copies the samples and passes them on. Both threads use the
 * tap, so it has its own mutex, while the format is written before the device leaves its pause.
 * The last functions keep the process-wide backend in one slot.
 */
#include "Platform/Audio/SdlMicrophone.h"

#include <SDL.h>

#include <mutex>
#include <tuple>
#include <type_traits>

#include "Platform/System/Service.h"

namespace tavro {

namespace {

// The rate asked of the device; SDL may give another, which the resampler then takes.
constexpr int WANTED_RATE = 48000;

// SDL's description of a device's format, named by where SDL_OpenAudioDevice takes it.
template <class F>
struct OpenArgs;
// Index 2 is the function's third parameter, a pointer to a const description; removing the
// pointer first and the const after it leaves the plain struct.
template <class R, class... A>
struct OpenArgs<R (*)(A...)> {
  using Format = std::remove_cv_t<std::remove_pointer_t<std::tuple_element_t<2, std::tuple<A...>>>>;
};
using DeviceFormat = OpenArgs<decltype(&SDL_OpenAudioDevice)>::Format;

class SdlCaptureEngine final : public AudioEngine {
 public:
  ~SdlCaptureEngine() override { closeDevice(); }

  AudioFormat inputFormat() override {
    openDevice();
    return format_;
  }

  void installTap(std::uint32_t bufferFrames, Tap tap) override {
    frames_ = bufferFrames;
    std::lock_guard lock(tapMutex_);
    tap_ = std::move(tap);
  }

  void removeTap() override {
    // Taking the lock waits for a tap call in progress, so none runs once this returns; for the
    // same reason a tap must not call this itself.
    std::lock_guard lock(tapMutex_);
    tap_ = nullptr;
  }

  std::optional<std::string> start() override {
    openDevice();
    if (device_ == 0) return "no capture device: " + format_.detail;
    SDL_PauseAudioDevice(device_, 0);
    if (SDL_GetAudioDeviceStatus(device_) != SDL_AUDIO_PLAYING) {
      std::string why = SDL_GetError();
      return why.empty() ? std::string("the capture device did not start") : why;
    }
    return std::nullopt;
  }

  void stop() override { closeDevice(); }

 private:
  void openDevice() {
    // A failed open counts as opened too, so its error stays in format_ until closeDevice clears
    // the flag and allows another try.
    if (opened_) return;
    opened_ = true;
    DeviceFormat want{}, have{};
    want.freq = WANTED_RATE;
    want.format = AUDIO_F32SYS;
    want.channels = 1;
    // SDL holds this count in 16 bits: 4800 is kept, while 0 or 70000 gives 2048.
    want.samples = static_cast<Uint16>(frames_ > 0 && frames_ <= 65535 ? frames_ : 2048);
    want.callback = &SdlCaptureEngine::captured;
    want.userdata = this;
    // The sample format is not among the allowed changes, so SDL converts to float itself and the
    // cast in `captured` holds.
    device_ = SDL_OpenAudioDevice(nullptr, 1, &want, &have,
                                  SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE);
    if (device_ == 0) {
      format_ = AudioFormat{0, 0, SDL_GetError()};
      return;
    }
    format_ = AudioFormat{static_cast<double>(have.freq), have.channels, {}};
  }

  void closeDevice() {
    // Closing waits for SDL's audio thread, so no tap call runs after this.
    if (device_ != 0) SDL_CloseAudioDevice(device_);
    device_ = 0;
    opened_ = false;
  }

  static void SDLCALL captured(void* userdata, Uint8* stream, int len) {
    auto* self = static_cast<SdlCaptureEngine*>(userdata);
    std::lock_guard lock(self->tapMutex_);
    if (!self->tap_ || len <= 0) return;
    AudioBuffer buffer;
    buffer.format = self->format_;
    const auto* values = reinterpret_cast<const float*>(stream);
    // `len` counts bytes, so 8192 of them make 2048 samples over all channels.
    buffer.samples.assign(values, values + static_cast<std::size_t>(len) / sizeof(float));
    self->tap_(std::move(buffer));
  }

  bool opened_ = false;
  SDL_AudioDeviceID device_ = 0;
  AudioFormat format_;
  std::uint32_t frames_ = 2048;
  std::mutex tapMutex_;
  Tap tap_;
};

}  // namespace

void SdlMicrophone::requestRecordPermission(std::function<void(bool granted)> answer) {
  if (answer) answer(true);
}

std::optional<std::string> SdlMicrophone::configureSession() {
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return std::string(SDL_GetError());
  return std::nullopt;
}

std::optional<std::string> SdlMicrophone::activateSession() {
  return std::nullopt;
}

std::unique_ptr<AudioEngine> SdlMicrophone::makeEngine() {
  return std::make_unique<SdlCaptureEngine>();
}

namespace {

ServiceSlot<MicrophoneBackend>& systemMicrophone() {
  static ServiceSlot<MicrophoneBackend> slot([] { return std::make_shared<SdlMicrophone>(); });
  return slot;
}

}  // namespace

std::shared_ptr<MicrophoneBackend> MicrophoneBackend::system() {
  return systemMicrophone().get();
}

std::shared_ptr<MicrophoneBackend> MicrophoneBackend::install(std::shared_ptr<MicrophoneBackend> backend) {
  return systemMicrophone().install(std::move(backend));
}

}  // namespace tavro
