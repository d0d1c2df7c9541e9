#pragma once

#include <mutex>
#include <utility>

namespace tavro {

// A value behind its own mutex. Each read and each write is atomic by itself; a read followed by
// a write is not, and nothing here offers a read-change-write under one hold of the lock: a
// caller that needs one (a counter, a compare-and-set) takes a lock of its own around it. When T
// is a pointer or handle only the reference is guarded, not the object behind it.
template <class T>
class Guarded final {
 public:
  explicit Guarded(T initial = T()) : value_(std::move(initial)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  void set(T next) {
    std::lock_guard lock(mutex_);
    // The old value is released while the lock is held, so a reader never sees it half gone.
    value_ = std::move(next);
  }

  T operator*() const { return get(); }
  Guarded& operator=(T next) {
    set(std::move(next));
    return *this;
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

}  // namespace tavro
