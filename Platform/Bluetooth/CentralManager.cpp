/*
 * Chooses which back end builds a central manager and keeps the process-wide Bluetooth permission.
 * A factory set by setDefaultFactory wins over the one BluetoothBackendChoice resolves at each
 * `make`. The factory is guarded by a mutex, the permission is a separate atomic, and both are
 * shared by all managers.
 */
#include "Platform/Bluetooth/CentralManager.h"

#include <atomic>
#include <mutex>

#include "Platform/Bluetooth/BluetoothBackend.h"

namespace tavro {

namespace {

// A function-local static is built on first use, so other static initialisers may already call in.
std::mutex& factoryLock() {
  static std::mutex m;
  return m;
}

CentralManager::Factory& defaultFactory() {
  static CentralManager::Factory f;
  return f;
}

std::atomic<int>& knownAuthorization() {
  static std::atomic<int> a{static_cast<int>(BluetoothAuthorization::notDetermined)};
  return a;
}

}  // namespace

std::unique_ptr<CentralManager> CentralManager::make(CentralDelegate& delegate, DispatchQueue& queue,
                                                     const CentralOptions& options) {
  // Copied under the lock but called outside it, so a factory may itself use setDefaultFactory or
  // hasDefaultFactory without deadlocking.
  Factory f;
  {
    std::lock_guard guard(factoryLock());
    f = defaultFactory();
  }
  if (!f) f = BluetoothBackendChoice::factory(BluetoothBackendChoice::current());
  return f(delegate, queue, options);
}

bool CentralManager::hasDefaultFactory() {
  std::lock_guard guard(factoryLock());
  return static_cast<bool>(defaultFactory());
}

void CentralManager::setDefaultFactory(Factory factory) {
  std::lock_guard guard(factoryLock());
  defaultFactory() = std::move(factory);
}

BluetoothAuthorization CentralManager::authorization() {
  return static_cast<BluetoothAuthorization>(knownAuthorization().load());
}

void CentralManager::noteAuthorization(ManagerState reported) {
  switch (reported) {
    case ManagerState::unauthorized: knownAuthorization() = static_cast<int>(BluetoothAuthorization::denied); return;
    // Even poweredOff proves permission, as a refusal would have been reported as unauthorized.
    case ManagerState::poweredOff:
    case ManagerState::poweredOn:
      knownAuthorization() = static_cast<int>(BluetoothAuthorization::allowedAlways);
      return;
    default:
      // Unknown, resetting and unsupported say nothing about the permission.
      return;
  }
}

void CentralManager::forgetAuthorization() {
  knownAuthorization() = static_cast<int>(BluetoothAuthorization::notDetermined);
}

}  // namespace tavro
