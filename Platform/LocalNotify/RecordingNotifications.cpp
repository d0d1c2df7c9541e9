/*
 * Records notification calls in memory under one mutex, and hands copies of the records to whoever
 * inspects them.
 */
#include "Platform/LocalNotify/RecordingNotifications.h"

#include "Platform/Dispatch/DispatchQueue.h"

namespace tavro {

void RecordingNotifications::requestAuthorization(Completion completion) {
  bool grants = false;
  {
    std::lock_guard guard(mutex_);
    ++requests_;
    // The answer is fixed at the time of the request; a later setGrants affects later requests.
    grants = grants_;
  }
  // The block captures no this and runs without the mutex, so the completion may call back into
  // this object.
  DispatchQueue::global([completion = std::move(completion), grants] {
    if (completion) completion(grants);
  });
}

void RecordingNotifications::add(const LocalNotification& notification) {
  std::lock_guard guard(mutex_);
  // Nothing is replaced here: two adds with one identifier leave two entries, in call order.
  added_.push_back(notification);
}

void RecordingNotifications::removeDelivered(const std::vector<std::string>& identifiers) {
  std::lock_guard guard(mutex_);
  // Identifiers are logged even if they were not added, and added_ keeps its entries.
  removed_.insert(removed_.end(), identifiers.begin(), identifiers.end());
}

void RecordingNotifications::setGrants(bool grants) {
  std::lock_guard guard(mutex_);
  grants_ = grants;
}

int RecordingNotifications::authorizationRequests() const {
  std::lock_guard guard(mutex_);
  return requests_;
}

std::vector<LocalNotification> RecordingNotifications::added() const {
  std::lock_guard guard(mutex_);
  return added_;
}

std::vector<std::string> RecordingNotifications::removed() const {
  std::lock_guard guard(mutex_);
  return removed_;
}

}  // namespace tavro
