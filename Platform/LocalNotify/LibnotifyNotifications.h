#pragma once

#include <map>
#include <string>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/LocalNotify/LocalNotifications.h"

struct _NotifyNotification;

namespace tavro {

// Local notifications on a Linux desktop: libnotify talks to the notification server on the
// session bus. Alerts are granted when a server answers. Its calls block on the bus, so they run
// on the queue "local-notify".
class LibnotifyNotifications final : public LocalNotifications {
 public:
  static constexpr const char* APP_NAME = "Ulvo Tavro";

  LibnotifyNotifications() = default;
  ~LibnotifyNotifications() override;

  void requestAuthorization(Completion completion) override;
  void add(const LocalNotification& notification) override;
  void removeDelivered(const std::vector<std::string>& identifiers) override;

 private:
  bool ready();  // on the queue

  bool initialised_ = false;
  std::map<std::string, _NotifyNotification*> shown_;
  DispatchQueue queue_{"local-notify"};
};

}  // namespace tavro
