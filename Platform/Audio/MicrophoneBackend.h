#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Audio/AudioFormat.h"

namespace tavro {

enum class RecordPermission { undetermined, denied, granted };

// A capture engine over one input device. The tap runs on the engine's own audio thread, one
// buffer at a time; `stop` and destruction wait for a tap call in progress and call it no more.
class AudioEngine {
 public:
  using Tap = std::function<void(AudioBuffer buffer)>;

  virtual ~AudioEngine() = default;
  // The device's format; a rate of 0 or no channels when there is no usable input.
  virtual AudioFormat inputFormat() = 0;
  // Buffers of `bufferFrames` frames in the input format go to `tap` once the engine runs.
  virtual void installTap(std::uint32_t bufferFrames, Tap tap) = 0;
  virtual void removeTap() = 0;
  // The reason when the engine does not start.
  virtual std::optional<std::string> start() = 0;
  virtual void stop() = 0;
};

// What the phone microphone needs of the system: the record permission, the audio session, and
// capture engines.
class MicrophoneBackend {
 public:
  virtual ~MicrophoneBackend() = default;

  virtual RecordPermission recordPermission() = 0;
  // Asks the user; `answer` comes later, on any thread.
  virtual void requestRecordPermission(std::function<void(bool granted)> answer) = 0;
  // Play-and-record, measurement mode, mixing with others, speaker by default, Bluetooth input;
  // the reason when the system refuses.
  virtual std::optional<std::string> configureSession() = 0;
  virtual std::optional<std::string> activateSession() = 0;
  virtual std::unique_ptr<AudioEngine> makeEngine() = 0;

  // The process's microphone: the machine's own (SDL2 audio capture over PulseAudio, PipeWire or
  // ALSA) unless another was installed. Its record permission is the one the whole app shares.
  static std::shared_ptr<MicrophoneBackend> system();
  // Puts `backend` in place of the process's microphone (null: back to the machine's own) and
  // returns the one it replaces; callers keep what they already got.
  static std::shared_ptr<MicrophoneBackend> install(std::shared_ptr<MicrophoneBackend> backend);
};

}  // namespace tavro
