/*
 * Holds the process-wide notification service behind one lock, creating the libnotify one on first
 * use.
 */
#include "Platform/LocalNotify/LocalNotifications.h"

#include <mutex>

#include "Platform/LocalNotify/LibnotifyNotifications.h"

namespace tavro {

namespace {

std::mutex& serviceLock() {
  static std::mutex m;
  return m;
}

std::shared_ptr<LocalNotifications>& service() {
  // Left undeleted so that late callers during process exit still find it.
  static auto* s = new std::shared_ptr<LocalNotifications>();  // lives for the process
  return *s;
}

}  // namespace

std::shared_ptr<LocalNotifications> LocalNotifications::current() {
  std::lock_guard guard(serviceLock());
  // Installing null through setCurrent makes the next call create a fresh default here.
  if (!service()) service() = std::make_shared<LibnotifyNotifications>();
  return service();
}

void LocalNotifications::setCurrent(std::shared_ptr<LocalNotifications> s) {
  std::lock_guard guard(serviceLock());
  service() = std::move(s);
}

}  // namespace tavro
