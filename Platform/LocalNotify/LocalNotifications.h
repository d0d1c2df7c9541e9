#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tavro {

// One notification shown to the user at once (no trigger, no sound, no badge).
struct LocalNotification {
  std::string identifier;
  std::string title;
  std::string body;
  std::map<std::string, std::string> userInfo;

  bool operator==(const LocalNotification&) const = default;
};

// The system's local notifications as the app uses them: ask whether alerts may be shown, show
// one, take shown ones away again.
class LocalNotifications {
 public:
  using Completion = std::function<void(bool granted)>;

  virtual ~LocalNotifications() = default;

  // Asks for leave to show alerts. `completion` runs later on a thread of the service's choosing.
  virtual void requestAuthorization(Completion completion) = 0;
  // Shows the notification now; one with the same identifier replaces it.
  virtual void add(const LocalNotification& notification) = 0;
  // Takes the shown notifications with these identifiers away.
  virtual void removeDelivered(const std::vector<std::string>& identifiers) = 0;

  // The process's service: the desktop's notification server through libnotify, unless tests
  // installed another.
  static std::shared_ptr<LocalNotifications> current();
  static void setCurrent(std::shared_ptr<LocalNotifications> service);
};

}  // namespace tavro
