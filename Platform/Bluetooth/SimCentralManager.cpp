/*
 * Gives a program the central role on a simulated radio. Scan, connect, discovery, subscription
 * and write calls become RadioMessages sent through a shared Core, and the answers come back to
 * Core::apply. That updates the cached peripheral first and then calls the delegate, so a callback
 * sees the new state. Core keeps one proxy per identifier, while a proxy points back to Core only
 * weakly. The constructor must open the endpoint before it sends openCentral, and the same request
 * goes out again when a radio is rejoined.
 */
#include "Platform/Bluetooth/SimCentralManager.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "Platform/Bluetooth/RadioEndpoint.h"
#include "Platform/Dispatch/DispatchQueue.h"

namespace tavro {

namespace {

class SimPeripheralProxy;

}  // namespace

// Has to live in a shared_ptr, because proxy() hands weak_from_this() to each peripheral it makes.
// The inherited `lock` guards state, scanning and peripherals; each proxy guards its own fields
// with a lock of its own.
struct SimCentralManager::Core : RadioEndpoint<CentralDelegate>, std::enable_shared_from_this<SimCentralManager::Core> {
  ManagerState state = ManagerState::unknown;
  bool scanning = false;
  // Kept after construction because radioJoined has to send it again to a radio that knows nothing
  // of this central.
  std::string restoreId;
  // Entries stay when a link ends, so a peripheral keeps its object, name and delegate across
  // disconnects and radio changes.
  std::map<Uuid, std::shared_ptr<SimPeripheralProxy>> peripherals;

  std::shared_ptr<SimPeripheralProxy> proxy(const Uuid& id);
  // Unlike proxy(), this never creates an entry: an identifier not heard of yet gives null.
  std::shared_ptr<SimPeripheralProxy> find(const Uuid& id) const {
    std::lock_guard guard(lock);
    auto it = peripherals.find(id);
    return it == peripherals.end() ? nullptr : it->second;
  }
  void apply(RadioMessage& m);
  void loseEverything(ManagerState newState);
};

namespace {

// One peripheral as this central sees it. The public overrides turn calls into requests; the
// methods further down record what the radio answered. `lock_` guards all fields but `id_` and
// `core_`, which do not change after construction.
class SimPeripheralProxy final : public Peripheral, public std::enable_shared_from_this<SimPeripheralProxy> {
 public:
  SimPeripheralProxy(std::weak_ptr<SimCentralManager::Core> core, const Uuid& id) : core_(std::move(core)), id_(id) {}

  Uuid identifier() const override { return id_; }
  std::optional<std::string> name() const override {
    std::lock_guard guard(lock_);
    return name_;
  }
  PeripheralState state() const override {
    std::lock_guard guard(lock_);
    return state_;
  }
  void setDelegate(PeripheralDelegate* delegate) override {
    std::lock_guard guard(lock_);
    delegate_ = delegate;
  }
  std::vector<std::shared_ptr<Service>> services() const override {
    std::lock_guard guard(lock_);
    return services_;
  }
  void discoverServices(const std::vector<Uuid>& uuids) override {
    // Off a link the request is dropped without any callback. On a link the result comes later, as
    // servicesDiscovered.
    if (state() != PeripheralState::connected) return;
    auto m = RadioMessage::of(RadioOp::discoverServices, id_);
    m.uuids = uuids;
    send(std::move(m));
  }
  void discoverCharacteristics(const std::vector<Uuid>& uuids, const std::shared_ptr<Service>& service) override {
    if (!service || state() != PeripheralState::connected) return;
    auto m = RadioMessage::of(RadioOp::discoverCharacteristics, id_);
    m.service = service->uuid();
    m.uuids = uuids;
    send(std::move(m));
  }
  void setNotifyValue(bool on, const std::shared_ptr<Characteristic>& characteristic) override {
    if (!characteristic || state() != PeripheralState::connected) return;
    auto m = RadioMessage::of(RadioOp::setNotify, id_);
    m.service = characteristic->serviceUuid();
    m.characteristic = characteristic->uuid();
    // The characteristic's own notifying flag is left alone here; it changes when the radio
    // answers with notifyState.
    m.flag = on;
    send(std::move(m));
  }
  int maximumWriteLengthWithoutResponse() const override {
    std::lock_guard guard(lock_);
    // An ATT write spends three bytes on its opcode and handle, so the starting mtu_ of 23 leaves
    // 20 bytes for the value.
    return mtu_ - 3;
  }
  bool canSendWriteWithoutResponse() const override {
    std::lock_guard guard(lock_);
    return state_ == PeripheralState::connected && credits_ > 0;
  }
  void writeWithoutResponse(const Bytes& value, const std::shared_ptr<Characteristic>& characteristic) override {
    // A value no radio message can carry is refused before it spends a credit.
    if (!characteristic || value.size() > RadioMessage::MAX_VALUE) return;
    {
      // The link check and the spending of a credit share one lock, so two threads cannot both
      // take the last credit. The lock is released before the message is sent.
      std::lock_guard guard(lock_);
      if (state_ != PeripheralState::connected) return;
      // Without a credit the write still goes out and the link loses it, as a real one would.
      if (credits_ > 0) --credits_;
    }
    auto m = RadioMessage::of(RadioOp::write, id_);
    m.service = characteristic->serviceUuid();
    m.characteristic = characteristic->uuid();
    m.value = value;
    send(std::move(m));
  }

