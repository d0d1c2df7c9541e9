#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace tavro {

// The one instance of a service for the whole process, made on first use and never destroyed
// (its queues must outlive every static), with a stand-in that tests can put in its place.
template <class T>
class ProcessInstance {
 public:
  explicit ProcessInstance(std::function<std::shared_ptr<T>()> make) : make_(std::move(make)) {}

  std::shared_ptr<T> get() {
    std::lock_guard guard(mutex_);
    if (standIn_) return standIn_;
    if (!own_) own_ = make_();
    return own_;
  }
  // The instance `get` would give, without making one: null when none was made yet.
  std::shared_ptr<T> ifMade() {
    std::lock_guard guard(mutex_);
    return standIn_ ? standIn_ : own_;
  }
  // Null returns to the process's own.
  void setStandIn(std::shared_ptr<T> standIn) {
    std::lock_guard guard(mutex_);
    standIn_ = std::move(standIn);
  }

 private:
  std::function<std::shared_ptr<T>()> make_;
  std::mutex mutex_;
  std::shared_ptr<T> own_;
  std::shared_ptr<T> standIn_;
};

}  // namespace tavro
