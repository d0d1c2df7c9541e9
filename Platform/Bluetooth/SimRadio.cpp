#include "Platform/Bluetooth/SimRadio.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "Platform/Bluetooth/BluetoothAddress.h"
#include "Platform/Bluetooth/Characteristic.h"

namespace tavro {

namespace {

// The holder standing for the phone itself (the system or another app).
constexpr SimRadio::EndpointId SYSTEM = 0;

const char* const LINK_LOST = "the connection timed out";
const char* const PERIPHERAL_LEFT = "the peripheral ended the connection";

bool contains(const std::vector<Uuid>& list, const Uuid& u) {
  return std::find(list.begin(), list.end(), u) != list.end();
}

bool matches(const std::vector<Uuid>& filter, const std::vector<Uuid>& offered) {
  if (filter.empty()) return true;
  return std::any_of(filter.begin(), filter.end(), [&](const Uuid& u) { return contains(offered, u); });
}

// An endpoint inside this process: the radio calls the receiver directly on its queue.
class LocalConnection final : public RadioConnection {
 public:
  explicit LocalConnection(std::shared_ptr<SimRadio> radio)
      : radio_(std::move(radio)), state_(std::make_shared<State>()) {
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

struct SimRadio::Holder {
  bool connected = false;
  Timer connectTimer;
  std::uint64_t generation = 0;
  int credits = 0;
  int returned = 0;
  std::deque<Packet> tx;
  std::set<Uuid> services;
  std::set<std::pair<Uuid, Uuid>> subscribed;
};

struct SimRadio::Record {
  Uuid id;
  BluetoothAddress address{};
  EndpointId owner = 0;  // the peripheral's endpoint; 0 once it left or took another address
  std::optional<std::string> name;
  int preferredMtu = DEFAULT_PERIPHERAL_MTU;
  LinkModel link;
  std::vector<GattServiceInfo> gatt;

  bool advertising = false;
  std::optional<std::string> localName;
  std::vector<Uuid> advertisedServices;
  int rssi = 0;
  Timer advertisingTimer;

  bool linked = false;
  int mtu = MIN_MTU;
  Instant anchor{};
  std::int64_t lastTick = -1;
  std::int64_t armedTick = -1;
  Timer tickTimer;
  std::map<EndpointId, Holder> holders;
  std::deque<Packet> notifications;
  int notifyCredits = 0;

  int refuseCount = 0;
  std::optional<std::string> refuseError;
  std::optional<std::string> discoveryError;
  std::optional<std::string> subscribeError;
  bool holdCredits = false;
  Stats stats;
};

struct SimRadio::Endpoint {
  Sink sink;
  bool central = false;
  bool peripheral = false;
  std::string restoreId;
  bool stateReported = false;
  Timer stateTimer;
  bool scanning = false;
  bool duplicates = false;
  std::vector<Uuid> filter;
  std::set<Uuid> reported;
  Uuid record;
};

std::shared_ptr<SimRadio> SimRadio::make(Clock& clock) {
  return std::shared_ptr<SimRadio>(new SimRadio(clock));
}

SimRadio::SimRadio(Clock& clock) : clock_(clock), queue_(std::make_unique<DispatchQueue>("sim-radio", clock)) {}

SimRadio::~SimRadio() = default;

std::shared_ptr<RadioConnection> SimRadio::connect() {
  return std::make_shared<LocalConnection>(shared_from_this());
}

SimRadio::EndpointId SimRadio::attach(Sink sink) {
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
        r.holders.clear();
        if (r.linked) teardown(r, LINK_LOST);
      }
    }
    auto m = RadioMessage::of(RadioOp::state);
    m.state = static_cast<int>(state);
    for (auto& [id, e] : endpoints_) {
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
    if (Record* r = record(peripheral); r && state_ == ManagerState::poweredOn) requestConnect(*r, SYSTEM);
  });
}

void SimRadio::refuseConnects(const Uuid& peripheral, std::optional<std::string> error, int count) {
  queue_->async([this, peripheral, error = std::move(error), count] {
    if (Record* r = record(peripheral)) {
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
    if (Record* r = record(peripheral)) r->link = model.clamped();
  });
}

SimRadio::Stats SimRadio::stats(const Uuid& peripheral) const {
  Stats out;
  queue_->sync([&] {
    auto it = records_.find(peripheral);
    if (it != records_.end()) out = it->second.stats;
  });
  return out;
}

int SimRadio::linkMtu(const Uuid& peripheral) const {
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
    e.stateTimer = queue_->timer(STATE_REPORT_DELAY, [this, from] { reportFirstState(from); });
    return;
  }
  if (m.op == RadioOp::openPeripheral) {
    e.peripheral = true;
    Uuid id = identifierForAddress(m.address);
    Record& r = records_[id];
    r.id = id;
    r.address = m.address;
    r.owner = from;
    r.name = m.name;
    r.preferredMtu = m.mtu > 0 ? static_cast<int>(m.mtu) : DEFAULT_PERIPHERAL_MTU;
    r.link = m.link.clamped();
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
  if (!e.restoreId.empty()) {
    auto kept = preserved_.find(e.restoreId);
    if (kept != preserved_.end()) {
      auto restore = RadioMessage::of(RadioOp::restore);
      for (auto& [pid, r] : records_) {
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
    if (Record* r = record(e.record); r && r->owner == id) {
      r->owner = 0;
      r->advertising = false;
      r->advertisingTimer.cancel();
      breakLink(*r, LINK_LOST);
    }
  }
  endpoints_.erase(it);
}

// ---- central requests

void SimRadio::handleCentral(EndpointId from, Endpoint& e, RadioMessage& m) {
  const bool on = state_ == ManagerState::poweredOn;
  switch (m.op) {
    case RadioOp::scan:
      if (!on) return;
      if (!e.scanning) e.reported.clear();
      e.scanning = true;
      e.duplicates = m.flag;
      e.filter = m.uuids;
      return;
    case RadioOp::stopScan:
      e.scanning = false;
      e.reported.clear();
      return;
    case RadioOp::connect:
      if (Record* r = record(m.peripheral); r && on) requestConnect(*r, from);
      return;
    case RadioOp::cancel:
      if (Record* r = record(m.peripheral); r && r->holders.count(from)) removeHolder(*r, from, std::nullopt, true);
      return;
    case RadioOp::discoverServices: {
      Record* r = record(m.peripheral);
      if (!r) return;
      afterInterval(*r, from, [this, from, filter = m.uuids](Record& rec, Holder& h) {
        auto out = RadioMessage::of(RadioOp::servicesDiscovered, rec.id);
        if (rec.discoveryError) {
          out.error = std::exchange(rec.discoveryError, std::nullopt);
        } else {
          for (auto& s : rec.gatt) {
            if (!filter.empty() && !contains(filter, s.uuid)) continue;
            h.services.insert(s.uuid);
            out.gatt.push_back(GattServiceInfo{s.uuid, {}});
          }
        }
        sendTo(from, out);
      });
      return;
    }
    case RadioOp::discoverCharacteristics: {
      Record* r = record(m.peripheral);
      if (!r) return;
      afterInterval(*r, from, [this, from, service = m.service, filter = m.uuids](Record& rec, Holder& h) {
        auto out = RadioMessage::of(RadioOp::characteristicsDiscovered, rec.id);
        out.service = service;
        auto s = std::find_if(rec.gatt.begin(), rec.gatt.end(), [&](auto& g) { return g.uuid == service; });
        if (s == rec.gatt.end() || !h.services.count(service)) {
          out.error = "the service is no longer there";
        } else {
          GattServiceInfo found{service, {}};
          for (auto& c : s->characteristics) {
            if (filter.empty() || contains(filter, c.uuid)) found.characteristics.push_back(c);
          }
          out.gatt.push_back(std::move(found));
        }
        sendTo(from, out);
      });
      return;
    }
    case RadioOp::setNotify: {
      Record* r = record(m.peripheral);
      if (!r) return;
      afterInterval(*r, from, [this, from, m](Record& rec, Holder& h) {
        auto out = RadioMessage::of(RadioOp::notifyState, rec.id);
        out.service = m.service;
        out.characteristic = m.characteristic;
        const GattCharacteristicInfo* c = nullptr;
        for (auto& s : rec.gatt) {
          if (s.uuid != m.service || !h.services.count(s.uuid)) continue;
          for (auto& ch : s.characteristics) {
            if (ch.uuid == m.characteristic) c = &ch;
          }
        }
        if (!c) {
          out.error = "the characteristic is no longer there";
        } else if (!(c->properties & Characteristic::NOTIFY)) {
          out.error = "the characteristic does not notify";
        } else if (rec.subscribeError) {
          out.error = std::exchange(rec.subscribeError, std::nullopt);
        } else {
          auto key = std::make_pair(m.service, m.characteristic);
          bool changed = m.flag ? h.subscribed.insert(key).second : h.subscribed.erase(key) > 0;
          if (changed) {
            auto tell = RadioMessage::of(RadioOp::subscription, rec.id);
            tell.service = m.service;
            tell.characteristic = m.characteristic;
            tell.flag = m.flag;
            sendTo(rec.owner, tell);
          }
          out.flag = m.flag;
        }
        if (out.error) out.flag = h.subscribed.count({m.service, m.characteristic}) > 0;
        sendTo(from, out);
      });
      return;
    }
    case RadioOp::write:
      if (Record* r = record(m.peripheral)) write(*r, from, m);
      return;
    default: return;
  }
}

// ---- peripheral requests

void SimRadio::handlePeripheral(EndpointId from, Endpoint& e, RadioMessage& m) {
  Record* r = record(e.record);
  if (!r || r->owner != from) return;
  switch (m.op) {
    case RadioOp::publish: publish(*r, std::move(m.gatt)); return;
    case RadioOp::advertise:
      r->localName = m.localName;
      r->advertisedServices = m.uuids;
      r->rssi = static_cast<int>(m.rssi);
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
      Record& fresh = records_[id];
      r = record(e.record);  // the map may have grown
      fresh.id = id;
      fresh.address = m.address;
      fresh.owner = from;
      fresh.name = r->name;
      fresh.preferredMtu = r->preferredMtu;
      fresh.link = r->link;
      fresh.gatt = r->gatt;
      fresh.localName = r->localName;
      fresh.advertisedServices = r->advertisedServices;
      fresh.rssi = r->rssi;
      bool advertising = r->advertising;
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

SimRadio::Record* SimRadio::record(const Uuid& id) {
  auto it = records_.find(id);
  return it == records_.end() ? nullptr : &it->second;
}

SimRadio::Holder* SimRadio::holder(Record& r, EndpointId central) {
  auto it = r.holders.find(central);
  return it == r.holders.end() ? nullptr : &it->second;
}

SimRadio::Holder* SimRadio::connectedHolder(const Uuid& id, EndpointId central, std::uint64_t generation) {
  Record* r = record(id);
  if (!r) return nullptr;
  Holder* h = holder(*r, central);
  return h && h->connected && h->generation == generation ? h : nullptr;
}

void SimRadio::sendTo(EndpointId id, const RadioMessage& m) {
  auto it = endpoints_.find(id);
  if (it != endpoints_.end() && it->second.sink) it->second.sink(m);
}

void SimRadio::toCentrals(const RadioMessage& m) {
  for (auto& [id, e] : endpoints_) {
    if (e.central) sendTo(id, m);
  }
}

PeripheralInfo SimRadio::info(const Record& r) const {
  PeripheralInfo p;
  p.id = r.id;
  p.name = r.name;
  p.linked = r.linked;
  for (auto& s : r.gatt) p.services.push_back(s.uuid);
  return p;
}

void SimRadio::makeKnown(Record& r) {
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
  h->connectTimer = queue_->timer(r.link.interval, [this, id = r.id, central] { completeConnect(id, central); });
}

void SimRadio::completeConnect(const Uuid& id, EndpointId central) {
  Record* r = record(id);
  if (!r || state_ != ManagerState::poweredOn) return;
  Holder* h = holder(*r, central);
  if (!h || h->connected || r->owner == 0) return;
  if (r->refuseCount > 0) {
    --r->refuseCount;
    auto m = RadioMessage::of(RadioOp::failedToConnect, id);
    m.error = r->refuseError;
    r->holders.erase(central);
    sendTo(central, m);
    return;
  }
  if (!r->linked) formLink(*r);
  h->connected = true;
  h->generation = nextGeneration_++;
  h->credits = r->link.credits;
  auto m = RadioMessage::of(RadioOp::connected, id);
  m.mtu = r->mtu;
  m.credits = h->credits;
  sendTo(central, m);
}

void SimRadio::formLink(Record& r) {
  r.linked = true;
  r.mtu = std::clamp(std::min(r.preferredMtu, CENTRAL_MAX_MTU), MIN_MTU, CENTRAL_MAX_MTU);
  r.anchor = clock_.now();
  r.lastTick = -1;
  r.armedTick = -1;
  r.notifyCredits = r.link.credits;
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
  bool anyConnected = std::any_of(r.holders.begin(), r.holders.end(), [](auto& kv) { return kv.second.connected; });
  if (r.linked && !anyConnected) teardown(r, error);
}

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
  std::vector<EndpointId> connected;
  for (auto& [central, h] : r.holders) {
    if (h.connected) connected.push_back(central);
  }
  for (EndpointId central : connected) removeHolder(r, central, error, true);
}

void SimRadio::startAdvertisingTimer(Record& r) {
  r.advertisingTimer = queue_->repeating(ADVERTISING_INTERVAL, [this, id = r.id] { advertisingEvent(id); });
}

void SimRadio::advertisingEvent(const Uuid& id) {
  Record* r = record(id);
  if (!r || !r->advertising || state_ != ManagerState::poweredOn) return;
  for (auto& [central, h] : r->holders) {
    if (!h.connected) armConnect(*r, central);
  }
  for (auto& [eid, e] : endpoints_) {
    if (!e.central || !e.scanning || !matches(e.filter, r->advertisedServices)) continue;
    if (!e.duplicates && !e.reported.insert(id).second) continue;
    makeKnown(*r);
    auto m = RadioMessage::of(RadioOp::discovered, id);
    m.name = r->name;
    m.localName = r->localName;
    m.uuids = r->advertisedServices;
    m.rssi = r->rssi;
    sendTo(eid, m);
  }
}

// ---- attribute traffic

void SimRadio::afterInterval(Record& r, EndpointId central, std::function<void(Record&, Holder&)> step) {
  Holder* h = holder(r, central);
  if (!h || !h->connected) return;
  queue_->asyncAfter(r.link.interval, [this, id = r.id, central, generation = h->generation, step = std::move(step)] {
    Holder* now = connectedHolder(id, central, generation);
    if (now) step(*record(id), *now);
  });
}

void SimRadio::write(Record& r, EndpointId central, RadioMessage& m) {
  Holder* h = holder(r, central);
  if (!h || !h->connected) return;
  if (h->credits <= 0) {
    ++r.stats.writesWithoutCredit;
    return;
  }
  if (--h->credits == 0) ++r.stats.creditStalls;
  ++r.stats.writes;
  const auto room = static_cast<std::size_t>(r.mtu - 3);
  if (m.value.size() > room) {
    ++r.stats.oversizeWrites;
    m.value.resize(room);
  }
  bool accepted = false;
  for (auto& s : r.gatt) {
    if (s.uuid != m.service || !h->services.count(s.uuid)) continue;
    for (auto& c : s.characteristics) {
      if (c.uuid == m.characteristic && (c.properties & Characteristic::WRITE_WITHOUT_RESPONSE)) accepted = true;
    }
  }
  if (!accepted) ++r.stats.rejectedWrites;
  h->tx.push_back(Packet{m.service, m.characteristic, std::move(m.value), accepted});
  armTick(r);
}

void SimRadio::notify(Record& r, RadioMessage& m) {
  if (!r.linked) return;
  if (r.notifyCredits <= 0) {
    ++r.stats.notifyWithoutCredit;
    return;
  }
  --r.notifyCredits;
  const auto room = static_cast<std::size_t>(r.mtu - 3);
  if (m.value.size() > room) {
    ++r.stats.oversizeNotifications;
    m.value.resize(room);
  }
  r.notifications.push_back(Packet{m.service, m.characteristic, std::move(m.value), true});
  armTick(r);
}

void SimRadio::publish(Record& r, std::vector<GattServiceInfo> gatt) {
  std::vector<Uuid> removed;
  for (auto& s : r.gatt) {
    bool kept = std::any_of(gatt.begin(), gatt.end(), [&](auto& g) { return g.uuid == s.uuid; });
    if (!kept) removed.push_back(s.uuid);
  }
  r.gatt = std::move(gatt);
  for (auto& [central, h] : r.holders) {
    if (!h.connected) continue;
    auto m = RadioMessage::of(RadioOp::servicesModified, r.id);
    for (const Uuid& u : removed) {
      if (!h.services.erase(u)) continue;
      m.uuids.push_back(u);
      std::erase_if(h.subscribed, [&](auto& key) { return key.first == u; });
    }
    if (!m.uuids.empty()) sendTo(central, m);
  }
  announce(r);
}

void SimRadio::armTick(Record& r) {
  if (!r.linked || r.armedTick >= 0) return;
  const auto interval = r.link.interval;
  const auto elapsed = clock_.now() - r.anchor;
  std::int64_t index = (elapsed.count() + interval.count() - 1) / interval.count();
  index = std::max(index, r.lastTick + 1);
  r.armedTick = index;
  Duration wait = r.anchor + interval * index - clock_.now();
  r.tickTimer = queue_->timer(wait, [this, id = r.id] { tick(id); });
}

void SimRadio::tick(const Uuid& id) {
  Record* rp = record(id);
  if (!rp || !rp->linked) return;
  Record& r = *rp;
  r.lastTick = r.armedTick;
  r.armedTick = -1;
  ++r.stats.connectionEvents;
  const int n = r.link.packetsPerInterval;

  if (!r.holdCredits) {
    int carried = 0;
    bool progress = true;
    while (carried < n && progress) {
      progress = false;
      for (auto& [central, h] : r.holders) {
        if (h.tx.empty() || carried == n) continue;
        Packet p = std::move(h.tx.front());
        h.tx.pop_front();
        ++h.returned;
        ++carried;
        progress = true;
        if (!p.accepted) continue;
        ++r.stats.packetsToPeripheral;
        auto m = RadioMessage::of(RadioOp::written, id);
        m.service = p.service;
        m.characteristic = p.characteristic;
        m.value = std::move(p.value);
        sendTo(r.owner, m);
      }
    }
    for (auto& [central, h] : r.holders) {
      if (h.returned == 0) continue;
      h.credits += h.returned;
      auto m = RadioMessage::of(RadioOp::credits, id);
      m.credits = std::exchange(h.returned, 0);
      sendTo(central, m);
    }
  }

  int sent = 0;
  while (sent < n && !r.notifications.empty()) {
    Packet p = std::move(r.notifications.front());
    r.notifications.pop_front();
    ++sent;
    ++r.stats.notifications;
    for (auto& [central, h] : r.holders) {
      if (!h.connected || !h.subscribed.count({p.service, p.characteristic})) continue;
      auto m = RadioMessage::of(RadioOp::value, id);
      m.service = p.service;
      m.characteristic = p.characteristic;
      m.value = p.value;
      sendTo(central, m);
    }
  }
  if (sent > 0) {
    r.notifyCredits += sent;
    auto m = RadioMessage::of(RadioOp::notifyCredits, id);
    m.credits = sent;
    sendTo(r.owner, m);
  }

  bool more = !r.notifications.empty();
  if (!r.holdCredits) {
    more = more || std::any_of(r.holders.begin(), r.holders.end(), [](auto& kv) { return !kv.second.tx.empty(); });
  }
  if (more) armTick(r);
}

}  // namespace tavro
