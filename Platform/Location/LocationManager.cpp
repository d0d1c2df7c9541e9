/*
 * Chooses which location manager the process gets: an installed factory's, or GeoClue's when none
 * is set.
 */
#include "Platform/Location/LocationManager.h"

#include <mutex>

#include "Platform/Location/GeoClueLocationManager.h"

namespace tavro {

namespace {

std::mutex& factoryLock() {
  static std::mutex m;
  return m;
}

// Built on first use, so installing a factory during static initialisation works.
LocationManager::Factory& installed() {
  static LocationManager::Factory f;
  return f;
}

}  // namespace

const char* toString(LocationAuthorization status) {
  switch (status) {
    case LocationAuthorization::notDetermined: return "not determined";
    case LocationAuthorization::restricted: return "restricted";
    case LocationAuthorization::denied: return "denied";
    case LocationAuthorization::always: return "always";
    case LocationAuthorization::whenInUse: return "when in use";
  }
  // Reached for a number outside the enumeration, such as one cast from an int.
  return "?";
}

std::unique_ptr<LocationManager> LocationManager::make(LocationDelegate& delegate) {
  Factory f;
  {
    std::lock_guard guard(factoryLock());
    // Copied so that the factory runs unlocked and may itself call setFactory. An empty factory
    // brings GeoClue back.
    f = installed();
  }
  if (f) return f(delegate);
  return std::make_unique<GeoClueLocationManager>(delegate);
}

void LocationManager::setFactory(Factory factory) {
  std::lock_guard guard(factoryLock());
  installed() = std::move(factory);
}

}  // namespace tavro
