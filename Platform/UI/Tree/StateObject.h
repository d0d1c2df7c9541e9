#pragma once

#include <functional>
#include <memory>

#include "Platform/UI/Tree/State.h"

namespace tavro::ui {

// An object a view creates once, owns for as long as it stays in the tree and destroys when it
// leaves (with the timers and subscriptions the object holds). Observable objects rebuild the
// view when they announce a change.
template <class T>
class StateObject {
 public:
  using Make = std::function<std::unique_ptr<T>()>;
  StateObject() : make_([] { return std::make_unique<T>(); }) {}
  explicit StateObject(Make make) : make_(std::move(make)) {}
  StateObject(const StateObject& other) : make_(other.make_) { bindOrShare(other); }
  StateObject& operator=(const StateObject& other) {
    if (!bound_) {
      make_ = other.make_;
      slot_ = other.slot_;
      attached_ = other.attached_;
    }
    return *this;
  }

  T& get() const;
  T& operator*() const { return get(); }
  T* operator->() const { return &get(); }

  struct Slot final : SlotBase {
    std::unique_ptr<T> object;
  };

 private:
  void bindOrShare(const StateObject& other);

  Make make_;
  mutable std::shared_ptr<Slot> slot_;
  bool bound_ = false;
  bool attached_ = false;
};

}  // namespace tavro::ui