  // ---- the manager's side, on its queue

  PeripheralDelegate* delegate() const {
    std::lock_guard guard(lock_);
    return delegate_;
  }
  void setName(const std::optional<std::string>& name) {
    std::lock_guard guard(lock_);
    // A message without a name keeps the one already known instead of erasing it.
    if (name) name_ = name;
  }
  void setLinked(bool linked, std::vector<Uuid> offered) {
    std::lock_guard guard(lock_);
    // The radio's word on whether the peripheral is linked, held apart from `state_`, which
    // follows this manager's own connection. retrieveConnectedPeripherals goes by this one.
    linked_ = linked;
    offered_ = std::move(offered);
  }
  bool offersAndLinked(const std::vector<Uuid>& services) const {
    std::lock_guard guard(lock_);
    if (!linked_) return false;
    // No filter accepts any linked peripheral; otherwise one match is enough. With A and B
    // offered, asking for B and C gives true, and asking for C alone gives false.
    if (services.empty()) return true;
    return std::any_of(services.begin(), services.end(),
                       [&](const Uuid& u) { return std::find(offered_.begin(), offered_.end(), u) != offered_.end(); });
  }
  void setState(PeripheralState s) {
    std::lock_guard guard(lock_);
    state_ = s;
  }
  void setLink(PeripheralState s, int mtu, int credits) {
    std::lock_guard guard(lock_);
    state_ = s;
    // An mtu of zero or less keeps the current one, whereas the credits replace the old count and
    // are not added to it.
    if (mtu > 0) mtu_ = mtu;
    credits_ = credits;
  }
  // The link is gone: nothing discovered stays valid.
  void lose() {
    std::lock_guard guard(lock_);
    state_ = PeripheralState::disconnected;
    credits_ = 0;
    mtu_ = 23;
    for (auto& s : services_) {
      // Callers may still hold these characteristics after the list is cleared, so their flags are
      // reset first.
      for (auto& c : s->characteristics()) c->setNotifying(false);
    }
    services_.clear();
  }
  // Returns whether the link had run out of credits.
  bool addCredits(int n) {
    std::lock_guard guard(lock_);
    // Only the step up from zero counts: 0 plus 3 returns true, 2 plus 3 returns false. The ready
    // callback thus comes once per refill, not with every credit message.
    bool wasEmpty = credits_ == 0;
    credits_ += n;
    return wasEmpty && n > 0 && state_ == PeripheralState::connected;
  }
  void addServices(const std::vector<GattServiceInfo>& found) {
    std::lock_guard guard(lock_);
    for (auto& info : found) {
      // A service already known keeps its object, so pointers held by callers and the
      // characteristics found in it survive a repeated discovery.
      bool have = std::any_of(services_.begin(), services_.end(), [&](auto& s) { return s->uuid() == info.uuid; });
      if (!have) services_.push_back(std::make_shared<Service>(info.uuid));
    }
  }
  std::shared_ptr<Service> service(const Uuid& uuid) const {
    std::lock_guard guard(lock_);
    for (auto& s : services_) {
      if (s->uuid() == uuid) return s;
    }
    return nullptr;
  }
  std::vector<std::shared_ptr<Service>> removeServices(const std::vector<Uuid>& uuids) {
    std::lock_guard guard(lock_);
    std::vector<std::shared_ptr<Service>> gone;
    std::erase_if(services_, [&](const std::shared_ptr<Service>& s) {
      if (std::find(uuids.begin(), uuids.end(), s->uuid()) == uuids.end()) return false;
      // The removed services are handed back so that the caller can reset their characteristics
      // and name them to the delegate.
      gone.push_back(s);
      return true;
    });
    return gone;
  }
  std::shared_ptr<Characteristic> characteristic(const Uuid& service, const Uuid& uuid) const {
    auto s = this->service(service);
    return s ? s->characteristic(uuid) : nullptr;
  }

