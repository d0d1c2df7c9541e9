/*
 * Runs the peripheral's end of the simulated radio: public calls become RadioMessages sent out,
 * and incoming messages go through Core::apply, which updates the link state and then calls the
 * delegate. Two mutexes split the state: `lock` covers address, linked, mtu and credits, while
 * `session` covers what a re-opening replays. Where both are needed, `session` is taken first.
 * apply holds neither while it calls the delegate, so the delegate can call back into the
 * peripheral.
 */
#include "Platform/Bluetooth/SimPeripheral.h"

#include <mutex>

#include "Platform/Bluetooth/RadioEndpoint.h"
#include "Platform/Dispatch/DispatchQueue.h"

namespace tavro {

struct SimPeripheral::Core : RadioEndpoint<SimPeripheralDelegate> {
  BluetoothAddress address{};
  bool linked = false;
  int mtu = SimRadio::MIN_MTU;
  int credits = 0;

  // What the peripheral has told the radio, told again to a fresh radio. `session` keeps each
  // change and its message together, so a re-opening never sends an older state after a newer.
  std::mutex session;
  Config config;
  std::optional<std::vector<GattServiceInfo>> published;
  std::optional<RadioMessage> advertisement;

  RadioMessage openMessage() const {
    auto open = RadioMessage::of(RadioOp::openPeripheral);
    open.address = config.address;
    open.name = config.name;
    open.mtu = config.preferredMtu;
    open.link = config.link;
    return open;
  }

  // The open message goes first because the radio ignores publish and advertise from an endpoint
  // that has not opened as a peripheral. The database goes before the advertisement, so a central
  // drawn by the advertisement does not meet the peripheral ahead of its services.
  void reopen() {
    std::lock_guard guard(session);
    send(openMessage());
    if (published) {
      auto m = RadioMessage::of(RadioOp::publish);
      m.gatt = *published;
      send(std::move(m));
    }
    if (advertisement) send(*advertisement);
  }

