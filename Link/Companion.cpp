/*
 * Turns the central's link events and the glasses' messages into session state that observers can
 * follow, and answers the messages that need a reply. The bridge receives everything on the
 * central's queue: it gives the assistant's messages to the assistant there and posts the rest to
 * the main queue, where the session's fields change without a lock. Link-up sends the phone's
 * HELLO and waits, the glasses' HELLO makes the session connected, and link-down clears the
 * approval and returns to searching or not paired. A session must be built through `make`, since
 * its callbacks are wired only after construction.
 */
#include "Link/Companion.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <cstdio>

#include "Base/Utf8.h"
#include "Link/Keychain.h"
#include "Link/ModelFacts.h"
#include "Link/PhoneLocation.h"
#include "Link/ProcessInstance.h"
#include "Platform/Log/LinkLog.h"
#include "Platform/Observe/NotificationCenter.h"
#include "Platform/Strings/S.h"
#include "Platform/System/Application.h"
#include "Platform/System/DeviceFacts.h"

namespace tavro {

namespace {

constexpr const char* LOOKING_FOR_GLASSES = "looking_for_glasses";
constexpr const char* P2P_REFUSAL = "ios: no Wi-Fi Direct — use the same Wi-Fi";

// The holder is allocated once and never deleted, so the destruction of statics at exit cannot
// take it away from code still running.
ProcessInstance<Companion>& instance() {
  static auto* i = new ProcessInstance<Companion>([] { return Companion::make(); });
  return *i;
}

// A JSON value in a log line: text as it is, everything else as JSON.
std::string valueText(const Wire::Dict& d, const std::string& key) {
  if (!d.is_object()) return "?";
  auto it = d.find(key);
  if (it == d.end()) return "?";
  if (it->is_string()) return it->get<std::string>();
  // With the replace handler, invalid UTF-8 in the glasses' text becomes a replacement character;
  // the default handler would throw from a mere log line.
  return it->dump(-1, ' ', false, Wire::Dict::error_handler_t::replace);
}

std::string objectText(const Wire::Dict& d) {
  return d.dump(-1, ' ', false, Wire::Dict::error_handler_t::replace);
}

// User-perceived characters of a text.
std::int64_t characterCount(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // Without a break iterator the byte count stands in, which is larger for text beyond ASCII.
  if (U_FAILURE(status) || !it) return static_cast<std::int64_t>(text.size());
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  it->setText(u);
  std::int64_t n = 0;
  // Each call to `next` moves to the end of one character: "e" plus a combining accent is three
  // bytes but counts as 1, and an empty text gives 0.
  for (std::int32_t at = it->next(); at != icu::BreakIterator::DONE; at = it->next()) ++n;
  return n;
}

// The text with its first character upper-cased (which may give more than one character).
std::string capitalised(const std::string& text) {
  if (text.empty()) return text;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  // The first character may be a surrogate pair, so its length is 1 or 2 units; cutting at 1 would
  // split an emoji. "ßa" becomes "SSa".
  const std::int32_t firstLength = U16_LENGTH(u.char32At(0));
  icu::UnicodeString first(u, 0, firstLength);
  first.toUpper(icu::Locale::getRoot());
  std::string out;
  first.append(icu::UnicodeString(u, firstLength)).toUTF8String(out);
  return out;
}

// An empty payload counts as off; otherwise the first byte alone decides, and any non-zero value
// is on.
bool flag(const Bytes& payload) {
  return !payload.empty() && payload[0] != 0;
}

std::string orEmpty(const std::optional<std::string>& text) {
  return text.value_or("");
}

}  // namespace

std::string Companion::Phase::describe() const {
  switch (kind) {
    case Kind::searching: return "searching(" + text + ")";
    case Kind::connected: return "connected(" + text + ")";
    case Kind::notPaired: return "notPaired";
    case Kind::awaitingApproval: return "awaitingApproval";
  }
  return "?";
}

// The central's listener: the assistant's messages go to the assistant on the central's queue,
// everything else to the session on the main queue.
class Companion::Bridge final : public LinkListener {
 public:
  // Weak because the session owns the bridge: a strong pointer back would form a cycle and neither
  // would ever be freed.
  std::weak_ptr<Companion> owner;
  std::shared_ptr<CompanionBrain> brain;

