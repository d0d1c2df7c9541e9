/*
 * Plays the radio and the phone's Bluetooth system between central and peripheral endpoints.
 * Connections and test hooks post their work to one queue, and the endpoints, records and known
 * peripherals are touched there instead of under a lock. A record stands for one peripheral
 * identifier and outlives the endpoint that owns it; its holders are the centrals that are
 * connected or waiting to be. A connect adds a holder, an advertising event or an existing link
 * arms its timer, and the link stays up while at least one holder is connected.
 */
#include "Platform/Bluetooth/SimRadio.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "Platform/Bluetooth/BluetoothAddress.h"
#include "Platform/Bluetooth/Characteristic.h"
#include "Platform/Bluetooth/SimRadioRecords.h"

namespace tavro {

namespace {

// The holder standing for the phone itself (the system or another app).
constexpr SimRadio::EndpointId SYSTEM = 0;

const char* const LINK_LOST = "the connection timed out";
const char* const PERIPHERAL_LEFT = "the peripheral ended the connection";

// An empty filter takes everything; otherwise one shared service is enough, so a filter of A and B
// matches a peripheral that offers B and C.
bool matches(const std::vector<Uuid>& filter, const std::vector<Uuid>& offered) {
  if (filter.empty()) return true;
  return std::any_of(filter.begin(), filter.end(), [&](const Uuid& u) { return inList(offered, u); });
}

// An endpoint inside this process: the radio calls the receiver directly on its queue.
class LocalConnection final : public RadioConnection {
 public:
  explicit LocalConnection(std::shared_ptr<SimRadio> radio)
      : radio_(std::move(radio)), state_(std::make_shared<State>()) {
    // The sink captures the shared State and not `this`, so a message already on its way when the
    // connection is destroyed still finds a valid lock and an empty receiver. The lock is held
    // during the receiver call, which makes close() on another thread wait for it; a receiver must
    // therefore not call setReceiver or close on its own connection.
    id_ = radio_->attach([state = state_](const RadioMessage& m) {
      std::lock_guard guard(state->lock);
      if (state->receiver) state->receiver(m);
    });
  }
  ~LocalConnection() override { close(); }

  void setReceiver(Receiver receiver) override {
    std::lock_guard guard(state_->lock);
    if (!closed_) state_->receiver = std::move(receiver);
  }
  void send(RadioMessage message) override {
    if (!closed_) radio_->receive(id_, std::move(message));
  }
  void close() override {
    {
      std::lock_guard guard(state_->lock);
      // Later calls stop here, so the endpoint is detached once even though the destructor closes
      // too.
      if (closed_) return;
      closed_ = true;
      state_->receiver = nullptr;
    }
    radio_->detach(id_);
  }

