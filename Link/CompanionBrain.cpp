/*
 * Keeps one process-wide factory for the phone assistant behind a mutex, and the user-defaults
 * switch for the phone's microphone.
 */
#include "Link/CompanionBrain.h"

#include <mutex>

#include "Platform/Storage/UserDefaults.h"

namespace tavro {

namespace {

std::mutex& factoryLock() {
  static std::mutex m;
  return m;
}

CompanionBrain::Factory& registered() {
  static CompanionBrain::Factory f;
  return f;
}

}  // namespace

bool CompanionBrain::phoneMicForRoom() {
  return UserDefaults::standard().boolValue(PREF_PHONE_MIC).value_or(false);
}

void CompanionBrain::setPhoneMicForRoom(bool on) {
  UserDefaults::standard().set(PREF_PHONE_MIC, on);
}

void CompanionBrain::setFactory(Factory factory) {
  std::lock_guard guard(factoryLock());
  registered() = std::move(factory);
}

std::shared_ptr<CompanionBrain> CompanionBrain::make(Send out) {
  Factory f;
  {
    // The lock covers only the copy; a factory that itself calls `setFactory` would deadlock if it
    // ran under this non-recursive mutex.
    std::lock_guard guard(factoryLock());
    f = registered();
  }
  return f ? f(std::move(out)) : nullptr;
}

}  // namespace tavro
