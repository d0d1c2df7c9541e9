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

// The shared backend of service T (`Default` until a test installs another), as a base:
//   class Haptics : public InstalledService<Haptics, DesktopHaptics> { ... };
template <class T, class Default>
class InstalledService {
 public:
  static std::shared_ptr<T> shared() { return slot().get(); }
  // Installs another backend (null: back to the default) and returns the one it replaces.
  static std::shared_ptr<T> install(std::shared_ptr<T> backend) { return slot().install(std::move(backend)); }

 private:
  static ServiceSlot<T>& slot() {
    static ServiceSlot<T> s([] { return std::make_shared<Default>(); });
    return s;
  }
};

}  // namespace tavro