 private:
  struct State {
    std::mutex lock;
    Receiver receiver;
  };
  std::shared_ptr<SimRadio> radio_;
  std::shared_ptr<State> state_;
  SimRadio::EndpointId id_ = 0;
  std::atomic<bool> closed_{false};
};

}  // namespace

// A null clock falls back to the shared one. The radio has to live in a shared_ptr because
// connect() uses shared_from_this, and each local connection then keeps the radio alive.
std::shared_ptr<SimRadio> SimRadio::make(std::shared_ptr<Clock> clock) {
  return std::shared_ptr<SimRadio>(new SimRadio(clock ? std::move(clock) : Clock::sharedPtr()));
}

SimRadio::SimRadio(std::shared_ptr<Clock> clock)
    : clock_(clock), queue_(std::make_unique<DispatchQueue>("sim-radio", std::move(clock))) {}

SimRadio::~SimRadio() = default;

std::shared_ptr<RadioConnection> SimRadio::connect() {
  return std::make_shared<LocalConnection>(shared_from_this());
}

SimRadio::EndpointId SimRadio::attach(Sink sink) {
  // The id is drawn at once on the caller's thread, so the caller can address messages with it
  // while the sink is still waiting to be stored on the queue.
  EndpointId id = nextEndpoint_.fetch_add(1);
  queue_->async([this, id, sink = std::move(sink)]() mutable { endpoints_[id].sink = std::move(sink); });
  return id;
}

void SimRadio::receive(EndpointId endpoint, RadioMessage message) {
  queue_->async([this, endpoint, m = std::move(message)]() mutable { handle(endpoint, m); });
}

void SimRadio::detach(EndpointId endpoint) {
  queue_->async([this, endpoint] { dropEndpoint(endpoint); });
}

// ---- hooks

void SimRadio::setState(ManagerState state) {
  queue_->async([this, state] {
    if (state == state_) return;
    state_ = state;
    if (state != ManagerState::poweredOn) {
      for (auto& [id, e] : endpoints_) {
        e.scanning = false;
        e.reported.clear();
      }
      // Every connection ends without a disconnection report: the state says it all.
      for (auto& [id, r] : records_) {
        // Holders go before teardown, so no central gets a disconnected message, while the
        // peripheral that owns the record still gets its linkDown. Advertising is left as it was:
        // its timer keeps running and its events do nothing until the power is back.
        r.holders.clear();
        if (r.linked) teardown(r, LINK_LOST);
      }
    }
    auto m = RadioMessage::of(RadioOp::state);
    m.state = static_cast<int>(state);
    for (auto& [id, e] : endpoints_) {
      // A central still waiting for its first state is skipped; reportFirstState will give it the
      // state that holds by then.
      if (e.central && e.stateReported) sendTo(id, m);
    }
  });
}

void SimRadio::remember(const Uuid& peripheral) {
  queue_->async([this, peripheral] {
    if (Record* r = record(peripheral)) makeKnown(*r);
  });
}

void SimRadio::connectBySystem(const Uuid& peripheral) {
  queue_->async([this, peripheral] {
    // The system becomes a holder like any central, so once connected it keeps the link up after
    // the last manager cancels.
    if (Record* r = record(peripheral); r && state_ == ManagerState::poweredOn) requestConnect(*r, SYSTEM);
  });
}

void SimRadio::refuseConnects(const Uuid& peripheral, std::optional<std::string> error, int count) {
  queue_->async([this, peripheral, error = std::move(error), count] {
    if (Record* r = record(peripheral)) {
      // Counts connect attempts by any holder: with a count of 2, the next two attempts to
      // complete fail with this error and the third goes through.
      r->refuseCount = count;
      r->refuseError = error;
    }
  });
}

void SimRadio::dropLink(const Uuid& peripheral, std::optional<std::string> error) {
  queue_->async([this, peripheral, error = std::move(error)] {
    if (Record* r = record(peripheral)) breakLink(*r, error);
  });
}

void SimRadio::holdCredits(const Uuid& peripheral, bool hold) {
  queue_->async([this, peripheral, hold] {
    if (Record* r = record(peripheral)) {
      r->holdCredits = hold;
      if (!hold) armTick(*r);
    }
  });
}

void SimRadio::failServiceDiscovery(const Uuid& peripheral, std::string error) {
  queue_->async([this, peripheral, error = std::move(error)] {
    if (Record* r = record(peripheral)) r->discoveryError = error;
  });
}

void SimRadio::failSubscription(const Uuid& peripheral, std::string error) {
  queue_->async([this, peripheral, error = std::move(error)] {
    if (Record* r = record(peripheral)) r->subscribeError = error;
  });
}

void SimRadio::confirmSubscriptionAgain(const Uuid& peripheral) {
  queue_->async([this, peripheral] {
    Record* r = record(peripheral);
    if (!r) return;
    // Repeats the confirmation for subscriptions that are already recorded and changes nothing in
    // them; a holder still waiting to connect is passed over.
    for (auto& [central, h] : r->holders) {
      if (!h.connected) continue;
      for (auto& [service, characteristic] : h.subscribed) {
        auto m = RadioMessage::of(RadioOp::notifyState, peripheral);
        m.service = service;
        m.characteristic = characteristic;
        m.flag = true;
        sendTo(central, m);
      }
    }
  });
}

void SimRadio::setLinkModel(const Uuid& peripheral, LinkModel model) {
  queue_->async([this, peripheral, model] {
    // Takes effect when the model is next read: a connect timer already running keeps its
    // interval, and the starting credits of a link were taken when it formed.
    if (Record* r = record(peripheral)) r->self.link = model.clamped();
  });
}

SimRadio::Stats SimRadio::stats(const Uuid& peripheral) const {
  Stats out;
  // Waits for the queue, so the copy is not taken in the middle of a change. An unknown peripheral
  // gives a Stats as constructed.
  queue_->sync([&] {
    auto it = records_.find(peripheral);
    if (it != records_.end()) out = it->second.stats;
  });
  return out;
}

int SimRadio::linkMtu(const Uuid& peripheral) const {
  // Stays 0 for an unknown peripheral and for one without a link, even though the record keeps the
  // MTU of its last link.
  int out = 0;
  queue_->sync([&] {
    auto it = records_.find(peripheral);
    if (it != records_.end() && it->second.linked) out = it->second.mtu;
  });
  return out;
}

// ---- endpoints

void SimRadio::handle(EndpointId from, RadioMessage& m) {
  auto it = endpoints_.find(from);
  // A message can be handled after its endpoint was dropped; it ends here.
  if (it == endpoints_.end()) return;
  Endpoint& e = it->second;
  if (m.op == RadioOp::openCentral) {
    e.central = true;
    e.restoreId = m.restoreId;
    // What the phone knows is there at once; the state (and anything restored) a moment later.
    auto known = RadioMessage::of(RadioOp::peripheralInfo);
    for (const Uuid& id : known_) {
      if (Record* r = record(id)) known.peripherals.push_back(info(*r));
    }
    if (!known.peripherals.empty()) sendTo(from, known);
    // The timer captures the id and not the endpoint, which may be gone when it fires;
    // reportFirstState looks it up again.
    e.stateTimer = queue_->timer(STATE_REPORT_DELAY, [this, from] { reportFirstState(from); });
    return;
  }
  if (m.op == RadioOp::openPeripheral) {
    e.peripheral = true;
    Uuid id = identifierForAddress(m.address);
    // The key comes from the address, so a peripheral that returns with the same address finds its
    // old record, with the centrals still waiting for it. The name, MTU and link model are
    // replaced here, while the database and the advertising data stay until new ones are sent.
    Record& r = records_[id];
    r.id = id;
    r.address = m.address;
    claim(r, from);
    r.self.name = m.name;
    r.self.preferredMtu = m.mtu > 0 ? static_cast<int>(m.mtu) : DEFAULT_PERIPHERAL_MTU;
    r.self.link = m.link.clamped();
    e.record = id;
    announce(r);
    return;
  }
  if (e.central) handleCentral(from, e, m);
  if (e.peripheral) handlePeripheral(from, e, m);
}

void SimRadio::reportFirstState(EndpointId id) {
  auto it = endpoints_.find(id);
  if (it == endpoints_.end()) return;
  Endpoint& e = it->second;
  // Hands a returning manager the connections that dropEndpoint kept under its restoreId. The
  // central gets the state of each peripheral first, then one restore message listing them all,
  // and the manager state last.
  if (!e.restoreId.empty()) {
    auto kept = preserved_.find(e.restoreId);
    if (kept != preserved_.end()) {
      auto restore = RadioMessage::of(RadioOp::restore);
      for (auto& [pid, r] : records_) {
        // Extracting the node and changing its key moves the holder as it is, with its credits,
        // generation and subscriptions. A record that the old manager did not hold gives an empty
        // node.
        auto node = r.holders.extract(kept->second);
        if (node.empty()) continue;
        node.key() = id;
        const Holder& h = r.holders.insert(std::move(node)).position->second;
        PeripheralInfo p = info(r);
        p.state = static_cast<int>(h.connected ? PeripheralState::connected : PeripheralState::connecting);
        // The link as the phone kept it: state, MTU and the credits still free.
        auto sync = RadioMessage::of(RadioOp::peripheralState, r.id);
        sync.state = p.state;
        sync.mtu = h.connected ? r.mtu : 0;
        sync.credits = h.connected ? h.credits : 0;
        sendTo(id, sync);
        restore.peripherals.push_back(std::move(p));
      }
      preserved_.erase(kept);
      if (!restore.peripherals.empty()) sendTo(id, restore);
    }
  }
  // From here on setState reports to this central directly.
  e.stateReported = true;
  auto m = RadioMessage::of(RadioOp::state);
  m.state = static_cast<int>(state_);
  sendTo(id, m);
}

void SimRadio::dropEndpoint(EndpointId id) {
  auto it = endpoints_.find(id);
  if (it == endpoints_.end()) return;
  Endpoint& e = it->second;
  if (e.central) {
    bool holds = std::any_of(records_.begin(), records_.end(), [&](auto& kv) { return kv.second.holders.count(id); });
    if (!e.restoreId.empty() && holds) {
      // The phone keeps this manager's connections for the next one with its identifier.
      auto [kept, fresh] = preserved_.try_emplace(e.restoreId, 0);
      if (fresh) kept->second = nextEndpoint_.fetch_add(1);
      for (auto& [pid, r] : records_) {
        auto node = r.holders.extract(id);
        if (node.empty()) continue;
        node.key() = kept->second;
        r.holders.insert(std::move(node));
      }
    } else {
      for (auto& [pid, r] : records_) {
        if (r.holders.count(id)) removeHolder(r, id, std::nullopt, false);
      }
    }
  }
  if (e.peripheral) {
    // If a newer endpoint has claimed the address, the record is no longer this one's to stop. The
    // owner is cleared before the link breaks, so the linkDown is not addressed to the endpoint
    // that is leaving. Centrals still waiting to connect stay in the record.
    if (Record* r = record(e.record); r && r->owner == id) {
      r->owner = 0;
      r->advertising = false;
      r->advertisingTimer.cancel();
      breakLink(*r, LINK_LOST);
    }
  }
  // Erased last, because `e` refers into this entry.
  endpoints_.erase(it);
}

// ---- central requests

void SimRadio::handleCentral(EndpointId from, Endpoint& e, RadioMessage& m) {
  const bool on = state_ == ManagerState::poweredOn;
  switch (m.op) {
    case RadioOp::scan:
      if (!on) return;
      // A scan call during a running scan changes the filter and options but keeps the list of
      // reported peripherals, so without duplicates they are not reported again. Stopping first
      // clears the list.
      if (!e.scanning) e.reported.clear();
      e.scanning = true;
      e.duplicates = m.flag;
      e.filter = m.uuids;
      return;
    case RadioOp::stopScan:
      e.scanning = false;
      e.reported.clear();
      return;
    case RadioOp::connect: {
      if (!on || m.peripheral == Uuid{}) return;
      // A connect to a peripheral this radio has not seen yet (one the central knew from before
      // the radio was reset) waits for it like any other.
      Record& r = records_[m.peripheral];
      // A record made just now has no id yet, and the code that connects and announces reads it
      // from there.
      r.id = m.peripheral;
      requestConnect(r, from);
      return;
    }
    case RadioOp::cancel:
      // Also ends a connect that is still waiting, and reports it as disconnected without an
      // error. A cancel from a central that holds nothing gets no answer.
      if (Record* r = record(m.peripheral); r && r->holders.count(from)) removeHolder(*r, from, std::nullopt, true);
      return;
    case RadioOp::discoverServices:
      if (Record* r = record(m.peripheral)) discoverServices(*r, from, m.uuids);
      return;
    case RadioOp::discoverCharacteristics:
      if (Record* r = record(m.peripheral)) discoverCharacteristics(*r, from, m.service, m.uuids);
      return;
    case RadioOp::setNotify:
      if (Record* r = record(m.peripheral)) setNotify(*r, from, m.service, m.characteristic, m.flag);
      return;
    case RadioOp::write:
      if (Record* r = record(m.peripheral)) write(*r, from, m);
      return;
    default: return;
  }
}

// ---- peripheral requests

void SimRadio::handlePeripheral(EndpointId from, Endpoint& e, RadioMessage& m) {
  Record* r = record(e.record);
  // After another endpoint has claimed the address, requests from the earlier one are ignored.
  if (!r || r->owner != from) return;
  switch (m.op) {
    case RadioOp::publish: publish(*r, std::move(m.gatt)); return;
    case RadioOp::advertise:
      r->self.localName = m.localName;
      r->self.advertisedServices = m.uuids;
      r->self.rssi = static_cast<int>(m.rssi);
      // Advertising again while already on swaps the data but leaves the timer alone, so the
      // rhythm of events does not start over.
      if (!r->advertising) {
        r->advertising = true;
        startAdvertisingTimer(*r);
      }
      return;
    case RadioOp::stopAdvertising:
      r->advertising = false;
      r->advertisingTimer.cancel();
      return;
    case RadioOp::notify: notify(*r, m); return;
    case RadioOp::disconnect: breakLink(*r, PERIPHERAL_LEFT); return;
    case RadioOp::readdress: {
      // A new address is a new device to the phone: the old identity stays behind, unreachable.
      breakLink(*r, LINK_LOST);
      Uuid id = identifierForAddress(m.address);
      if (id == r->id) return;
      // `r` is used after this insertion, so records_ must be a container that keeps its elements
      // in place when it grows.
      Record& fresh = records_[id];
      fresh.id = id;
      fresh.address = m.address;
      claim(fresh, from);
      fresh.self = r->self;
      bool advertising = r->advertising;
      // With no owner, the old record cannot complete a connect; centrals waiting on it go on
      // waiting.
      r->owner = 0;
      r->advertising = false;
      r->advertisingTimer.cancel();
      e.record = id;
      if (advertising) {
        fresh.advertising = true;
        startAdvertisingTimer(fresh);
      }
      return;
    }
    default: return;
  }
}

// ---- helpers

void SimRadio::claim(Record& r, EndpointId peripheral) {
  // The owner changes before anyone is told. Nothing is sent when there was no owner, when the
  // same endpoint opens again, or when the previous owner is already gone.
  const EndpointId previous = std::exchange(r.owner, peripheral);
  if (previous == 0 || previous == peripheral || !endpoints_.count(previous)) return;
  // Two devices with one address: the newer one is the device from now on; both hear of it.
  sendTo(previous, RadioMessage::of(RadioOp::addressInUse));
  sendTo(peripheral, RadioMessage::of(RadioOp::addressInUse));
}

SimRadio::Record* SimRadio::record(const Uuid& id) {
  auto it = records_.find(id);
  return it == records_.end() ? nullptr : &it->second;
}

SimRadio::Holder* SimRadio::holder(Record& r, EndpointId central) {
  auto it = r.holders.find(central);
  return it == r.holders.end() ? nullptr : &it->second;
}

// The generation tells one connection from the next by the same central: work scheduled during
// generation 3 finds null once the central has reconnected as generation 4.
SimRadio::Holder* SimRadio::connectedHolder(const Uuid& id, EndpointId central, std::uint64_t generation) {
  Record* r = record(id);
  if (!r) return nullptr;
  Holder* h = holder(*r, central);
  return h && h->connected && h->generation == generation ? h : nullptr;
}

void SimRadio::sendTo(EndpointId id, const RadioMessage& m) {
  // Calls the sink directly on the queue. Requests that a receiver sends in return are posted, so
  // they do not change endpoints_ under a loop that is sending. An id without an endpoint is
  // skipped.
  auto it = endpoints_.find(id);
  if (it != endpoints_.end() && it->second.sink) it->second.sink(m);
}

void SimRadio::toCentrals(const RadioMessage& m) {
  for (auto& [id, e] : endpoints_) {
    if (e.central) sendTo(id, m);
  }
}

// Leaves the state field as constructed, since it depends on which central asks; reportFirstState
// fills it in.
PeripheralInfo SimRadio::info(const Record& r) const {
  PeripheralInfo p;
  p.id = r.id;
  p.name = r.self.name;
  p.linked = r.linked;
  for (auto& s : r.self.gatt) p.services.push_back(s.uuid);
  return p;
}

void SimRadio::makeKnown(Record& r) {
  // The insertion has to come first, because announce() stays silent about peripherals that are
  // not in known_.
  if (known_.insert(r.id).second) announce(r);
}

void SimRadio::announce(const Record& r) {
  if (!known_.count(r.id)) return;
  auto m = RadioMessage::of(RadioOp::peripheralInfo);
  m.peripherals.push_back(info(r));
  toCentrals(m);
}

// ---- connections

void SimRadio::requestConnect(Record& r, EndpointId central) {
  // Creates the waiting holder if there is none, and this entry is what later advertising events
  // look for. A repeated connect does nothing once connected or while the timer runs.
  Holder& h = r.holders[central];
  if (h.connected || h.connectTimer.active()) return;
  makeKnown(r);
  auto m = RadioMessage::of(RadioOp::peripheralState, r.id);
  m.state = static_cast<int>(PeripheralState::connecting);
  sendTo(central, m);
  // With a link already up the phone only adds this manager to it; otherwise the connect waits
  // for the peripheral's next advertising event.
  if (r.linked) armConnect(r, central);
}

void SimRadio::armConnect(Record& r, EndpointId central) {
  Holder* h = holder(r, central);
  if (!h || h->connected || h->connectTimer.active()) return;
  // Captures ids and not references, because the record's holder can be removed before the
  // interval is over.
  h->connectTimer = queue_->timer(r.self.link.interval, [this, id = r.id, central] { completeConnect(id, central); });
}

void SimRadio::completeConnect(const Uuid& id, EndpointId central) {
  Record* r = record(id);
  // One interval has passed since the timer was armed, so everything is checked anew. When the
  // peripheral has no owner, the holder stays and waits for a later advertising event.
  if (!r || state_ != ManagerState::poweredOn) return;
  Holder* h = holder(*r, central);
  if (!h || h->connected || r->owner == 0) return;
  if (r->refuseCount > 0) {
    --r->refuseCount;
    auto m = RadioMessage::of(RadioOp::failedToConnect, id);
    m.error = r->refuseError;
    // A refused connect is over: with its holder gone, advertising events do not try again, and
    // the central has to ask anew.
    r->holders.erase(central);
    sendTo(central, m);
    return;
  }
  // Formed only for the first holder, and before the central is told, so the peripheral gets
  // linkUp ahead of the central's connected message. A further holder joins the same link with the
  // same MTU but its own credits.
  if (!r->linked) formLink(*r);
  h->connected = true;
  h->generation = nextGeneration_++;
  h->credits = r->self.link.credits;
  auto m = RadioMessage::of(RadioOp::connected, id);
  m.mtu = r->mtu;
  m.credits = h->credits;
  sendTo(central, m);
}

void SimRadio::formLink(Record& r) {
  r.linked = true;
  // The smaller of the two wishes wins: a preference above CENTRAL_MAX_MTU is lowered to it, and
  // one below MIN_MTU is raised to that.
  r.mtu = std::clamp(std::min(r.self.preferredMtu, CENTRAL_MAX_MTU), MIN_MTU, CENTRAL_MAX_MTU);
  // Tick counting starts over with each link, measured from this moment; -1 stands for no tick
  // yet.
  r.anchor = clock_->now();
  r.lastTick = -1;
  r.armedTick = -1;
  r.notifyCredits = r.self.link.credits;
  r.notifications.clear();
  auto up = RadioMessage::of(RadioOp::linkUp, r.id);
  up.mtu = r.mtu;
  up.credits = r.notifyCredits;
  sendTo(r.owner, up);
  announce(r);
}

void SimRadio::removeHolder(Record& r, EndpointId central, const std::optional<std::string>& error, bool report) {
  r.holders.erase(central);
  if (report) {
    auto m = RadioMessage::of(RadioOp::disconnected, r.id);
    m.error = error;
    sendTo(central, m);
  }
  // Only connected holders keep the link. With two connected, removing the first leaves it up and
  // removing the second tears it down; a holder that is still waiting does not count.
  bool anyConnected = std::any_of(r.holders.begin(), r.holders.end(), [](auto& kv) { return kv.second.connected; });
  if (r.linked && !anyConnected) teardown(r, error);
}

// Ends the link for the peripheral only. Callers remove the connected holders first, as nothing
// here touches them or reports to them.
void SimRadio::teardown(Record& r, const std::optional<std::string>& error) {
  r.linked = false;
  r.tickTimer.cancel();
  r.armedTick = -1;
  r.notifications.clear();
  auto down = RadioMessage::of(RadioOp::linkDown, r.id);
  down.error = error;
  sendTo(r.owner, down);
  announce(r);
}

void SimRadio::breakLink(Record& r, const std::optional<std::string>& error) {
  // The ids are collected first because removeHolder erases from the map this loop walks. With
  // centrals 3 and 5 connected and 7 waiting, removing 3 keeps the link, removing 5 tears it down,
  // and 7 stays. Without a connected holder nothing happens.
  std::vector<EndpointId> connected;
  for (auto& [central, h] : r.holders) {
    if (h.connected) connected.push_back(central);
  }
  for (EndpointId central : connected) removeHolder(r, central, error, true);
}

void SimRadio::startAdvertisingTimer(Record& r) {
  // Captures the id, so each event looks the record up again and checks whether it still
  // advertises.
  r.advertisingTimer = queue_->repeating(ADVERTISING_INTERVAL, [this, id = r.id] { advertisingEvent(id); });
}

void SimRadio::advertisingEvent(const Uuid& id) {
  Record* r = record(id);
  if (!r || !r->advertising || state_ != ManagerState::poweredOn) return;
  // This is where waiting connects get going: each one is armed to complete one link interval
  // after the event.
  for (auto& [central, h] : r->holders) {
    if (!h.connected) armConnect(*r, central);
  }
  for (auto& [eid, e] : endpoints_) {
    if (!e.central || !e.scanning || !matches(e.filter, r->self.advertisedServices)) continue;
    // The insertion doubles as the test for a first sighting. With duplicates on it is skipped, so
    // if duplicates are turned off during the scan, the peripheral is reported once more.
    if (!e.duplicates && !e.reported.insert(id).second) continue;
    // Comes before the discovered message, so centrals have the peripheral's info by the time they
    // hear of it.
    makeKnown(*r);
    auto m = RadioMessage::of(RadioOp::discovered, id);
    m.name = r->self.name;
    m.localName = r->self.localName;
    m.uuids = r->self.advertisedServices;
    m.rssi = r->self.rssi;
    sendTo(eid, m);
  }
}

}  // namespace tavro
