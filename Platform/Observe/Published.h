#pragma once

#include <mutex>
#include <utility>

#include "Platform/Observe/Subject.h"

namespace tavro {

// An object whose published values the screens observe. Every change of one of its published
// values is announced on `objectChanged`, after the value has changed.
class ObservableObject {
 public:
  ObservableObject() = default;
  ObservableObject(const ObservableObject&) = delete;
  ObservableObject& operator=(const ObservableObject&) = delete;

  Signal& objectChanged() { return changed_; }
  void notifyChanged() { changed_.send({}); }

 protected:
  ~ObservableObject() = default;

 private:
  Signal changed_;
};

// A published value: reading is safe from any thread; writes belong to the owner's thread (the
// main queue for everything the screens observe). Each write announces the value on `changes`
// and the owner's `objectChanged`, also when the new value equals the old one, so observers
// that care compare for themselves.
template <class T>
class Published {
 public:
  explicit Published(T initial = T{}, ObservableObject* owner = nullptr) : value_(std::move(initial)), owner_(owner) {}
  Published(ObservableObject* owner, T initial) : value_(std::move(initial)), owner_(owner) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  T operator()() const { return get(); }

  void set(T v) {
    {
      std::lock_guard lock(mutex_);
      value_ = v;
    }
    changes_.send(v);
    if (owner_) owner_->notifyChanged();
  }
  Published& operator=(T v) {
    set(std::move(v));
    return *this;
  }

  Subject<T>& changes() { return changes_; }

 private:
  mutable std::mutex mutex_;
  T value_;
  ObservableObject* owner_;
  Subject<T> changes_;
};

}  // namespace tavro