  void apply(const RadioMessage& m) {
    switch (m.op) {
      case RadioOp::radioJoined:
        // `session` is released again before the delegate hears radioJoined, so what the delegate
        // publishes or advertises from there follows the replayed state.
        reopen();
        if (auto* d = live()) d->radioJoined();
        return;
      case RadioOp::addressInUse:
        if (auto* d = live()) d->addressInUse();
        return;
      case RadioOp::linkUp: {
        {
          std::lock_guard guard(lock);
          linked = true;
          mtu = static_cast<int>(m.mtu);
          credits = static_cast<int>(m.credits);
        }
        if (auto* d = live()) d->linkUp(static_cast<int>(m.mtu));
        return;
      }
      case RadioOp::linkDown:
      // A linkDown message is passed on in any case; a lost radio gives linkDown only if a link
      // was up, and then radioLost. That is why the old value of linked is read before it is
      // cleared.
      case RadioOp::radioLost: {
        bool wasLinked = false;
        {
          std::lock_guard guard(lock);
          wasLinked = linked;
          linked = false;
          mtu = SimRadio::MIN_MTU;
          credits = 0;
        }
        MaybeError error;
        if (m.op == RadioOp::radioLost) {
          error = BluetoothError{"the radio went away"};
        } else if (m.error) {
          error = BluetoothError{*m.error};
        }
        if (m.op == RadioOp::linkDown || wasLinked) {
          if (auto* d = live()) d->linkDown(error);
        }
        if (m.op == RadioOp::radioLost) {
          if (auto* d = live()) d->radioLost();
        }
        return;
      }
      case RadioOp::written:
        if (auto* d = live()) d->written(m.service, m.characteristic, m.value);
        return;
      case RadioOp::subscription:
        if (auto* d = live()) d->subscriptionChanged(m.service, m.characteristic, m.flag);
        return;
      case RadioOp::notifyCredits: {
        bool ready = false;
        {
          std::lock_guard guard(lock);
          // Only the step from zero to some credits counts as ready: 0 plus 4 calls readyToNotify,
          // while 2 plus 4 just makes 6. The test must come before the addition.
          ready = credits == 0 && m.credits > 0 && linked;
          credits += static_cast<int>(m.credits);
        }
        if (ready) {
          if (auto* d = live()) d->readyToNotify();
        }
        return;
      }
      default: return;
    }
  }
};

SimPeripheral::SimPeripheral(std::shared_ptr<RadioConnection> connection, Config config,
                             SimPeripheralDelegate& delegate, DispatchQueue& queue)
    : core_(std::make_shared<Core>()) {
  core_->address = config.address;
  core_->config = std::move(config);
  Core::open(core_, std::move(connection), delegate, queue);
  std::lock_guard guard(core_->session);
  core_->send(core_->openMessage());
}

SimPeripheral::~SimPeripheral() {
  close();
}

Uuid SimPeripheral::identifier() const {
  std::lock_guard guard(core_->lock);
  return identifierForAddress(core_->address);
}

void SimPeripheral::publish(std::vector<GattServiceInfo> services) {
  auto m = RadioMessage::of(RadioOp::publish);
  m.gatt = std::move(services);
  std::lock_guard guard(core_->session);
  // Copied before the message is moved away, since reopen() needs its own copy to send later.
  core_->published = m.gatt;
  core_->send(std::move(m));
}

void SimPeripheral::startAdvertising(std::optional<std::string> localName, std::vector<Uuid> services, int rssi) {
  auto m = RadioMessage::of(RadioOp::advertise);
  m.localName = std::move(localName);
  m.uuids = std::move(services);
  m.rssi = rssi;
  std::lock_guard guard(core_->session);
  core_->advertisement = m;
  core_->send(std::move(m));
}

void SimPeripheral::stopAdvertising() {
  std::lock_guard guard(core_->session);
  // Without this reset, a re-opening would start the advertising again.
  core_->advertisement.reset();
  core_->send(RadioMessage::of(RadioOp::stopAdvertising));
}

bool SimPeripheral::notify(const Uuid& service, const Uuid& characteristic, const Bytes& value) {
  if (value.size() > RadioMessage::MAX_VALUE) return false;  // before it spends a credit
  {
    // The test and the decrement share one hold of the lock, so two threads cannot spend the same
    // last credit: with one left, one call goes on and the other returns false.
    std::lock_guard guard(core_->lock);
    if (!core_->linked || core_->credits <= 0) return false;
    --core_->credits;
  }
  auto m = RadioMessage::of(RadioOp::notify);
  m.service = service;
  m.characteristic = characteristic;
  m.value = value;
  core_->send(std::move(m));
  return true;
}

bool SimPeripheral::canNotify() const {
  std::lock_guard guard(core_->lock);
  return core_->linked && core_->credits > 0;
}

void SimPeripheral::disconnect() {
  // Leaves the local state alone: linked stays true until the radio's linkDown comes back through
  // apply.
  core_->send(RadioMessage::of(RadioOp::disconnect));
}

void SimPeripheral::changeAddress(const BluetoothAddress& address) {
  std::lock_guard session(core_->session);
  {
    // identifier() reads this copy under `lock`, while openMessage() reads config.address under
    // `session`. Both must change, or a re-opening would return under the old address.
    std::lock_guard guard(core_->lock);
    core_->address = address;
  }
  core_->config.address = address;
  auto m = RadioMessage::of(RadioOp::readdress);
  m.address = address;
  core_->send(std::move(m));
}

bool SimPeripheral::linked() const {
  std::lock_guard guard(core_->lock);
  return core_->linked;
}

int SimPeripheral::mtu() const {
  std::lock_guard guard(core_->lock);
  return core_->mtu;
}

void SimPeripheral::close() {
  core_->close();
}

}  // namespace tavro
