#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Audio/MicrophoneBackend.h"

namespace tavro {

// A microphone for tests and runs without a sound device. It plays a script: the permission and
// the user's answer, a session or engine that refuses, the device's format, and what the device
// hears (silence, a WAV file, a tone, optionally after a stretch of digital silence). A running
// engine delivers buffers on its own queue, paced by the shared clock like a real device, or,
// unpaced, only what the test pushes.
class ScriptedMicrophone final : public MicrophoneBackend {
 public:
  enum class Answer { grant, refuse, hold };

  struct Script {
    RecordPermission permission = RecordPermission::granted;
    // How the permission question is answered; `hold` waits for answerPermission().
    Answer answer = Answer::grant;
    std::optional<std::string> sessionError;
    std::optional<std::string> activationError;
    std::optional<std::string> startError;
    AudioFormat format{16000, 1, {}};
    // What the device hears, interleaved in `format`; silence once it runs out.
    std::vector<float> sound;
    // Frames of digital silence before `sound`: a device that starts silent.
    std::uint32_t leadingSilenceFrames = 0;
    // Deliver buffers by the clock; otherwise only pushBuffer() delivers.
    bool paced = true;
  };

  ScriptedMicrophone();
  explicit ScriptedMicrophone(Script script);
  ~ScriptedMicrophone() override;

  // Scripts a device that hears `path` in its own rate and channels; false when it does not read.
  bool playWav(const std::filesystem::path& path);
  // Scripts a device that hears a sine of `hz` at `amplitude` for `seconds`.
  void playTone(double hz, float amplitude, double seconds);
  void setScript(Script script);
  Script script() const;

  // Answers a held permission question (on the calling thread, as the system's answer would
  // come on a thread of its own).
  void answerPermission(bool granted);
  // Delivers one buffer of interleaved samples to the running engine's tap, on the calling thread;
  // false when no engine runs with a tap.
  bool pushBuffer(std::vector<float> samples);

  int permissionRequests() const;
  int sessionsConfigured() const;
  int enginesStarted() const;
  bool engineRunning() const;

  RecordPermission recordPermission() override;
  void requestRecordPermission(std::function<void(bool granted)> answer) override;
  std::optional<std::string> configureSession() override;
  std::optional<std::string> activateSession() override;
  std::unique_ptr<AudioEngine> makeEngine() override;

  struct Shared;  // shared with the engines it makes

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace tavro
