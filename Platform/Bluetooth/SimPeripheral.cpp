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
  core_->address = config.address;
  Core::open(core_, std::move(connection), delegate, queue);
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
  if (value.size() > RadioMessage::MAX_VALUE) return false;  // before it spends a credit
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
  core_->close();
}

}  // namespace tavro
