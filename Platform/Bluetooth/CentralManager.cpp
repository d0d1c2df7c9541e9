#include "Platform/Bluetooth/CentralManager.h"

#include <mutex>

#include "Platform/Bluetooth/BluetoothBackend.h"
#include "Platform/Bluetooth/RadioSocket.h"
#include "Platform/Bluetooth/SimCentralManager.h"

namespace tavro {

namespace {

std::mutex& factoryLock() {
  static std::mutex m;
  return m;
}

CentralManager::Factory& defaultFactory() {
  static CentralManager::Factory f;
  return f;
}

}  // namespace

std::unique_ptr<CentralManager> CentralManager::make(CentralDelegate& delegate, DispatchQueue& queue,
                                                     const CentralOptions& options) {
  Factory f;
  {
    std::lock_guard guard(factoryLock());
    f = defaultFactory();
  }
  if (!f && BluetoothBackendChoice::current() == BluetoothBackend::bluez) {
    f = BluezCentralManager::factory(BluetoothBackendChoice::bluezOptions());
  }
  if (!f) f = SimCentralManager::factory([] { return RadioSocket::join(RadioSocket::defaultPath()); });
  return f(delegate, queue, options);
}

void CentralManager::setDefaultFactory(Factory factory) {
  std::lock_guard guard(factoryLock());
  defaultFactory() = std::move(factory);
}

}  // namespace tavro
