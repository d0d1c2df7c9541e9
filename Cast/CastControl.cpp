/*
 * Runs one cast at a time, with `mode` deciding which events count. Receiving opens the receiver,
 * asks the glasses to send and presents the viewer. Sending asks the glasses to receive, starts
 * discovery and passes the found address to the broadcast extension through the app group's
 * defaults. From then on the extension is followed in two ways, by its change notes and by a tick
 * every second. Callbacks hold the controller weakly, so late ones do nothing.
 */
#include "Cast/CastControl.h"

#include <chrono>

#include "Cast/AppCastScreen.h"
#include "Cast/CastDiscovery.h"
#include "Cast/CastNet.h"
#include "Cast/CastReceiver.h"
#include "Cast/CastShared.h"
#include "Cast/CastTrace.h"
#include "Cast/CompanionCastSession.h"
#include "Platform/Log/LinkLog.h"
#include "Platform/Strings/S.h"

namespace tavro {

using namespace std::chrono_literals;

const char* CastControl::name(Mode mode) {
  switch (mode) {
    case Mode::none: return "none";
    case Mode::receiving: return "receiving";
    case Mode::sending: return "sending";
  }
  return "none";
}

namespace {

std::shared_ptr<CastControl>& testShared() {
  static std::shared_ptr<CastControl> c;
  return c;
}

}  // namespace

CastControl& CastControl::shared() {
  if (auto& t = testShared()) return *t;
  // Made on first use, on the main thread, and kept for the life of the process.
  static std::shared_ptr<CastControl>* own = new std::shared_ptr<CastControl>(make({}));
  return **own;
}

void CastControl::setSharedForTesting(std::shared_ptr<CastControl> control) {
  testShared() = std::move(control);
}

std::shared_ptr<CastControl> CastControl::make(Parts parts) {
  if (!parts.session) parts.session = std::make_shared<CompanionCastSession>();
  if (!parts.receiver) parts.receiver = CastReceiver::make();
  if (!parts.discovery) parts.discovery = CastDiscovery::make();
  if (!parts.screen) parts.screen = std::make_shared<AppCastScreen>();
  std::shared_ptr<CastControl> control(new CastControl(std::move(parts)));
  // Kept out of the constructor because `weak_from_this` works only once a shared pointer owns the
  // object.
  control->wire();
  return control;
}

CastControl::CastControl(Parts parts) : parts_(std::move(parts)) {}

CastControl::~CastControl() {
  changedNote_.reset();
  reconcile_.cancel();
}

void CastControl::wire() {
  std::weak_ptr<CastControl> weak = weak_from_this();
  parts_.receiver->setOnEvent([weak](const CastReceiverEvent& e) {
    if (auto self = weak.lock()) self->rxEvent(e);
  });
  parts_.discovery->setOnPeer([weak](const CastPeer& p) {
    if (auto self = weak.lock()) self->glassesFound(p);
  });
  // The notification comes on the notify thread; the controller lives on the main thread.
  changedNote_ = std::make_unique<DarwinNotify>(CastShared::Note::changed, [weak] {
    DispatchQueue::main().async([weak] {
      if (auto self = weak.lock()) self->extensionChanged();
    });
  });
}

std::shared_ptr<ui::PictureLayer> CastControl::receiverLayer() const {
  return parts_.receiver->layer();
}

bool CastControl::castToGlasses(const std::string& action, const std::optional<std::string>& host) {
  return parts_.session->cast(action, host);
}

std::optional<std::string> CastControl::readyToStart() {
  // Both start methods act as toggles: while a cast runs, the call ends it and returns none, so
  // the caller starts nothing new.
  if (mode() != Mode::none) {
    stop();
    return std::nullopt;
  }
  if (!parts_.session->isUp()) {
    say(S::t("glasses_not_connected_open_ulvo_on_the_glas"));
    return std::nullopt;
  }
  auto address = CastNet::wifiIPv4();
  if (!address) say(S::t("no_wifi_address"));
  return address;
}

void CastControl::receive() {
  auto address = readyToStart();
  if (!address) return;
  try {
    // Started before the glasses are asked, so that the receiver is up when they connect. `mode`
    // is still none here, and a throw leaves no cast to undo.
    parts_.receiver->start(*address);
  } catch (const std::exception& e) {
    LinkLog::warn(tag, std::string("receiver: ") + e.what());
    say(e.what());
    return;
  }
  rxStreaming = false;
  rxStatus = std::nullopt;
  // The bare address: the glasses connect to the receiver's fixed ports.
  if (!castToGlasses("send", *address)) {
    // The receiver is already open, and with `mode` still none it has to be closed here.
    parts_.receiver->stop();
    say(S::t("glasses_not_connected_open_ulvo_on_the_glas"));
    return;
  }
  mode = Mode::receiving;
  LinkLog::note(tag, "asked the glasses to send to " + *address + ":" + std::to_string(CastShared::videoPort));
  parts_.screen->setIdleTimerDisabled(true);
  presentReceiver();
}

void CastControl::sendScreen() {
  // The address itself is not used on this side: the glasses' address is what counts.
  if (!readyToStart()) return;
  // Set before the glasses are asked because `glassesFound` and `reconcileTick` ignore everything
  // outside sending; `beginGlassesSide` puts it back to none when it fails.
  mode = Mode::sending;
  if (beginGlassesSide()) parts_.screen->showBroadcastPicker();
}

bool CastControl::beginGlassesSide() {
  // Removes the address of an earlier cast first, so the extension cannot pick up an old one while
  // the search runs.
  clearHost();
  sendStartedAt_ = CastShared::now();
  // Forgotten for each send, otherwise an "ended" left by the last broadcast would end this one.
  extensionSeen_ = false;
  hostSent_.reset();
  if (castToGlasses("receive")) {
    parts_.discovery->start();
    startReconcile();
    LinkLog::note(tag, "send: glasses asked to receive — looking for them on the Wi-Fi");
    return true;
  }
  mode = Mode::none;
  say(S::t("glasses_not_connected_open_ulvo_on_the_glas"));
  return false;
}

void CastControl::glassesFound(const CastPeer& peer) {
  // The first peer wins: announcements may repeat, and later ones are ignored until
  // `beginGlassesSide` clears `hostSent_`.
  if (mode() != Mode::sending || hostSent_) return;
  hostSent_ = peer.host;
  auto& group = CastShared::defaults();
  group.set(CastShared::Key::host, peer.host);
  group.set(CastShared::Key::hostAt, CastShared::now());
  // Posted after both values are written, since a Darwin notification carries no data and its
  // listener has to read them from the defaults.
  DarwinNotify::post(CastShared::Note::host);
  LinkLog::note(tag, "send: target " + peer.name + " at " + peer.host);
}

void CastControl::clearHost() {
  auto& group = CastShared::defaults();
  group.remove(CastShared::Key::host);
  group.remove(CastShared::Key::hostAt);
}

CastControl::ExtensionState CastControl::extensionState() const {
  auto& group = CastShared::defaults();
  ExtensionState s;
  if (auto text = group.string(CastShared::Key::state)) s.state = broadcastState(*text).value_or(BroadcastState::idle);
  // A missing beat is read as time 0.
  s.fresh = CastShared::beatFresh(group.real(CastShared::Key::beat).value_or(0), CastShared::now());
  return s;
}

void CastControl::extensionChanged() {
  pullExtensionLog();
  const ExtensionState s = extensionState();
  switch (s.state) {
    case BroadcastState::idle: return;
    case BroadcastState::waiting:
    case BroadcastState::connecting:
    case BroadcastState::sending:
      // A live state with an old beat may be left over from an extension that is gone, so it
      // neither starts a send nor marks the extension as seen.
      if (!s.fresh) return;
      // Only waiting is taken over. A note with connecting or sending that arrives after a stop
      // does not start a new cast.
      if (mode() == Mode::none && s.state == BroadcastState::waiting) {
        // A broadcast the user started from the system's own controls: no sheet, it already runs.
        if (!parts_.session->isUp()) return;
        LinkLog::note(tag, "a broadcast started outside the app — setting up the glasses");
        mode = Mode::sending;
        if (!beginGlassesSide()) return;
      }
      // Comes after `beginGlassesSide`, which clears the flag.
      if (mode() == Mode::sending) extensionSeen_ = true;
      return;
    case BroadcastState::ended:
      // Until this send has seen its extension alive, "ended" belongs to an earlier broadcast.
      if (mode() == Mode::sending && extensionSeen_) endedOnItsOwn();
      return;
  }
}

void CastControl::endedOnItsOwn() {
  // Unlike `stop`, this path posts no stop note, because the broadcast is taken to be over
  // already.
  const std::string reason = CastShared::defaults().string(CastShared::Key::why).value_or(S::t("cast_capture_ended"));
  mode = Mode::none;
  stopReconcile();
  parts_.discovery->stop();
  clearHost();
  castToGlasses("stop");
  say(S::t("cast_stopped_why", reason));
  LinkLog::note(tag, "broadcast ended: " + reason);
}

void CastControl::startReconcile() {
  // Cancels a timer that may still run, so there is one tick a second and not two.
  stopReconcile();
  std::weak_ptr<CastControl> weak = weak_from_this();
  reconcile_ = DispatchQueue::main().repeating(1s, [weak] {
    if (auto self = weak.lock()) self->reconcileTick();
  });
}

void CastControl::stopReconcile() {
  reconcile_.cancel();
}

void CastControl::reconcileTick() {
  if (mode() != Mode::sending) {
    stopReconcile();
    return;
  }
  const ExtensionState s = extensionState();
  // Freshness is needed too: an extension that died without a note leaves "sending" behind, and
  // only its old beat shows that it is gone.
  const bool live = s.fresh && (s.state == BroadcastState::waiting || s.state == BroadcastState::connecting ||
                                s.state == BroadcastState::sending);
  if (live) {
    // Also marks an extension whose change note was missed.
    extensionSeen_ = true;
    return;
  }
  if (extensionSeen_) {
    endedOnItsOwn();
    return;
  }
  if (!sendStartedAt_) return;
  // With a start at 1000.0 s, a tick at 1060.0 still waits and one at 1061.0 gives up.
  if (CastShared::now() - *sendStartedAt_ > NO_BROADCAST_S) {
    LinkLog::note(tag, "no broadcast was started — the sheet was dismissed");
    stop(NO_BROADCAST_STOP);
  }
}

void CastControl::stop(const std::string& reason) {
  // Remembered before `mode` is cleared, because the steps below depend on what was running.
  const Mode was = mode();
  mode = Mode::none;
  stopReconcile();
  parts_.discovery->stop();
  if (was == Mode::sending) {
    // The reason is written before the note goes out, so the extension finds it when it wakes.
    CastShared::defaults().set(CastShared::Key::stopWhy, reason);
    DarwinNotify::post(CastShared::Note::stop);
  }
  clearHost();
  // A viewer still on screen is closed even if `mode` no longer says receiving.
  if (was == Mode::receiving || showingReceiver()) {
    parts_.receiver->stop();
    dismissReceiver();
  }
  parts_.screen->setIdleTimerDisabled(false);
  castToGlasses("stop");
  pullExtensionLog();
  LinkLog::note(tag, std::string("cast stopped (was ") + name(was) + "): " + reason);
}

void CastControl::pullExtensionLog() {
  for (const std::string& line : CastTrace::drain()) LinkLog::note("Broadcast", line);
}

void CastControl::say(const std::string& text) {
  LinkLog::note(tag, text);
  message = text;
  // Each message gets its own number, and a timer clears only its own. With messages at 0 s and 2
  // s, the timer at 3 s finds a newer number and does nothing; the one at 5 s clears the second
  // message.
  const std::int64_t gen = ++messageGen_;
  std::weak_ptr<CastControl> weak = weak_from_this();
  DispatchQueue::main().asyncAfter(3s, [weak, gen] {
    auto self = weak.lock();
    if (self && self->messageGen_ == gen) self->message = std::nullopt;
  });
}

void CastControl::rxEvent(const CastReceiverEvent& event) {
  using K = CastReceiverEvent::Kind;
  switch (event.kind) {
    case K::connected: rxStatus = event.text; break;
    case K::picture:
      // Set before `rxStreaming`, so an observer that reacts to the stream's start already finds
      // the new size.
      rxSize = Size{static_cast<double>(event.width), static_cast<double>(event.height)};
      rxStreaming = true;
      break;
    case K::disconnected:
      // A lost stream does not end the cast: the viewer stays, with the reason.
      rxStreaming = false;
      rxStatus = S::t("cast_stopped_why", event.text);
      break;
    case K::failed: rxStatus = event.text; break;
    case K::listening: break;
  }
}

void CastControl::presentReceiver() {
  if (showingReceiver()) return;
  std::weak_ptr<CastControl> weak = weak_from_this();
  // Landscape is allowed from the callback, once the viewer is up, not while it is still being
  // presented.
  const bool shown = parts_.screen->presentReceiver([weak] {
    if (auto self = weak.lock()) self->setOrientations(ALL_BUT_UPSIDE_DOWN);
  });
  // The flags record only a presentation the screen accepted, so `dismissReceiver` does not ask it
  // to dismiss one it refused.
  if (!shown) return;
  presented_ = true;
  showingReceiver = true;
}

void CastControl::dismissReceiver() {
  // Back to portrait before the viewer goes, the reverse of the order used to present it.
  setOrientations(PORTRAIT);
  if (presented_) parts_.screen->dismissReceiver();
  presented_ = false;
  showingReceiver = false;
  rxStreaming = false;
}

void CastControl::setOrientations(unsigned mask) {
  parts_.screen->setOrientations(mask);
}

}  // namespace tavro
