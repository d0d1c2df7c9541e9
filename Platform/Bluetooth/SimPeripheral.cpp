#include "Platform/Bluetooth/SimPeripheral.h"

#include <mutex>

#include "Platform/Dispatch/DispatchQueue.h"

namespace tavro {

struct SimPeripheral::Core {
  mutable std::mutex lock;
  SimPeripheralDelegate* delegate = nullptr;
  DispatchQueue* queue = nullptr;
  std::shared_ptr<RadioConnection> connection;
  bool closed = false;
  BluetoothAddress address{};
  bool linked = false;
  int mtu = SimRadio::MIN_MTU;
  int credits = 0;

  void send(RadioMessage m) {
    std::shared_ptr<RadioConnection> c;
    {
      std::lock_guard guard(lock);
      if (closed) return;
      c = connection;
    }
    c->send(std::move(m));
  }
  SimPeripheralDelegate* live() const {
    std::lock_guard guard(lock);
    return closed ? nullptr : delegate;
  }

  void apply(const RadioMessage& m) {
    switch (m.op) {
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
  core_->delegate = &delegate;
  core_->queue = &queue;
  core_->connection = std::move(connection);
  core_->address = config.address;
  std::weak_ptr<Core> weak = core_;
  core_->connection->setReceiver([weak](RadioMessage m) {
    auto core = weak.lock();
    if (!core) return;
    core->queue->async([weak, m = std::move(m)] {
      if (auto c = weak.lock()) c->apply(m);
    });
  });
  auto open = RadioMessage::of(RadioOp::openPeripheral);
  open.address = config.address;
  open.name = config.name;
  open.mtu = config.preferredMtu;
  open.link = config.link;
  core_->send(std::move(open));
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
  core_->send(std::move(m));
}

void SimPeripheral::startAdvertising(std::optional<std::string> localName, std::vector<Uuid> services, int rssi) {
  auto m = RadioMessage::of(RadioOp::advertise);
  m.localName = std::move(localName);
  m.uuids = std::move(services);
  m.rssi = rssi;
  core_->send(std::move(m));
}

void SimPeripheral::stopAdvertising() {
  core_->send(RadioMessage::of(RadioOp::stopAdvertising));
}

bool SimPeripheral::notify(const Uuid& service, const Uuid& characteristic, const Bytes& value) {
  {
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
  core_->send(RadioMessage::of(RadioOp::disconnect));
}

void SimPeripheral::changeAddress(const BluetoothAddress& address) {
  {
    std::lock_guard guard(core_->lock);
    core_->address = address;
  }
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
  std::shared_ptr<RadioConnection> c;
  {
    std::lock_guard guard(core_->lock);
    if (core_->closed) return;
    core_->closed = true;
    core_->delegate = nullptr;
    c = core_->connection;
  }
  c->close();
}

}  // namespace tavro
