#pragma once

#include <functional>
#include <utility>

namespace tavro::ui {

// Two-way access to a value owned by someone else: a parent's state, a stored preference, a
// property of an observable object.
template <class T>
class Binding {
 public:
  Binding() = default;
  Binding(std::function<T()> get, std::function<void(T)> set) : get_(std::move(get)), set_(std::move(set)) {}

  // A binding that reads `value` and ignores writes.
  static Binding constant(T value) {
    return Binding([value] { return value; }, [](T) {});
  }

  T get() const { return get_ ? get_() : T{}; }
  T operator*() const { return get(); }
  void set(T value) const {
    if (set_) set_(std::move(value));
  }
  const Binding& operator=(T value) const {
    set(std::move(value));
    return *this;
  }

 private:
  std::function<T()> get_;
  std::function<void(T)> set_;
};

}  // namespace tavro::ui
