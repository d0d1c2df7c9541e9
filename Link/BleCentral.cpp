/*
 * Finds the pinned glasses, connects and keeps the link up. attempt() picks the next step from the
 * radio's state, the held peripheral and the stored pin; a connection then passes service
 * discovery, characteristic discovery and subscription before the link counts as up. While
 * running, a failed connect or a disconnection leads back to attempt() after a pause. Operations
 * that change the link run on the queue given to the manager, and two locks guard what other
 * threads share. send() cuts messages into packets, and pump() writes them.
 */
#include "Link/BleCentral.h"

#include <algorithm>

#include "Link/Wire.h"
#include "Platform/Bluetooth/BluetoothBackend.h"
#include "Platform/Log/LinkLog.h"
#include "Platform/Storage/UserDefaults.h"
#include "Platform/Strings/S.h"

namespace tavro {

namespace {

const char* const NOT_ALLOWED = "allow Bluetooth for Ulvo Tavro";

std::string nameOr(const std::shared_ptr<Peripheral>& p, const std::string& fallback) {
  auto n = p->name();
  return n ? *n : fallback;
}

std::string describeError(const MaybeError& error) {
  return error ? error->description : std::string();
}

// The process's back end, resolved once for this central and named in the log; a factory a test
// put in place is used as it is.
CentralManager::Factory processBackend() {
  if (CentralManager::hasDefaultFactory()) return &CentralManager::make;
  const BluetoothBackend backend = BluetoothBackendChoice::current();
  LinkLog::note("Bluetooth", BluetoothBackendChoice::describe(backend));
  return BluetoothBackendChoice::factory(backend);
}

std::string padded(const char* label) {
  std::string s = label;
  // resize() also cuts, so a label longer than 14 characters would lose its end.
  s.resize(14, ' ');
  return s;
}

}  // namespace

BleCentral::BleCentral() : BleCentral(processBackend()) {}

BleCentral::BleCentral(const CentralManager::Factory& makeManager) {
  CentralOptions options;
  options.restoreIdentifier = restoreId;
  options.showPowerAlert = true;
  // Made on the link's queue: the manager may call back on it at once (its first state), and a
  // callback must find it in place.
  queue_.sync([&] { cm_ = makeManager(*this, queue_, options); });
}

BleCentral::~BleCentral() {
  // No callback starts after this; the queue, destroyed first among the members, waits for one
  // that is running and drops what is still pending.
  cm_->close();
}

void BleCentral::setListener(std::weak_ptr<LinkListener> listener) {
  std::lock_guard guard(lock_);
  listener_ = std::move(listener);
}

void BleCentral::setOnSeen(std::function<void(const std::vector<SeenGlasses>&)> onSeen) {
  std::lock_guard guard(lock_);
  onSeen_ = std::move(onSeen);
}

// ---- operations

void BleCentral::start() {
  queue_.async([this] {
    running_ = true;
    attempt();
  });
}

void BleCentral::kick() {
  // Leaves running_ as it is, so a kick before start() or after stop() does nothing.
  queue_.async([this] { attempt(); });
}

void BleCentral::pin(const Uuid& id, const std::string& name) {
  queue_.async([this, id, name] {
    // The pin is stored first because attempt() reads it back from the preferences.
    setPinnedId(id);
    setPinnedName(name);
    // Pinning the glasses already held keeps their link. Others are let go at once, otherwise
    // attempt() would find them still connected and stop there.
    if (auto p = held(); p && p->identifier() != id) {
      cm_->cancelPeripheralConnection(p);
      hold(nullptr);
    }
    running_ = true;
    attempt();
  });
}

void BleCentral::unpin() {
  queue_.async([this] {
    if (auto p = held()) cm_->cancelPeripheralConnection(p);
    // running_ is left alone, so if it was on, the disconnection that follows starts another
    // attempt, now without a pin.
    hold(nullptr);
    setPinnedId(std::nullopt);
    setPinnedName("");
    markDown("unbound");
  });
}

void BleCentral::listGlasses(bool on) {
  queue_.async([this, on] {
    listing_ = on;
    if (on) {
      // Each listing starts empty, so glasses seen in an earlier one do not linger in the list.
      seen_.clear();
      // A search scan started without duplicates reports each pair once, so glasses it already
      // saw would never be listed: listing needs a scan of its own.
      if (cm_->isScanning() && !scanDuplicates_) stopScan();
      beginScan();
    } else if (held() || !running_) {
      stopScan();  // a scan that still looks for unheld pinned glasses keeps going
    }
  });
}

void BleCentral::stop() {
  queue_.async([this] {
    // Cleared first: the coming disconnection then schedules no retry, and one already waiting
    // finds nothing to do.
    running_ = false;
    stopScan();
    if (auto p = held()) cm_->cancelPeripheralConnection(p);
    markDown("stopped");
  });
}

void BleCentral::end() {
  // Waits for the queue, so a listener of a live link has heard linkDown() before the manager is
  // closed.
  queue_.sync([this] {
    running_ = false;
    listing_ = false;
    stopScan();
    if (auto p = held()) cm_->cancelPeripheralConnection(p);
    markDown("the app is ending");
  });
  cm_->close();
  queue_.sync([] {});  // what was posted before the close has run, and found nothing to do
}

// True means the message was handed to the framer, not that it has been written; false means the
// link is down and nothing was queued.
bool BleCentral::send(std::uint8_t op, std::span<const std::uint8_t> payload) {
  {
    // With the link going down meanwhile, packets cut for it would wait in the framer and go
    // out on the next link, cut for the wrong MTU.
    std::lock_guard guard(sendLock_);
    if (!ready_.load()) return false;
    framer_.offer(op, payload, mtu_.load());
  }
  // Writing is left to the queue, so the caller does not touch the peripheral and packets leave in
  // the framer's order.
  queue_.async([this] { pump(); });
  return true;
}

// ---- readers

std::optional<Uuid> BleCentral::pinnedId() const {
  auto text = UserDefaults::standard().string(pinKey);
  return text ? Uuid::parse(*text) : std::nullopt;
}

std::string BleCentral::pinnedName() const {
  return UserDefaults::standard().string(pinNameKey).value_or("");
}

bool BleCentral::isPaired() const {
  return pinnedId().has_value();
}

ManagerState BleCentral::bluetoothState() const {
  // The manager is still missing while its factory runs in the constructor; the state reads as
  // unknown then.
  return cm_ ? cm_->state() : ManagerState::unknown;
}

std::int64_t BleCentral::backlog() const {
  return framer_.queuedBytes();
}

std::string BleCentral::peerName() const {
  // The peripheral's own name comes first, then the stored one, then a fixed word, so the result
  // is not empty.
  if (auto p = held()) {
    if (auto n = p->name(); n && !n->empty()) return *n;
  }
  std::string pinned = pinnedName();
  return pinned.empty() ? "Ulvo" : pinned;
}

bool BleCentral::ready() const {
  return ready_.load();
}

int BleCentral::mtu() const {
  return mtu_.load();
}

std::string BleCentral::stateName(ManagerState state) {
  switch (state) {
    case ManagerState::resetting: return "resetting";
    case ManagerState::unsupported: return "unsupported";
    case ManagerState::unauthorized: return "not allowed";
    case ManagerState::poweredOff: return "OFF";
    case ManagerState::poweredOn: return "on";
    default: return "unknown";
  }
}

// Values are read one after another without a common lock, so lines of one report may belong to
// slightly different moments.
std::string BleCentral::describe() const {
  std::string out;
  out += padded("bluetooth") + stateName(bluetoothState()) + "\n";
  auto pinned = pinnedId();
  out += padded("pinned") + (pinned ? pinned->upper() : "none (scanning)") + " " + pinnedName() + "\n";
  out += padded("peripheral");
  if (auto p = held()) {
    out += nameOr(p, "?") + " state " + std::to_string(static_cast<int>(p->state()));
  } else {
    out += "none";
  }
  out += "\n";
  // Read once, so that the MTU and the packet budget on the same line agree.
  const int m = mtu();
  out += padded("ready") + (ready() ? "true" : "false") + "  mtu " + std::to_string(m) + " (" +
         std::to_string(Wire::budget(m)) + " B/packet)\n";
  out += padded("scans") + std::to_string(scans_.load()) + "  sightings " + std::to_string(sightings_.load()) + "\n";
  out +=
      padded("connects") + std::to_string(connectAttempts_.load()) + "  drops " + std::to_string(drops_.load()) + "\n";
  out += padded("backlog") + std::to_string(framer_.queuedBytes()) + " B  shed audio " +
         std::to_string(framer_.droppedAudio()) + "\n";
  std::string error;
  {
    std::lock_guard guard(lock_);
    error = lastError_;
  }
  out += padded("last error") + (error.empty() ? "—" : error) + "\n";
  return out;
}

// ---- the routine that decides how to reach the glasses

void BleCentral::attempt() {
  // May be called at any time on the queue: a link that is up or being set up, and a pending
  // connect, are left as they are. Timed retries that fire after stop() end here.
  if (!running_) return;
  const ManagerState state = cm_->state();
  if (state != ManagerState::poweredOn) {
    searching(state == ManagerState::unauthorized ? NOT_ALLOWED : S::t("bt_off_blocker"));
    return;
  }
  if (auto p = held()) {
    if (p->state() == PeripheralState::connected) {
      // Connected but neither ready nor in setup, as a restored peripheral can be: setup starts at
      // discovery, with no new connect. settingUp_ keeps the next attempt from starting discovery
      // a second time.
      if (!ready_ && !settingUp_) {
        settingUp_ = true;
        linkPeer_ = p->identifier();
        LinkLog::note(TAG, nameOr(p, "glasses") + " already connected — discovering the companion service");
        p->setDelegate(this);
        p->discoverServices({Wire::service()});
      }
      return;
    }
    if (p->state() == PeripheralState::connecting) return;  // a pending connect is left to finish
  }
  const std::optional<Uuid> pinned = pinnedId();
  // Glasses the system already knows by identifier are connected straight away, without waiting
  // for a sighting.
  if (pinned) {
    auto known = cm_->retrievePeripherals({*pinned});
    if (!known.empty()) {
      connect(known.front());
      beginScan();
      std::string name = pinnedName();
      searching("looking for " + (name.empty() ? std::string("your glasses") : name));
      return;
    }
  }
  // Reached without a pin, or when the system does not know the pinned identifier. Glasses already
  // connected to the system may not advertise, so they are asked for before scanning.
  auto connected = cm_->retrieveConnectedPeripherals({Wire::service()});
  if (!connected.empty()) {
    connect(connected.front());
    return;
  }
  beginScan();
  searching(pinned ? "looking for your glasses" : "not paired");
}

void BleCentral::connect(const std::shared_ptr<Peripheral>& peripheral) {
  // Peripheral and delegate are in place before the request, because the callbacks that follow
  // rely on both.
  hold(peripheral);
  peripheral->setDelegate(this);
  auto n = ++connectAttempts_;
  LinkLog::note(TAG, "connect #" + std::to_string(n) + " to " + nameOr(peripheral, peripheral->identifier().upper()));
  cm_->connect(peripheral);
}

void BleCentral::beginScan() {
  // A running scan is left as it is, so a change between listing and searching needs stopScan()
  // first.
  if (cm_->state() != ManagerState::poweredOn || cm_->isScanning()) return;
  ++scans_;
  // Remembers the mode of the running scan, since listing_ may change while it goes on;
  // listGlasses() compares the two.
  scanDuplicates_ = listing_;
  cm_->scanForPeripherals({Wire::service()}, ScanOptions{listing_});
}

void BleCentral::stopScan() {
  if (cm_->isScanning()) cm_->stopScan();
}

// ---- central callbacks

void BleCentral::didUpdateState() {
  const ManagerState state = cm_->state();
  LinkLog::note(TAG, "bluetooth " + stateName(state));
  if (state == ManagerState::poweredOn) {
    attempt();
    // attempt() may return without scanning, for instance when not running or already connected,
    // yet an open list still needs sightings.
    if (listing_) beginScan();
    return;
  }
  // Any state but on takes the link down here, without waiting for a disconnection callback.
  markDown("Bluetooth is off");
  searching(state == ManagerState::unauthorized ? NOT_ALLOWED : S::t("bt_off_blocker"));
}

void BleCentral::willRestoreState(const std::vector<std::shared_ptr<Peripheral>>& peripherals) {
  // A restored session counts as started even though start() was not called. Only the first
  // peripheral is kept; the next attempt() goes on from the state it is in.
  running_ = true;
  if (peripherals.empty()) return;
  auto p = peripherals.front();
  LinkLog::note(TAG, "restored by the simulated radio: " + nameOr(p, p->identifier().upper()) + " state " +
                         std::to_string(static_cast<int>(p->state())));
  hold(p);
  p->setDelegate(this);
}

// A sighting serves two ends: it refreshes the list while listing is on, and it may be the pinned
// glasses to connect to. The second part runs only with a pin and while running.
void BleCentral::didDiscover(const std::shared_ptr<Peripheral>& peripheral, const AdvertisementData& advertisement,
                             int rssi) {
  ++sightings_;
  const Uuid id = peripheral->identifier();
  const std::string name = advertisement.localName ? *advertisement.localName : nameOr(peripheral, "Ulvo");
  if (listing_) {
    seen_[id] = SeenGlasses{id, name, rssi, Clock::shared().wallNow()};
    // Copied under the lock and called after it is released, so the callback can set another one
    // without blocking itself.
    std::function<void(const std::vector<SeenGlasses>&)> onSeen;
    {
      std::lock_guard guard(lock_);
      onSeen = onSeen_;
    }
    if (onSeen) {
      std::vector<SeenGlasses> list;
      for (auto& [key, g] : seen_) list.push_back(g);
      // Strongest signal first: -40 comes before -70. Equal signals keep the order of the map.
      std::stable_sort(list.begin(), list.end(),
                       [](const SeenGlasses& a, const SeenGlasses& b) { return a.rssi > b.rssi; });
      onSeen(list);
    }
  }
  auto pinned = pinnedId();
  if (!running_ || !pinned) return;
  auto current = held();
  // The identifier decides. The name counts only when nothing is held or the held peripheral is
  // disconnected, so other glasses of the same name cannot push out a working link.
  bool taken = id == *pinned;
  if (!taken) {
    bool free = !current || current->state() == PeripheralState::disconnected;
    taken = free && !name.empty() && name == pinnedName();
  }
  if (!taken) return;
  if (current && current->identifier() == id &&
      (current->state() == PeripheralState::connected || current->state() == PeripheralState::connecting)) {
    return;
  }
  if (id != *pinned) {
    LinkLog::note(TAG, name + " came back under a new identity — re-pinning");
    // The new identifier is stored before the back-off check below, so even when this sighting
    // does not connect, the delayed attempt looks for the right glasses.
    setPinnedId(id);
    if (current) cm_->cancelPeripheralConnection(current);
  }
  if (backingOff_) return;  // the pause after a failed connect ends in a new attempt of its own
  if (!listing_) stopScan();
  connect(peripheral);
}

void BleCentral::didConnect(const std::shared_ptr<Peripheral>& peripheral) {
  LinkLog::note(TAG, "connected — discovering the companion service");
  if (!listing_) stopScan();
  // Every write rewrites the settings file, and most connects find the name already stored.
  if (auto n = peripheral->name(); n && !n->empty() && *n != pinnedName()) setPinnedName(*n);
  // Set before discovery so that an attempt() in between does not start it again.
  settingUp_ = true;
  // While an older link still counts as up, linkPeer_ goes on naming its glasses; didDisconnect()
  // needs that to recognise their late disconnection as the end of that link.
  if (!ready_) linkPeer_ = peripheral->identifier();
  peripheral->discoverServices({Wire::service()});
}

void BleCentral::didFailToConnect(const std::shared_ptr<Peripheral>&, const MaybeError& error) {
  const std::string text = "connect failed: " + (error ? error->description : std::string("?"));
  setLastError(text);
  LinkLog::warn(TAG, text);
  // Holds back only connects that come from sightings; attempt() does not look at it.
  backingOff_ = true;
  queue_.asyncAfter(RETRY_AFTER_FAILED_CONNECT, [this] {
    backingOff_ = false;
    // A scan reports each device once: one begun afresh tells again of glasses seen during the
    // pause, which the attempt may need when the system does not know them.
    stopScan();
    attempt();
  });
}

void BleCentral::didDisconnect(const std::shared_ptr<Peripheral>& peripheral, const MaybeError& error) {
  if (error) LinkLog::warn(TAG, "disconnected: " + error->description);
  // Another peripheral's late disconnection (say the old glasses after pin chose new ones) says
  // nothing about the link held now.
  const Uuid id = peripheral->identifier();
  auto current = held();
  // Say the pin moved from A to B and B is held. A's disconnection takes the link down if
  // linkPeer_ is still A, and is passed over if linkPeer_ is B or empty.
  bool foreign = current && current->identifier() != id && (!linkPeer_ || *linkPeer_ != id);
  if (!foreign) markDown(error ? "glasses stopped answering" : "glasses disconnected");
  // Scheduled for another peripheral's disconnection too, which does no harm, since attempt()
  // leaves a working or pending connection alone.
  if (running_) queue_.asyncAfter(RETRY_AFTER_DISCONNECT, [this] { attempt(); });
}

// ---- peripheral callbacks

void BleCentral::didDiscoverServices(const std::shared_ptr<Peripheral>& peripheral, const MaybeError& error) {
  if (error) {
    fail("service discovery failed (" + describeError(error) + ")");
    return;
  }
  auto services = peripheral->services();
  auto it = std::find_if(services.begin(), services.end(), [](auto& s) { return s->uuid() == Wire::service(); });
  if (it == services.end()) {
    fail("connected, but these glasses are not running Ulvo's companion service");
    return;
  }
  peripheral->discoverCharacteristics({Wire::charUp(), Wire::charDown()}, *it);
}

void BleCentral::didDiscoverCharacteristics(const std::shared_ptr<Peripheral>& peripheral,
                                            const std::shared_ptr<Service>& service, const MaybeError&) {
  up_ = service->characteristic(Wire::charUp());
  down_ = service->characteristic(Wire::charDown());
  if (up_ && down_) {
    // Having both characteristics is not yet a link: it counts as up only once the subscription is
    // confirmed.
    peripheral->setNotifyValue(true, up_);
  } else {
    fail("companion service is incomplete");
  }
}

void BleCentral::didUpdateNotificationState(const std::shared_ptr<Peripheral>& peripheral,
                                            const std::shared_ptr<Characteristic>& characteristic,
                                            const MaybeError& error) {
  if (characteristic->uuid() != Wire::charUp()) return;
  if (error) {
    fail("could not subscribe (" + describeError(error) + ")");
    return;
  }
  if (!characteristic->isNotifying() || ready_) return;  // a second confirmation brings no second link-up
  {
    std::lock_guard guard(sendLock_);
    // The write length leaves out the 3-byte ATT header: 182 gives an MTU of 185. Size and flag
    // change under sendLock_, so send() cannot see the link ready with the old size.
    mtu_ = peripheral->maximumWriteLengthWithoutResponse() + 3;
    ready_ = true;
  }
  settingUp_ = false;
  linkPeer_ = peripheral->identifier();
  const std::string peer = peerName();
  const int m = mtu_.load();
  LinkLog::note(TAG, "LINK IS UP with " + peer + " (mtu " + std::to_string(m) + ")");
  if (auto l = listener()) l->linkUp(peer, m);
  // Writes at once what the listener queued during linkUp().
  pump();
}

void BleCentral::didUpdateValue(const std::shared_ptr<Peripheral>&,
                                const std::shared_ptr<Characteristic>& characteristic, const MaybeError&) {
  if (characteristic->uuid() != Wire::charUp()) return;
  auto value = characteristic->value();
  if (!value) return;
  if (auto message = framer_.accept(*value)) {
    if (auto l = listener()) l->linkMessage(message->op, message->payload);
  }
}

void BleCentral::isReadyToSendWriteWithoutResponse(const std::shared_ptr<Peripheral>&) {
  // Resumes the loop in pump() that stopped when the peripheral took no more.
  pump();
}

void BleCentral::didModifyServices(const std::shared_ptr<Peripheral>& peripheral,
                                   const std::vector<std::shared_ptr<Service>>& invalidated) {
  bool ours = std::any_of(invalidated.begin(), invalidated.end(), [](auto& s) { return s->uuid() == Wire::service(); });
  if (!ours) return;
  LinkLog::warn(TAG, "the glasses withdrew the companion service — reconnecting");
  // Only the cancel happens here; didDisconnect() then takes the link down and, while running,
  // schedules the retry.
  cm_->cancelPeripheralConnection(peripheral);
}

// ---- link state

void BleCentral::pump() {
  auto p = held();
  if (!ready_ || !p || !down_) return;
  // Room is checked before a packet is taken, because a polled packet has left the framer and
  // would be lost if it could not be written. The rest waits for the next call.
  while (p->canSendWriteWithoutResponse()) {
    auto packet = framer_.poll();
    if (!packet) return;
    p->writeWithoutResponse(*packet, down_);
  }
}

void BleCentral::markDown(const std::string& why) {
  bool wasUp = false;
  {
    // Clearing the flag and emptying the framer form one step for send(), so no packet slips in
    // between them.
    std::lock_guard guard(sendLock_);
    wasUp = ready_.exchange(false);
    mtu_ = DOWN_MTU;
    framer_.reset();
  }
  settingUp_ = false;
  up_ = nullptr;
  down_ = nullptr;
  linkPeer_.reset();
  // Repeated calls are harmless: when stop() has already taken the link down, the later
  // disconnection neither counts another drop nor tells the listener twice.
  if (!wasUp) return;
  ++drops_;
  if (auto l = listener()) l->linkDown(why);
}

void BleCentral::fail(const std::string& why) {
  setLastError(why);
  LinkLog::warn(TAG, why);
  searching(why);
  // settingUp_ stays set until the disconnection reaches markDown(), so no attempt restarts
  // discovery on the connection being given up.
  if (auto p = held()) cm_->cancelPeripheralConnection(p);
}

void BleCentral::searching(const std::string& status) {
  if (auto l = listener()) l->linkSearching(status);
}

void BleCentral::hold(std::shared_ptr<Peripheral> peripheral) {
  std::lock_guard guard(lock_);
  peripheral_ = std::move(peripheral);
}

std::shared_ptr<Peripheral> BleCentral::held() const {
  // Returns a shared pointer of its own, so the peripheral stays alive for the caller even if
  // another is held meanwhile.
  std::lock_guard guard(lock_);
  return peripheral_;
}

void BleCentral::setPinnedId(const std::optional<Uuid>& id) {
  if (id) {
    UserDefaults::standard().set(pinKey, id->upper());
  } else {
    UserDefaults::standard().remove(pinKey);
  }
}

void BleCentral::setPinnedName(const std::string& name) {
  UserDefaults::standard().set(pinNameKey, name);
}

void BleCentral::setLastError(const std::string& text) {
  std::lock_guard guard(lock_);
  lastError_ = text;
}

std::shared_ptr<LinkListener> BleCentral::listener() const {
  std::lock_guard guard(lock_);
  // The strong pointer keeps the listener alive during the call, which callers make after the lock
  // is released. Null means none is set or it is gone.
  return listener_.lock();
}

}  // namespace tavro
