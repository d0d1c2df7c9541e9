/*
 * Drives Bluetooth devices through BlueZ behind the central manager interface. Public calls check
 * and update state under a lock, then post the bus work to the loop with `onLoop`; news for the
 * delegate goes the other way, onto its queue, with `deliver`. The core's lock guards the
 * manager's state and the peripheral map, and each peripheral has a lock of its own for its link,
 * services and writes. Writes with a socket skip the loop and are sent on the caller's thread,
 * held back by a pacer and by the socket being full.
 */
#include "Platform/Bluetooth/BluezCentralManager.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "Platform/Bluetooth/BluezCore.h"

namespace tavro {

// ---- the core's delegate side

namespace {

// Runs while the core is being built, since peripherals take their pacing from the stored options.
BluezOptions withClampedPacing(BluezOptions o) {
  o.pacing = o.pacing.clamped();
  return o;
}

}  // namespace

BluezCentralManager::Core::Core(BluezOptions o, CentralDelegate& d, DispatchQueue& q, const CentralOptions& central)
    : options(withClampedPacing(std::move(o))),
      keepConnections(!central.restoreIdentifier.empty()),
      queue(q),
      delegate(&d) {}

// The pointer is handed out with the lock released, so a delegate may call the manager from inside
// its callback. After close() this gives null, and queued steps then have nobody to tell.
CentralDelegate* BluezCentralManager::Core::live() const {
  std::lock_guard guard(lock);
  return closed ? nullptr : delegate;
}

std::shared_ptr<BluezPeripheral> BluezCentralManager::Core::peripheral(const Uuid& id) {
  std::lock_guard guard(lock);
  // One object per identifier, made on first use and kept in the map, so everyone asking for a
  // device shares its state. The peripheral gets a weak pointer back, as the core already owns it
  // and a strong one would keep both alive.
  auto& p = peripherals[id];
  if (!p) p = std::make_shared<BluezPeripheral>(weak_from_this(), id, options.pacing);
  return p;
}

std::vector<std::shared_ptr<BluezPeripheral>> BluezCentralManager::Core::allPeripherals() const {
  std::lock_guard guard(lock);
  // A copy lets callers take each peripheral's lock without holding the core's.
  std::vector<std::shared_ptr<BluezPeripheral>> out;
  for (auto& [id, p] : peripherals) out.push_back(p);
  return out;
}

void BluezCentralManager::Core::deliver(std::function<void(Core&)> step) {
  // A waiting step does not keep the core alive: if the core has gone by the time the queue
  // reaches it, the step is dropped.
  queue.async([weak = weak_from_this(), step = std::move(step)] {
    if (auto core = weak.lock()) step(*core);
  });
}

void BluezCentralManager::Core::onLoop(std::function<void(Core&)> step) {
  if (!loop) return;
  // The step holds a raw `this`, so the loop must run nothing once the core is gone. The manager's
  // destructor sees to the order: it calls close(), which stops the loop, before it releases the
  // core. Without a bus there is no loop and steps are dropped.
  loop->post([this, step = std::move(step)] { step(*this); });
}

void BluezCentralManager::Core::close() {
  {
    std::lock_guard guard(lock);
    // A second close, such as the destructor's after an explicit one, ends here.
    if (closed) return;
    closed = true;
    delegate = nullptr;
  }
  // The lock is already released, so a step on the loop that needs it can still finish. The
  // delegate was cleared first, so such a step finds no one to call.
  if (loop) loop->stop([this] { shutdownLoop(); });
}

// ---- the manager

BluezCentralManager::BluezCentralManager(BluezOptions options, CentralDelegate& delegate, DispatchQueue& queue,
                                         const CentralOptions& centralOptions)
    : core_(std::make_shared<Core>(std::move(options), delegate, queue, centralOptions)) {
  std::string why;
  core_->loop = BusLoop::open("bluez-central", core_->options.busAddress, &why);
  if (!core_->loop) {
    // No bus, so no BlueZ: the first state says so, as a moment after opening on the phone.
    core_->deliver([](Core& c) {
      {
        std::lock_guard guard(c.lock);
        c.state = ManagerState::unsupported;
      }
      if (auto* d = c.live()) d->didUpdateState();
    });
    return;
  }
  core_->onLoop([](Core& c) { c.startLoop(); });
}

BluezCentralManager::~BluezCentralManager() {
  close();
}

CentralManager::Factory BluezCentralManager::factory(BluezOptions options) {
  // The options are captured by value and copied for each manager, so the factory may be called
  // repeatedly.
  return [options](CentralDelegate& delegate, DispatchQueue& queue,
                   const CentralOptions& central) -> std::unique_ptr<CentralManager> {
    return std::make_unique<BluezCentralManager>(options, delegate, queue, central);
  };
}

ManagerState BluezCentralManager::state() const {
  std::lock_guard guard(core_->lock);
  return core_->state;
}

bool BluezCentralManager::isScanning() const {
  std::lock_guard guard(core_->lock);
  return core_->scanning;
}

void BluezCentralManager::scanForPeripherals(const std::vector<Uuid>& services, const ScanOptions& options) {
  {
    std::lock_guard guard(core_->lock);
    // A scan asked for before power is on is dropped, not remembered; the caller has to ask again
    // once the state changes.
    if (core_->state != ManagerState::poweredOn) return;
    // Set here and not on the loop, so isScanning() is already true when this call returns.
    core_->scanning = true;
  }
  core_->onLoop([services, duplicates = options.allowDuplicates](Core& c) { c.scan(services, duplicates); });
}

void BluezCentralManager::stopScan() {
  {
    std::lock_guard guard(core_->lock);
    core_->scanning = false;
  }
  core_->onLoop([](Core& c) { c.endScan(); });
}

std::vector<std::shared_ptr<Peripheral>> BluezCentralManager::retrievePeripherals(
    const std::vector<Uuid>& identifiers) {
  std::vector<std::shared_ptr<Peripheral>> out;
  for (const Uuid& id : identifiers) {
    std::shared_ptr<BluezPeripheral> p;
    {
      std::lock_guard guard(core_->lock);
      auto it = core_->peripherals.find(id);
      if (it != core_->peripherals.end()) p = it->second;
    }
    // The core's lock is released before known() takes the peripheral's. Identifiers never seen,
    // or forgotten since, are left out, so the result may be shorter than the request.
    if (p && p->known()) out.push_back(p);
  }
  return out;
}

std::vector<std::shared_ptr<Peripheral>> BluezCentralManager::retrieveConnectedPeripherals(
    const std::vector<Uuid>& services) {
  std::vector<std::shared_ptr<Peripheral>> out;
  for (auto& p : core_->allPeripherals()) {
    if (p->offersAndLinked(services)) out.push_back(p);
  }
  return out;
}

void BluezCentralManager::connect(const std::shared_ptr<Peripheral>& peripheral) {
  // A peripheral of another backend fails the cast and is ignored.
  auto p = std::dynamic_pointer_cast<BluezPeripheral>(peripheral);
  if (!p || state() != ManagerState::poweredOn) return;
  // Other states stay as they are, so asking again for a connected device does not make it look
  // unconnected; the request still goes to the loop.
  if (p->state() == PeripheralState::disconnected) p->setState(PeripheralState::connecting);
  core_->onLoop([id = p->identifier()](Core& c) { c.connectLink(id); });
}

void BluezCentralManager::cancelPeripheralConnection(const std::shared_ptr<Peripheral>& peripheral) {
  auto p = std::dynamic_pointer_cast<BluezPeripheral>(peripheral);
  if (!p) return;
  auto s = p->state();
  // Power is not checked, unlike in connect(), so a pending connection can be given up in whatever
  // state the manager is.
  if (s == PeripheralState::connected || s == PeripheralState::connecting) p->setState(PeripheralState::disconnecting);
  core_->onLoop([id = p->identifier()](Core& c) { c.cancelLink(id); });
}

void BluezCentralManager::close() {
  core_->close();
}

// ---- peripherals

BluezPeripheral::BluezPeripheral(std::weak_ptr<BluezCentralManager::Core> core, const Uuid& id, const LinkModel& pacing)
    : core_(std::move(core)), id_(id), pacer_(pacing) {}

std::optional<std::string> BluezPeripheral::name() const {
  std::lock_guard guard(lock_);
  return name_;
}

PeripheralState BluezPeripheral::state() const {
  std::lock_guard guard(lock_);
  return state_;
}

void BluezPeripheral::setDelegate(PeripheralDelegate* delegate) {
  std::lock_guard guard(lock_);
  delegate_ = delegate;
}

std::vector<std::shared_ptr<Service>> BluezPeripheral::services() const {
  std::lock_guard guard(lock_);
  return services_;
}

void BluezPeripheral::discoverServices(const std::vector<Uuid>& uuids) {
  auto core = core_.lock();
  if (!core || state() != PeripheralState::connected) return;
  core->onLoop([id = id_, uuids](BluezCentralManager::Core& c) {
    auto& l = c.link(id);
    // The link may have dropped between the check on the caller's thread and this step, so it is
    // checked again here.
    if (!l.up) return;
    l.servicesAsked = uuids;
    if (l.resolved) c.answerServices(l);  // otherwise once BlueZ has resolved them
  });
}

void BluezPeripheral::discoverCharacteristics(const std::vector<Uuid>& uuids, const std::shared_ptr<Service>& service) {
  auto core = core_.lock();
  if (!core || !service || state() != PeripheralState::connected) return;
  // The UUID travels to the loop instead of the service object, which may have been removed by the
  // time the step runs.
  core->onLoop([id = id_, s = service->uuid(), uuids](BluezCentralManager::Core& c) {
    c.discoverCharacteristics(id, s, uuids);
  });
}

void BluezPeripheral::setNotifyValue(bool on, const std::shared_ptr<Characteristic>& characteristic) {
  auto core = core_.lock();
  if (!core || !characteristic || state() != PeripheralState::connected) return;
  core->onLoop([id = id_, s = characteristic->serviceUuid(), u = characteristic->uuid(),
                on](BluezCentralManager::Core& c) { c.setNotify(id, s, u, on); });
}

int BluezPeripheral::maximumWriteLengthWithoutResponse() const {
  std::lock_guard guard(lock_);
  // An ATT write command spends 3 bytes on its opcode and handle: an MTU of 23 leaves 20 bytes for
  // the value.
  return mtu_ - 3;
}

bool BluezPeripheral::canSendWriteWithoutResponse() const {
  auto core = core_.lock();
  if (!core) return false;
  std::lock_guard guard(lock_);
  return state_ == PeripheralState::connected && !blocked_ && pacer_.available(core->queue.clock().now()) > 0;
}

void BluezPeripheral::writeWithoutResponse(const Bytes& value, const std::shared_ptr<Characteristic>& characteristic) {
  auto core = core_.lock();
  if (!core || !characteristic) return;
  std::shared_ptr<WriteChannel> channel;
  bool full = false;
  {
    std::lock_guard guard(lock_);
    if (state_ != PeripheralState::connected) return;
    const Instant now = core->queue.clock().now();
    // Without a credit the write is lost, as on a link that had no room for it.
    if (blocked_ || !pacer_.take(now)) return;
    auto it = channels_.find({characteristic->serviceUuid(), characteristic->uuid()});
    if (it == channels_.end()) return;
    channel = it->second;
    if (channel->socket) {
      // The send must not block, as lock_ is held; MSG_NOSIGNAL turns a closed far end into an
      // error instead of a signal that would end the process.
      ssize_t n = ::send(channel->socket->fd(), value.data(), value.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      // A full socket is the link saying no: the write waits and takes the window with it.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        blocked_ = true;
        // The pending write shares ownership of its channel, so the socket outlives a removal from
        // channels_. One slot is enough, since blocked_ turns away further writes until it is
        // flushed.
        pending_ = Pending{channel, value};
        full = true;
      }
    }
    // The write that takes the last credit arms the timer, which later tells the delegate that
    // there is room again.
    if (pacer_.available(now) == 0) armReadyTimer(now);
  }
  if (full) {
    // Posted after lock_ is released. A channel without a socket takes the other branch and writes
    // by path over the bus.
    core->onLoop([id = id_, channel](BluezCentralManager::Core& c) { c.watchWritable(id, channel); });
  } else if (!channel->socket) {
    core->onLoop([path = channel->path, value](BluezCentralManager::Core& c) { c.writeValue(path, value); });
  }
}

void BluezPeripheral::armReadyTimer(Instant now) {
  auto core = core_.lock();
  // Callers hold lock_, which guards the timer. One already running is left alone, so a burst of
  // writes leads to a single wake-up.
  if (!core || readyTimer_.active()) return;
  readyTimer_ = core->queue.timer(pacer_.nextRefill(now) - now, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->readyIfOpen();
  });
}

