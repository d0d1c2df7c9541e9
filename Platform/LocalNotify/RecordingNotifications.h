#pragma once

#include <mutex>
#include <optional>

#include "Platform/LocalNotify/LocalNotifications.h"

namespace tavro {

// Local notifications that only write down what the app asked: the authorisation requests
// (answered with `setGrants`, on the shared pool as the system answers on a queue of its own),
// the notifications shown and the identifiers taken away.
class RecordingNotifications final : public LocalNotifications {
 public:
  void requestAuthorization(Completion completion) override;
  void add(const LocalNotification& notification) override;
  void removeDelivered(const std::vector<std::string>& identifiers) override;

  void setGrants(bool grants);
  int authorizationRequests() const;
  std::vector<LocalNotification> added() const;
  std::vector<std::string> removed() const;

 private:
  mutable std::mutex mutex_;
  bool grants_ = true;
  int requests_ = 0;
  std::vector<LocalNotification> added_;
  std::vector<std::string> removed_;
};

}  // namespace tavro