  void linkUp(const std::string&, int linkMtu) override {
    post([linkMtu](Companion& c) { c.onUp(linkMtu); });
  }
  void linkDown(const std::string& why) override {
    post([why](Companion& c) { c.onDown(why); });
  }
  void linkSearching(const std::string& status) override {
    post([status](Companion& c) { c.onSearching(status); });
  }
  void linkMessage(std::uint8_t op, const Bytes& payload) override {
    // MODE takes both ways: the assistant gets it here at once, then the session decides on the
    // main queue whether the phone carries. With no assistant, its messages fall through to
    // `onMessage`, which ignores them.
    if (brain && toBrain(*brain, op, payload)) {
      if (op == Wire::MODE) post([](Companion& c) { c.onModeMic(); });
      return;
    }
    post([op, payload](Companion& c) { c.onMessage(op, payload); });
  }

 private:
  // Jobs run on the main queue in the order they were posted, so a message never overtakes the
  // link-up before it. A job whose session has gone by then does nothing.
  void post(std::function<void(Companion&)> job) {
    DispatchQueue::main().async([weak = owner, job = std::move(job)] {
      if (auto c = weak.lock()) job(*c);
    });
  }

  static bool toBrain(CompanionBrain& brain, std::uint8_t op, const Bytes& payload) {
    switch (op) {
      case Wire::AUDIO: brain.onAudio(payload); return true;
      case Wire::SPEECH: brain.onSpeech(flag(payload)); return true;
      case Wire::MODE: {
        Wire::Dict d = Wire::parse(payload);
        LinkLog::note(TAG, "MODE from the glasses: " + objectText(d));
        brain.setWakeName(Wire::text(d, "name"));
        // Missing fields become empty strings, while a missing "speakers" counts as true.
        brain.onMode(orEmpty(Wire::text(d, "mode")), orEmpty(Wire::text(d, "source")), orEmpty(Wire::text(d, "target")),
                     Wire::boolean(d, "speakers").value_or(true));
        return true;
      }
      case Wire::WAKE: brain.onWake(Wire::text(Wire::parse(payload), "text")); return true;
      case Wire::CANCEL: brain.onCancel(); return true;
      case Wire::HUD: brain.onHud(Wire::boolean(Wire::parse(payload), "open").value_or(false)); return true;
      case Wire::TALKING: brain.onGlassesTalking(flag(payload)); return true;
      case Wire::REMEMBER: {
        Wire::Dict d = Wire::parse(payload);
        brain.onRemembered(orEmpty(Wire::text(d, "q")), orEmpty(Wire::text(d, "a")));
        return true;
      }
      default: return false;
    }
  }
};

// ---- construction

Companion& Companion::shared() {
  return *instance().get();
}

void Companion::endShared() {
  // Asks only for a session already made, so ending the process does not create one just to end
  // it.
  if (std::shared_ptr<Companion> c = instance().ifMade()) c->end();
}

void Companion::setSharedForTesting(std::shared_ptr<Companion> companion) {
  instance().setStandIn(std::move(companion));
}

std::shared_ptr<Companion> Companion::make(Parts parts) {
  auto c = std::shared_ptr<Companion>(new Companion(std::move(parts)));
  // `weak_from_this` is still empty inside the constructor, so the wiring has to wait until the
  // shared pointer exists.
  c->wire();
  return c;
}

Companion::Companion(Parts parts)
    : ble_(parts.central ? std::make_unique<BleCentral>(parts.central) : std::make_unique<BleCentral>()),
      bridge_(std::make_shared<Bridge>()),
      location_(parts.location ? std::move(parts.location) : PhoneLocation::sharedPtr()) {
  BleCentral* central = ble_.get();
  // The central already exists here, which is why the assistant is made in the body. The result of
  // `send` is dropped, so the assistant is not told when the link refuses a message.
  CompanionBrain::Send out = [central](std::uint8_t op, std::span<const std::uint8_t> payload) {
    central->send(op, payload);
  };
  brain_ = parts.brain ? parts.brain(std::move(out)) : CompanionBrain::make(std::move(out));
}

Companion::~Companion() = default;

void Companion::wire() {
  std::weak_ptr<Companion> weak = weak_from_this();
  // The bridge must be complete before `setListener`: from then on the central's queue may read
  // its fields, and no lock guards them.
  bridge_->brain = brain_;
  if (brain_) {
    brain_->setOnMicRefused([weak](const std::string& reason) {
      LinkLog::warn(TAG, "phone mic for translate refused: " + reason);
      DispatchQueue::main().async([weak, reason] {
        if (auto c = weak.lock()) c->phoneMicProblem = reason;
      });
    });
  }
  bridge_->owner = weak;
  ble_->setListener(bridge_);
  ble_->setOnSeen([weak](const std::vector<SeenGlasses>& seen) {
    DispatchQueue::main().async([weak, seen] {
      if (auto c = weak.lock()) c->seenGlasses = seen;
    });
  });
  modelsObs_ = NotificationCenter::shared().observe(ModelFacts::PROGRESS_NOTIFICATION, [weak] {
    DispatchQueue::main().async([weak] {
      if (auto c = weak.lock()) c->modelsChanged();
    });
  });
  location_->linkTo(weak);
  phase = restingPhase();
}

Companion::Phase Companion::restingPhase() const {
  return ble_->isPaired() ? Phase::searching(S::t(LOOKING_FOR_GLASSES)) : Phase::notPaired();
}

void Companion::start() {
  if (brain_) brain_->start();
  ble_->start();
  if (Application::shared().state() != AppState::background && brain_) brain_->requestCalendarAccess();
}

void Companion::end() {
  pollTimer_ = Timer();
  // The central first, with nobody to report to: once it has ended, nothing reaches the
  // assistant or the main queue from the link.
  ble_->setListener({});
  ble_->setOnSeen(nullptr);
  ble_->end();
  // Last, because the ended central can no longer call into the assistant while its work winds
  // down.
  if (brain_) brain_->finish(FINISH_PATIENCE);
}

bool Companion::isUp() const {
  return phase.get().kind == Phase::Kind::connected;
}

bool Companion::canCarry() {
  return !ModelFacts::installedLangs().empty() && ModelFacts::languageModel().has_value();
}

void Companion::modelsChanged() {
  // Nothing is lost by skipping this while not connected, as each link-up makes the carry decision
  // anew.
  if (isUp()) setMic(true, true);
}

std::string Companion::modelName() {
  return DeviceFacts::modelName();
}

std::string Companion::installId() {
  return companionInstallId();
}

// ---- link events, on the main queue

void Companion::onUp(int linkMtu) {
  mtu = linkMtu;
  accepted_ = false;
  phase = Phase::awaitingApproval();
  Wire::Dict hello = {
      {"role", "phone"},
      {"ver", Wire::version},
      {"device", "Apple " + modelName()},
      {"id", installId()},
      {"platform", "ios"},
      {"ios", DeviceFacts::systemVersion()},
      {"backend", ModelFacts::accelerator()},
      {"mtu", linkMtu},
      {"asr", ModelFacts::installedLangs()},
      {"mt", ModelFacts::multilingualTranslator()},
  };
  send(Wire::HELLO, Wire::json(hello));
  micOn_ = false;
  setMic(true);
}

// Whatever the glasses said on this link is forgotten, including a location wish still waiting, so
// the next link must ask again. `sysSeq` is not reset and keeps counting across links.
void Companion::onDown(const std::string& why) {
  accepted_ = false;
  micOn_ = false;
  locationWish_ = false;
  if (brain_) brain_->cool();
  sys = Wire::Dict::object();
  location_->stream(false);
  phase = restingPhase();
  LinkLog::note(TAG, "link down: " + why);
}

void Companion::onSearching(const std::string& why) {
  // A late search status must not replace a connected phase.
  if (isUp()) return;
  phase = ble_->isPaired() ? Phase::searching(capitalised(why)) : Phase::notPaired();
}

void Companion::onModeMic() {
  if (canCarry()) {
    // Forgets the earlier answer, so that after a MODE the glasses are told again even if the
    // phone was already carrying.
    micOn_ = false;
    setMic(true);
  } else {
    setMic(false);
  }
}

// For example, on before the HELLO only sets the wish, and the HELLO then starts the stream; off
// in between clears the wish, and nothing starts.
void Companion::onLocWant(bool on) {
  // Positions go only to glasses that have let the phone in on this link; an earlier wish waits.
  if (!on) {
    locationWish_ = false;
    location_->stream(false);
  } else if (accepted_) {
    location_->stream(true);
  } else {
    locationWish_ = true;
  }
}

void Companion::onMessage(std::uint8_t op, const Bytes& payload) {
  switch (op) {
    case Wire::HELLO: {
      Wire::Dict d = Wire::parse(payload);
      LinkLog::note(TAG, "glasses: " + valueText(d, "device") + " ver " + valueText(d, "ver") + " — let in");
      // A repeated HELLO on the same link is logged but does not refresh or publish the phase
      // again.
      if (accepted_) return;
      accepted_ = true;
      phase = Phase::connected(ble_->peerName());
      refresh();
      if (locationWish_) {
        locationWish_ = false;
        location_->stream(true);
      }
      return;
    }
    case Wire::SYS:
      sys = Wire::parse(payload);
      // Raised after `sys` is stored, so whoever reacts to the number reads the new reply; two
      // equal replies still differ in number.
      sysSeq = sysSeq.get() + 1;
      return;
    case Wire::LOG: {
      std::string text = Utf8::repair(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
      logText = text;
      std::string out = "---- glasses log (" + std::to_string(payload.size()) + " bytes) ----\n" + text +
                        "\n---- end glasses log ----\n";
      // Written by length, so a zero byte in the log does not cut it short. The byte count in the
      // heading is that of the payload before repair.
      std::fwrite(out.data(), 1, out.size(), stdout);
      std::fflush(stdout);
      return;
    }
    case Wire::CAM_ACK: {
      Wire::Dict d = Wire::parse(payload);
      Wire::Dict shown = d;
      // The token is removed from the logged copy only; `lastAck` keeps it.
      shown.erase("token");
      LinkLog::note(TAG, "glasses ack: " + objectText(shown));
      ++ackSeq_;
      // The running count makes two otherwise equal acknowledgements distinct: the first carries
      // 1, the next 2.
      d["seen"] = ackSeq_;
      lastAck = d;
      return;
    }
    case Wire::CFG: cfgReplies.send(Wire::parse(payload)); return;
    case Wire::PAD_FOCUS: {
      Wire::Dict d = Wire::parse(payload);
      auto text = Wire::text(d, "text");
      // Only the length of the field's text is logged, never the text: -1 means none was sent, 0
      // an empty one. Subscribers get the whole object.
      LinkLog::note("Pad", "PAD_FOCUS type=" + valueText(d, "type") + " ime=" + valueText(d, "ime") +
                               " len=" + std::to_string(text ? characterCount(*text) : -1));
      padFocus.send(d);
      return;
    }
    case Wire::PAD_BLUR:
      LinkLog::note("Pad", "PAD_BLUR");
      padFocus.send(std::nullopt);
      return;
    case Wire::LOC_WANT: onLocWant(flag(payload)); return;
    case Wire::PING: send(Wire::PONG, payload); return;
    // The assistant's messages among these arrive here only when there is no assistant; they are
    // dropped without the warning an unknown message gets.
    case Wire::PONG:
    case Wire::STATS:
    case Wire::MODE:
    case Wire::HUD:
    case Wire::TALKING:
    case Wire::WAKE:
    case Wire::CANCEL:
    case Wire::REMEMBER:
    case Wire::SPEECH:
    case Wire::AUDIO:
    case Wire::PHONE_ICON_GET:
    case Wire::PHONE_OPEN: return;
    case Wire::P2P: send(Wire::P2P_INFO, Wire::json({{"ok", false}, {"error", P2P_REFUSAL}})); return;
    default: LinkLog::warn(TAG, "unhandled " + Wire::name(op)); return;
  }
}

}  // namespace tavro
