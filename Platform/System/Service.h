#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace tavro {

// The process-wide backend of one system service (pasteboard, share, haptics, idle timer, URL
// opening): the desktop one unless a test installed a recorder. Callers hold the shared pointer
// they got for as long as they use it, so installing another backend never pulls one away from
// under a call in progress.
template <class T>
class ServiceSlot {
 public:
  explicit ServiceSlot(std::function<std::shared_ptr<T>()> makeDefault) : makeDefault_(std::move(makeDefault)) {}

  std::shared_ptr<T> get() {
    std::lock_guard lock(mutex_);
    if (!current_) current_ = makeDefault_();
    return current_;
  }
  // Puts `backend` in place (null: back to the default) and returns the one it replaces.
  std::shared_ptr<T> install(std::shared_ptr<T> backend) {
    std::lock_guard lock(mutex_);
    std::swap(current_, backend);
    return backend;
  }

 private:
  std::mutex mutex_;
  std::function<std::shared_ptr<T>()> makeDefault_;
  std::shared_ptr<T> current_;
};

}  // namespace tavro
