/*
 * Shows alerts through libnotify and keeps one handle per identifier, so that a later alert can
 * replace an earlier one and a shown one can be closed. Public calls post their work to queue_,
 * and shown_ and initialised_ are touched only there, which is why neither has a lock.
 */
#include "Platform/LocalNotify/LibnotifyNotifications.h"

#include <libnotify/notify.h>

namespace tavro {

LibnotifyNotifications::~LibnotifyNotifications() {
  // The block uses this, so the destructor waits for it before the members go. References are
  // released without closing the notifications.
  queue_.sync([this] {
    for (auto& [id, n] : shown_) g_object_unref(n);
    shown_.clear();
  });
}

bool LibnotifyNotifications::ready() {
  // A failed notify_init is tried again on the next use.
  if (!initialised_) initialised_ = notify_init(APP_NAME);
  return initialised_;
}

void LibnotifyNotifications::requestAuthorization(Completion completion) {
  queue_.async([this, completion = std::move(completion)] {
    bool granted = false;
    if (ready()) {
      char *name = nullptr, *vendor = nullptr, *version = nullptr, *protocolVersion = nullptr;
      // The query serves as a probe: the strings are discarded, and success alone means granted.
      granted = notify_get_server_info(&name, &vendor, &version, &protocolVersion);
      g_free(name);
      g_free(vendor);
      g_free(version);
      g_free(protocolVersion);
    }
    if (completion) completion(granted);
  });
}

void LibnotifyNotifications::add(const LocalNotification& notification) {
  queue_.async([this, notification] {
    if (!ready()) return;
    NotifyNotification* n = nullptr;
    // Updating the existing object lets the server replace the alert instead of stacking a second
    // one.
    if (auto it = shown_.find(notification.identifier); it != shown_.end()) {
      n = it->second;
      notify_notification_update(n, notification.title.c_str(), notification.body.c_str(), nullptr);
    } else {
      n = notify_notification_new(notification.title.c_str(), notification.body.c_str(), nullptr);
      // The map now owns this reference, until removal or destruction.
      shown_[notification.identifier] = n;
    }
    for (auto& [key, value] : notification.userInfo) {
      notify_notification_set_hint_string(n, ("x-ulvotavro-" + key).c_str(), value.c_str());
    }
    notify_notification_show(n, nullptr);
  });
}

void LibnotifyNotifications::removeDelivered(const std::vector<std::string>& identifiers) {
  queue_.async([this, identifiers] {
    for (const auto& id : identifiers) {
      auto it = shown_.find(id);
      if (it == shown_.end()) continue;
      notify_notification_close(it->second, nullptr);
      g_object_unref(it->second);
      shown_.erase(it);
    }
  });
}

}  // namespace tavro
