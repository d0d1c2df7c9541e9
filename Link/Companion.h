#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Link/BleCentral.h"
#include "Link/CompanionBrain.h"
#include "Link/SeenGlasses.h"
#include "Link/Wire.h"
#include "Platform/Bluetooth/CentralManager.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Observe/Published.h"
#include "Platform/Observe/Subject.h"

namespace tavro {

class PhoneLocation;

// The session with the pinned glasses and the hub of every message between the phone and them:
// the HELLO hand-shake and its approval, the status poll, the commands of the screens, the
// touchpad's messages, location sharing on request and the decision whether the phone carries
// the assistant. One per process (`shared`). All of its state lives on the main queue; the
// central reports on its own queue through the bridge, which hands the assistant's messages to
// the assistant right there and posts everything else to the main queue.
class Companion final : public ObservableObject, public std::enable_shared_from_this<Companion> {
 public:
  static constexpr const char* TAG = "Companion";
  static constexpr Duration POLL_INTERVAL = std::chrono::seconds(2);
  // A motion message waits while more than this many bytes wait to go out.
  static constexpr std::int64_t MOTION_BACKLOG_LIMIT = 2048;
  // How long the end of the process waits for the assistant's work under way.
  static constexpr std::chrono::milliseconds FINISH_PATIENCE{3000};

  // Where the session stands. `text` is the status shown while searching and the glasses' name
  // while connected; the other two carry none.
  struct Phase {
    enum class Kind { searching, connected, notPaired, awaitingApproval };
    Kind kind = Kind::notPaired;
    std::string text;

    static Phase searching(std::string status) { return {Kind::searching, std::move(status)}; }
    static Phase connected(std::string name) { return {Kind::connected, std::move(name)}; }
    static Phase notPaired() { return {Kind::notPaired, {}}; }
    static Phase awaitingApproval() { return {Kind::awaitingApproval, {}}; }
    bool operator==(const Phase&) const = default;
    // "searching(text)", "connected(name)", "notPaired", "awaitingApproval".
    std::string describe() const;
  };

  // What a session is made of. Empty members take the process's own: its Bluetooth back end,
  // the registered assistant (none when no factory is registered) and `PhoneLocation::shared()`.
  struct Parts {
    CentralManager::Factory central;
    CompanionBrain::Factory brain;
    std::shared_ptr<PhoneLocation> location;
  };

  // The process's session, made on first use with the process's own parts. Main thread.
  static Companion& shared();
  // A session of its own (tests, tools). Main thread.
  static std::shared_ptr<Companion> make(Parts parts = {});
  // The process is ending: `end` for the session `shared` gives, when one was made.
  static void endShared();
  // Tests: the session `shared` returns from now on; null returns to the process's own.
  static void setSharedForTesting(std::shared_ptr<Companion> companion);
  ~Companion();
  Companion(const Companion&) = delete;
  Companion& operator=(const Companion&) = delete;

  // ---- observed by the screens (written on the main queue)
  Published<Phase> phase{this, Phase::notPaired()};
  Published<Wire::Dict> sys{this, Wire::Dict::object()};              // the glasses' last SYS reply
  Published<std::int64_t> sysSeq{this, 0};                            // SYS replies since start
  Published<std::optional<Wire::Dict>> lastAck{this, std::nullopt};   // the last CAM_ACK, with "seen"
  Published<std::optional<std::string>> logText{this, std::nullopt};  // none while a request is out
  Published<std::vector<SeenGlasses>> seenGlasses{this, {}};
  Published<std::int64_t> mtu{this, 0};
  Published<std::optional<std::string>> phoneMicProblem{this, std::nullopt};
  // Every CFG reply, to the subscribers of the moment.
  Subject<Wire::Dict> cfgReplies;
  // Every PAD_FOCUS object; none on PAD_BLUR.
  Subject<std::optional<Wire::Dict>> padFocus;

  BleCentral& ble() { return *ble_; }
  // The phone assistant; null when none is registered.
  CompanionBrain* brain() { return brain_.get(); }
  PhoneLocation& location() { return *location_; }

  // Starts the assistant, then the central; asks for calendar access unless in the background.
  void start();
  // The process is ending: the status poll stops, the central lets the link go and ends its
  // callbacks, and the assistant's threads end (each given FINISH_PATIENCE), so that nothing of
  // the session runs while the process's statics are destroyed. Main thread; nothing is asked of
  // the session after.
  void end();
  // The glasses' HELLO arrived on this link.
  bool isUp() const;
  // A recogniser language and a language-model file are installed.
  static bool canCarry();
  // The download service published progress: the carry decision is made again, quietly.
  void modelsChanged();

  // ---- commands (main thread, except `send` and `pad`, which take any thread)
  // Queues a message on the link; false when the link is not ready.
  bool send(std::uint8_t op, std::span<const std::uint8_t> payload);
  // Adds the next request token unless the object carries one; false (with a warning) when the
  // link is not ready.
  bool sendJson(std::uint8_t op, Wire::Dict object);
  void set(const std::string& key, Wire::Dict value);
  void camera(const std::string& action);
  bool cast(const std::string& action, const std::optional<std::string>& host = std::nullopt);
  bool askLog(const std::string& kind, std::int64_t lines);
  // A touchpad message; a motion one waits (false) while the backlog is over its limit.
  bool pad(std::span<const std::uint8_t> payload, bool motion);
  // Polls the glasses' status every 2 s while on.
  void watch(bool on);
  void refresh();
  void kick();
  // Pins the glasses and looks for them; pairing the glasses already connected keeps the session
  // connected.
  void pair(const SeenGlasses& glasses);
  void unbind();
  void listGlasses(bool on);

  // The phone's hardware model for the HELLO's "device" (after "Apple ").
  static std::string modelName();
  // This installation's identifier for the HELLO's "id".
  static std::string installId();

 private:
  class Bridge;

  explicit Companion(Parts parts);
  void wire();
  Phase restingPhase() const;
  void onUp(int linkMtu);
  void onDown(const std::string& why);
  void onSearching(const std::string& why);
  void onMessage(std::uint8_t op, const Bytes& payload);
  void onModeMic();
  void onLocWant(bool on);
  void setMic(bool want, bool quiet = false);

  std::unique_ptr<BleCentral> ble_;  // declared before the assistant, so the assistant goes first
  std::shared_ptr<CompanionBrain> brain_;
  std::shared_ptr<Bridge> bridge_;
  std::shared_ptr<PhoneLocation> location_;
  bool micOn_ = false;         // what the glasses were last told about carrying the assistant
  std::int64_t token_ = 0;     // request tokens sent so far
  std::int64_t ackSeq_ = 0;    // CAM_ACK messages since start
  bool accepted_ = false;      // the glasses' HELLO arrived on this link
  bool locationWish_ = false;  // positions asked for before the HELLO, applied once it comes
  Timer pollTimer_;
  Subscription modelsObs_;
};

}  // namespace tavro
