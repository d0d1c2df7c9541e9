#pragma once

#include "Platform/Audio/MicrophoneBackend.h"

namespace tavro {

// The machine's microphone through SDL2 audio capture (PulseAudio, PipeWire or ALSA underneath;
// SDL_AUDIODRIVER picks another, "dummy" included). Linux has no record permission, so it is
// granted; the audio session is SDL's audio subsystem.
class SdlMicrophone final : public MicrophoneBackend {
 public:
  RecordPermission recordPermission() override { return RecordPermission::granted; }
  void requestRecordPermission(std::function<void(bool granted)> answer) override;
  std::optional<std::string> configureSession() override;
  std::optional<std::string> activateSession() override;
  std::unique_ptr<AudioEngine> makeEngine() override;
};

}  // namespace tavro
