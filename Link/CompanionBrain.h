#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "Base/Bytes.h"

namespace tavro {

// The phone assistant as the companion session reaches it. The assistant lives above the link,
// so the session holds it through this interface; the assistant's library registers a factory
// (`setFactory`) before the session is made, and without one the session runs with no assistant
// (every message then reaches the session, which ignores the assistant's).
class CompanionBrain {
 public:
  // Sends one message to the glasses; the assistant calls it from its own threads.
  using Send = std::function<void(std::uint8_t op, std::span<const std::uint8_t> payload)>;
  using Factory = std::function<std::shared_ptr<CompanionBrain>(Send out)>;
  using MicRefused = std::function<void(const std::string& reason)>;

  // The preference that lets the assistant hear the room through the phone's microphone.
  static constexpr const char* PREF_PHONE_MIC = "phone_mic_room";

  virtual ~CompanionBrain() = default;

  // Main thread.
  virtual void start() = 0;
  // The link is lost: the glasses' assistant view counts as closed and idle release is armed.
  virtual void cool() = 0;
  // Stops the phone microphone and decides again whether to open it.
  virtual void retryPhoneMic() = 0;
  // Asks for calendar access for the answers' calendar context.
  virtual void requestCalendarAccess() = 0;
  // The process is ending: the work under way is cut short and the assistant's threads end,
  // waited for up to `patience`. Nothing is asked of the assistant after.
  virtual void finish(std::chrono::milliseconds patience) = 0;
  // Set once by the session; called on the microphone's queue with the reason of a refusal.
  virtual void setOnMicRefused(MicRefused onMicRefused) = 0;

  // The glasses' messages, decoded; called on the central's queue in arrival order.
  virtual void onAudio(std::span<const std::uint8_t> payload) = 0;
  virtual void onSpeech(bool talking) = 0;
  virtual void setWakeName(const std::optional<std::string>& name) = 0;
  virtual void onMode(const std::optional<std::string>& mode, const std::optional<std::string>& source,
                      const std::optional<std::string>& target, bool speakers) = 0;
  virtual void onWake(const std::optional<std::string>& text) = 0;
  virtual void onCancel() = 0;
  virtual void onHud(bool open) = 0;
  virtual void onGlassesTalking(bool talking) = 0;
  virtual void onRemembered(const std::optional<std::string>& question, const std::optional<std::string>& answer) = 0;

  // The user-defaults boolean "phone_mic_room" (false when absent) and its writer; the writer
  // does not touch the microphone (call `retryPhoneMic` after it).
  static bool phoneMicForRoom();
  static void setPhoneMicForRoom(bool on);

  // The factory sessions use from now on; null takes it away.
  static void setFactory(Factory factory);
  // An assistant from the registered factory, or null when none is registered.
  static std::shared_ptr<CompanionBrain> make(Send out);
};

}  // namespace tavro
