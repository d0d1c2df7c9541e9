#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Audio/MicrophoneBackend.h"

namespace tavro {

// The phone's own microphone for the assistant, when the phone rather than the glasses listens
// to the room. It converts whatever the device delivers to 16 kHz mono signed 16-bit samples and
// hands them on in frames of exactly FRAME samples. Before the first frame it makes sure the
// microphone is not a silent one (a phone that started the app in the background may be given a
// microphone that delivers only digital silence) and gives such a microphone up with a reason
// the user can act on. All its state lives on its serial queue "phone-mic"; both callbacks run
// there, one at a time, in the order of the events, so they must not wait on that queue.
class PhoneMic final {
 public:
  static constexpr const char* TAG = "PhoneMic";
  static constexpr double RATE = 16000;
  static constexpr int FRAME = 320;
  static constexpr int PROBE_FRAMES = 50;
  static constexpr std::uint32_t TAP_FRAMES = 2048;

  static constexpr const char* REASON_CLOSED = "closed";
  static constexpr const char* REASON_NOT_ALLOWED =
      "the microphone is not allowed for Ulvo Tavro (the system's privacy settings)";
  static constexpr const char* REASON_REFUSED = "the microphone was not allowed";
  static constexpr const char* REASON_SILENT = "the microphone gives only silence — is it muted?";
  static std::string sessionRefused(const std::string& why);
  static std::string noInput(const std::string& formatDescription);
  static std::string wouldNotStart(const std::string& why);

  using PcmCallback = std::function<void(const std::vector<std::int16_t>& frame)>;
  // (true, none) when the microphone is heard; (false, reason) when it closes or is refused.
  // `start` is the number of the start whose microphone the report is about: the latest start
  // the queue had taken up when the event happened (0 before any start).
  using StateCallback = std::function<void(std::int64_t start, bool live, const std::optional<std::string>& reason)>;

  PhoneMic(PcmCallback onPcm, StateCallback onState,
           std::shared_ptr<MicrophoneBackend> backend = MicrophoneBackend::system());
  // Releases the engine and the converter without calling onState.
  ~PhoneMic();
  PhoneMic(const PhoneMic&) = delete;
  PhoneMic& operator=(const PhoneMic&) = delete;

  // Both return at once; their effects follow on the queue in the order asked. `start` returns
  // its number (1, 2, ...), which the reports about the microphone it opens carry, so an owner can
  // tell a late report about an earlier start from one about the latest.
  std::int64_t start();
  void stop();
  // The number the last `start` returned (0 before any); read from any thread.
  std::int64_t latestStart() const;
  // Waits on the queue.
  bool isOn() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tavro