void BluezPeripheral::readyIfOpen() {
  auto core = core_.lock();
  if (!core) return;
  PeripheralDelegate* d = nullptr;
  {
    std::lock_guard guard(lock_);
    if (state_ != PeripheralState::connected || blocked_) return;
    const Instant now = core->queue.clock().now();
    // The credits may be used up again by the time this runs; the delegate is then not called and
    // the wait starts over.
    if (pacer_.available(now) == 0) {
      armReadyTimer(now);
      return;
    }
    d = delegate_;
  }
  // The lock is released by now because the delegate is likely to write straight away, and that
  // takes lock_ again.
  if (d && core->live()) d->isReadyToSendWriteWithoutResponse(shared_from_this());
}

bool BluezPeripheral::flushPending() {
  std::lock_guard guard(lock_);
  if (pending_) {
    const Bytes& v = pending_->value;
    ssize_t n = ::send(pending_->channel->socket->fd(), v.data(), v.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    // Still full: the value stays for the next try and the window stays shut. Other outcomes end
    // the wait, and with nothing pending the window simply opens. The delegate is not told from
    // here.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    pending_.reset();
  }
  blocked_ = false;
  return true;
}

PeripheralDelegate* BluezPeripheral::delegate() const {
  std::lock_guard guard(lock_);
  return delegate_;
}

void BluezPeripheral::setInfo(const DeviceInfo& info) {
  std::lock_guard guard(lock_);
  // An update without a name keeps the last one known.
  if (info.name) name_ = info.name;
  known_ = true;
  linked_ = info.linked;
  offered_ = info.offered;
}

void BluezPeripheral::forget() {
  std::lock_guard guard(lock_);
  // The object stays in the core's map, so a device that comes back gets the same one; until then
  // the retrieve calls leave it out.
  known_ = false;
  linked_ = false;
}

bool BluezPeripheral::known() const {
  std::lock_guard guard(lock_);
  return known_;
}

bool BluezPeripheral::offersAndLinked(const std::vector<Uuid>& services) const {
  std::lock_guard guard(lock_);
  if (!known_ || !linked_) return false;
  // No services asked for means every linked device matches; otherwise one match among them is
  // enough.
  if (services.empty()) return true;
  return std::any_of(services.begin(), services.end(),
                     [&](const Uuid& u) { return std::find(offered_.begin(), offered_.end(), u) != offered_.end(); });
}

void BluezPeripheral::setState(PeripheralState s) {
  std::lock_guard guard(lock_);
  state_ = s;
}

void BluezPeripheral::linkUp() {
  auto core = core_.lock();
  if (!core) return;
  std::lock_guard guard(lock_);
  state_ = PeripheralState::connected;
  // 23 is the MTU an LE link starts with, so values are limited to 20 bytes until setMtu raises
  // it.
  mtu_ = 23;
  blocked_ = false;
  pending_.reset();
  pacer_.start(core->queue.clock().now());
}

void BluezPeripheral::lose() {
  std::lock_guard guard(lock_);
  state_ = PeripheralState::disconnected;
  mtu_ = 23;
  blocked_ = false;
  pending_.reset();
  readyTimer_.cancel();
  channels_.clear();
  for (auto& s : services_) {
    // Callers may still hold these characteristics after the list is cleared, so they are marked
    // as not notifying first.
    for (auto& c : s->characteristics()) c->setNotifying(false);
  }
  services_.clear();
}

void BluezPeripheral::addServices(const std::vector<Uuid>& uuids) {
  std::lock_guard guard(lock_);
  for (const Uuid& u : uuids) {
    // Services already listed keep their objects, and with them the characteristics found so far;
    // a UUID repeated in `uuids` is added once.
    bool have = std::any_of(services_.begin(), services_.end(), [&](auto& s) { return s->uuid() == u; });
    if (!have) services_.push_back(std::make_shared<Service>(u));
  }
}

std::shared_ptr<Service> BluezPeripheral::service(const Uuid& uuid) const {
  std::lock_guard guard(lock_);
  for (auto& s : services_) {
    if (s->uuid() == uuid) return s;
  }
  return nullptr;
}

std::shared_ptr<Characteristic> BluezPeripheral::characteristic(const Uuid& service, const Uuid& uuid) const {
  // service() takes lock_ itself, so it is not held here.
  auto s = this->service(service);
  return s ? s->characteristic(uuid) : nullptr;
}

std::vector<std::shared_ptr<Service>> BluezPeripheral::removeServices(const std::vector<Uuid>& uuids) {
  std::lock_guard guard(lock_);
  std::vector<std::shared_ptr<Service>> gone;
  std::erase_if(services_, [&](const std::shared_ptr<Service>& s) {
    if (std::find(uuids.begin(), uuids.end(), s->uuid()) == uuids.end()) return false;
    gone.push_back(s);
    return true;
  });
  // Channels are keyed by service and characteristic. Removing those of the lost services makes
  // later writes to them find no channel and go nowhere.
  std::erase_if(channels_,
                [&](auto& kv) { return std::find(uuids.begin(), uuids.end(), kv.first.first) != uuids.end(); });
  return gone;
}

void BluezPeripheral::setMtu(int mtu) {
  std::lock_guard guard(lock_);
  // ATT allows no MTU below 23, so a smaller value is ignored and the current one stays.
  if (mtu >= 23) mtu_ = mtu;
}

void BluezPeripheral::setWriteChannel(const Uuid& service, const Uuid& characteristic,
                                      std::shared_ptr<WriteChannel> channel) {
  std::lock_guard guard(lock_);
  // A new channel replaces the old one for later writes; a pending write still goes out on the
  // channel it began with.
  channels_[{service, characteristic}] = std::move(channel);
}

}  // namespace tavro