 private:
  void send(RadioMessage m) {
    // Once the manager's Core is gone, a peripheral still held by a caller drops its requests
    // here. A strong pointer would form a cycle, since Core owns the proxies.
    if (auto core = core_.lock()) core->send(std::move(m));
  }

  std::weak_ptr<SimCentralManager::Core> core_;
  const Uuid id_;
  mutable std::mutex lock_;
  std::optional<std::string> name_;
  PeripheralState state_ = PeripheralState::disconnected;
  bool linked_ = false;
  std::vector<Uuid> offered_;
  int mtu_ = 23;
  int credits_ = 0;
  std::vector<std::shared_ptr<Service>> services_;
  PeripheralDelegate* delegate_ = nullptr;
};

// Null for a null pointer and for a peripheral made by another backend; connect and cancel then do
// nothing.
std::shared_ptr<SimPeripheralProxy> asProxy(const std::shared_ptr<Peripheral>& p) {
  return std::dynamic_pointer_cast<SimPeripheralProxy>(p);
}

MaybeError errorOf(const RadioMessage& m) {
  if (!m.error) return std::nullopt;
  return BluetoothError{*m.error};
}

}  // namespace

std::shared_ptr<SimPeripheralProxy> SimCentralManager::Core::proxy(const Uuid& id) {
  std::lock_guard guard(lock);
  // Lookup and creation happen under one lock, so two callers with the same new identifier get the
  // same object.
  auto& p = peripherals[id];
  if (!p) p = std::make_shared<SimPeripheralProxy>(weak_from_this(), id);
  return p;
}

// Records the manager's new state. Anything but poweredOn also ends the scan and drops every link;
// the delegates get no didDisconnect for those, just the didUpdateState that apply sends
// afterwards.
void SimCentralManager::Core::loseEverything(ManagerState newState) {
  std::vector<std::shared_ptr<SimPeripheralProxy>> all;
  {
    std::lock_guard guard(lock);
    state = newState;
    if (newState != ManagerState::poweredOn) scanning = false;
    if (newState == ManagerState::poweredOn) return;
    // The proxies are copied out so that their own locks are taken only after Core's has been
    // released.
    for (auto& [id, p] : peripherals) all.push_back(p);
  }
  for (auto& p : all) p->lose();
}

void SimCentralManager::Core::apply(RadioMessage& m) {
  // A peripheral's delegate is called only while live() still gives a manager delegate, so both
  // kinds of callback stop together.
  auto peripheralDelegate = [&](const std::shared_ptr<SimPeripheralProxy>& p) -> PeripheralDelegate* {
    return live() ? p->delegate() : nullptr;
  };
  switch (m.op) {
    case RadioOp::radioJoined: {
      // A fresh radio: open on it as at creation; its first state follows.
      auto open = RadioMessage::of(RadioOp::openCentral);
      open.restoreId = restoreId;
      send(std::move(open));
      return;
    }
    case RadioOp::state:
    case RadioOp::radioLost: {
      // A lost radio reports no state of its own and is shown as resetting, which also clears
      // `scanning`; a scan has to be asked for again after the radio is rejoined.
      auto s = m.op == RadioOp::radioLost ? ManagerState::resetting : static_cast<ManagerState>(m.state);
      loseEverything(s);
      CentralManager::noteAuthorization(s);
      if (auto* d = live()) d->didUpdateState();
      return;
    }
    case RadioOp::peripheralInfo:
      // Fills the cache without a callback; from then on retrievePeripherals can find these
      // identifiers.
      for (auto& info : m.peripherals) {
        auto p = proxy(info.id);
        p->setName(info.name);
        p->setLinked(info.linked, info.services);
      }
      return;
    case RadioOp::peripheralState: {
      proxy(m.peripheral)
          ->setLink(static_cast<PeripheralState>(m.state), static_cast<int>(m.mtu), static_cast<int>(m.credits));
      return;
    }
    case RadioOp::restore: {
      std::vector<std::shared_ptr<Peripheral>> list;
      for (auto& info : m.peripherals) {
        auto p = proxy(info.id);
        p->setName(info.name);
        p->setLinked(info.linked, info.services);
        list.push_back(p);
      }
      if (auto* d = live()) d->willRestoreState(list);
      return;
    }
    case RadioOp::discovered: {
      auto p = proxy(m.peripheral);
      p->setName(m.name);
      if (auto* d = live()) d->didDiscover(p, AdvertisementData{m.localName, m.uuids, {}}, static_cast<int>(m.rssi));
      return;
    }
    case RadioOp::connected: {
      auto p = proxy(m.peripheral);
      // The link is recorded before didConnect, so a delegate may call discoverServices from
      // inside the callback; in any other state that call would be dropped.
      p->setLink(PeripheralState::connected, static_cast<int>(m.mtu), static_cast<int>(m.credits));
      if (auto* d = live()) d->didConnect(p);
      return;
    }
    case RadioOp::failedToConnect: {
      auto p = proxy(m.peripheral);
      p->lose();
      if (auto* d = live()) d->didFailToConnect(p, errorOf(m));
      return;
    }
    case RadioOp::disconnected: {
      auto p = proxy(m.peripheral);
      // By the time didDisconnect runs, the peripheral is disconnected and its list of services is
      // empty.
      p->lose();
      if (auto* d = live()) d->didDisconnect(p, errorOf(m));
      return;
    }
    case RadioOp::servicesDiscovered: {
      auto p = proxy(m.peripheral);
      // On an error the services found earlier stay, and the delegate still hears the outcome.
      if (!m.error) p->addServices(m.gatt);
      if (auto* d = peripheralDelegate(p)) d->didDiscoverServices(p, errorOf(m));
      return;
    }
    case RadioOp::characteristicsDiscovered: {
      auto p = proxy(m.peripheral);
      auto s = p->service(m.service);
      // The delegate needs a service to be told about, even one not in the list. This stand-alone
      // object is not added to the peripheral, so services() will not show it.
      if (!s) s = std::make_shared<Service>(m.service);
      if (!m.error && !m.gatt.empty()) {
        auto list = s->characteristics();
        for (auto& info : m.gatt.front().characteristics) {
          // Characteristics already known keep their objects, and with them their notifying flag
          // and last value.
          bool have = std::any_of(list.begin(), list.end(), [&](auto& c) { return c->uuid() == info.uuid; });
          if (!have) list.push_back(std::make_shared<Characteristic>(s->uuid(), info.uuid, info.properties));
        }
        s->setCharacteristics(std::move(list));
      }
      if (auto* d = peripheralDelegate(p)) d->didDiscoverCharacteristics(p, s, errorOf(m));
      return;
    }
    case RadioOp::notifyState: {
      auto p = proxy(m.peripheral);
      auto c = p->characteristic(m.service, m.characteristic);
      // Made just for the callback, with no properties, and not stored in any service.
      if (!c) c = std::make_shared<Characteristic>(m.service, m.characteristic, 0);
      c->setNotifying(m.flag);
      if (auto* d = peripheralDelegate(p)) d->didUpdateNotificationState(p, c, errorOf(m));
      return;
    }
    case RadioOp::value: {
      auto p = proxy(m.peripheral);
      auto c = p->characteristic(m.service, m.characteristic);
      if (!c) return;  // a value for something not discovered here
      // The value is stored before didUpdateValue, so the delegate reads it from the
      // characteristic.
      c->setValue(std::move(m.value));
      if (auto* d = peripheralDelegate(p)) d->didUpdateValue(p, c, std::nullopt);
      return;
    }
    case RadioOp::credits: {
      auto p = proxy(m.peripheral);
      if (p->addCredits(static_cast<int>(m.credits))) {
        if (auto* d = peripheralDelegate(p)) d->isReadyToSendWriteWithoutResponse(p);
      }
      return;
    }
    case RadioOp::servicesModified: {
      auto p = proxy(m.peripheral);
      auto gone = p->removeServices(m.uuids);
      for (auto& s : gone) {
        for (auto& c : s->characteristics()) c->setNotifying(false);
      }
      if (auto* d = peripheralDelegate(p)) d->didModifyServices(p, gone);
      return;
    }
    default: return;
  }
}

SimCentralManager::SimCentralManager(std::shared_ptr<RadioConnection> connection, CentralDelegate& delegate,
                                     DispatchQueue& queue, const CentralOptions& options)
    : core_(std::make_shared<Core>()) {
  // Set before the endpoint opens, so that it is in place if a radioJoined message arrives.
  core_->restoreId = options.restoreIdentifier;
  Core::open(core_, std::move(connection), delegate, queue);
  auto open = RadioMessage::of(RadioOp::openCentral);
  open.restoreId = options.restoreIdentifier;
  core_->send(std::move(open));
}

SimCentralManager::~SimCentralManager() {
  close();
}

CentralManager::Factory SimCentralManager::factory(std::function<std::shared_ptr<RadioConnection>()> connect) {
  return [connect = std::move(connect)](CentralDelegate& delegate, DispatchQueue& queue,
                                        const CentralOptions& options) -> std::unique_ptr<CentralManager> {
    // `connect` is called anew for each manager, so every one gets the line that call returns.
    return std::make_unique<SimCentralManager>(connect(), delegate, queue, options);
  };
}

ManagerState SimCentralManager::state() const {
  std::lock_guard guard(core_->lock);
  return core_->state;
}

bool SimCentralManager::isScanning() const {
  std::lock_guard guard(core_->lock);
  return core_->scanning;
}

void SimCentralManager::scanForPeripherals(const std::vector<Uuid>& services, const ScanOptions& options) {
  {
    std::lock_guard guard(core_->lock);
    // Outside poweredOn the call is ignored and not remembered. Checking and setting the flag
    // under one lock keeps a state change from slipping in between.
    if (core_->state != ManagerState::poweredOn) return;
    core_->scanning = true;
  }
  auto m = RadioMessage::of(RadioOp::scan);
  m.uuids = services;
  m.flag = options.allowDuplicates;
  core_->send(std::move(m));
}

void SimCentralManager::stopScan() {
  {
    std::lock_guard guard(core_->lock);
    core_->scanning = false;
  }
  core_->send(RadioMessage::of(RadioOp::stopScan));
}

std::vector<std::shared_ptr<Peripheral>> SimCentralManager::retrievePeripherals(const std::vector<Uuid>& identifiers) {
  std::vector<std::shared_ptr<Peripheral>> out;
  for (const Uuid& id : identifiers) {
    // Unknown identifiers are skipped, so the result can be shorter than the request; the order is
    // kept.
    if (auto p = core_->find(id)) out.push_back(p);
  }
  return out;
}

std::vector<std::shared_ptr<Peripheral>> SimCentralManager::retrieveConnectedPeripherals(
    const std::vector<Uuid>& services) {
  std::vector<std::shared_ptr<SimPeripheralProxy>> all;
  {
    std::lock_guard guard(core_->lock);
    for (auto& [id, p] : core_->peripherals) all.push_back(p);
  }
  std::vector<std::shared_ptr<Peripheral>> out;
  for (auto& p : all) {
    if (p->offersAndLinked(services)) out.push_back(p);
  }
  return out;
}

void SimCentralManager::connect(const std::shared_ptr<Peripheral>& peripheral) {
  auto p = asProxy(peripheral);
  if (!p || state() != ManagerState::poweredOn) return;
  // Only a disconnected peripheral moves to connecting; one already connected keeps its state, yet
  // the request is still sent.
  if (p->state() == PeripheralState::disconnected) p->setState(PeripheralState::connecting);
  core_->send(RadioMessage::of(RadioOp::connect, p->identifier()));
}

void SimCentralManager::cancelPeripheralConnection(const std::shared_ptr<Peripheral>& peripheral) {
  auto p = asProxy(peripheral);
  if (!p) return;
  auto s = p->state();
  // The peripheral stays disconnecting until the radio answers or everything is lost. For one
  // already disconnected the state is untouched, but the cancel still goes out.
  if (s == PeripheralState::connected || s == PeripheralState::connecting) p->setState(PeripheralState::disconnecting);
  core_->send(RadioMessage::of(RadioOp::cancel, p->identifier()));
}

void SimCentralManager::close() {
  core_->close();
}

}  // namespace tavro
