#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/Observe/Subject.h"

namespace tavro {

// Named notifications within the process. Observers are called on the main queue, in the
// order posted; a post reaches the observers present when it was made (one that starts
// observing after the post does not hear it, one that stops before the delivery does not).
class NotificationCenter {
 public:
  static NotificationCenter& shared();

  Subscription observe(const std::string& name, std::function<void()> callback);
  // Delivers to every observer of `name` on the main queue; returns at once.
  void post(const std::string& name);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Signal>> signals_;
};

}  // namespace tavro
