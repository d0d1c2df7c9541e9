#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "Platform/Storage/UserDefaults.h"
#include "Platform/UI/Tree/Binding.h"
#include "Platform/UI/Tree/State.h"

namespace tavro::ui {

// A preference stored in the user defaults under `key`, read afresh at every access. A view that
// holds one is rebuilt whenever the key is changed through the same UserDefaults object, from any
// thread (UserDefaults tells its observers only of changes made through itself, not of writes by
// another process). Supported kinds: bool, std::int64_t, int, double, std::string.
template <class T>
class AppStorage {
 public:
  AppStorage(std::string key, T fallback, UserDefaults* store = nullptr)
      : key_(std::move(key)), fallback_(std::move(fallback)), store_(store) {}
  AppStorage(const AppStorage& other) : key_(other.key_), fallback_(other.fallback_), store_(other.store_) { bind(); }
  AppStorage& operator=(const AppStorage&) { return *this; }

  T get() const {
    auto& s = store();
    if constexpr (std::is_same_v<T, bool>) {
      return s.boolValue(key_).value_or(fallback_);
    } else if constexpr (std::is_integral_v<T>) {
      auto v = s.integer(key_);
      return v ? T(*v) : fallback_;
    } else if constexpr (std::is_floating_point_v<T>) {
      return T(s.real(key_).value_or(fallback_));
    } else {
      return s.string(key_).value_or(fallback_);
    }
  }
  T operator*() const { return get(); }
  operator T() const { return get(); }  // NOLINT: reads like its value
  void set(T value) const { store().set(key_, value); }
  const AppStorage& operator=(T value) const {
    set(std::move(value));
    return *this;
  }
  Binding<T> binding() const {
    AppStorage copy = *this;
    return Binding<T>([copy] { return copy.get(); }, [copy](T v) { copy.set(std::move(v)); });
  }
  const std::string& key() const { return key_; }

 private:
  UserDefaults& store() const { return store_ ? *store_ : UserDefaults::standard(); }
  void bind();

  std::string key_;
  T fallback_;
  UserDefaults* store_;
};

// Subscribes a node to changes of one key of a defaults store, once per field; defined with Node.
void observeDefaultsKey(Node& node, std::size_t offset, UserDefaults& store, const std::string& key);

template <class T>
void AppStorage<T>::bind() {
  if (auto* scope = MountScope::containing(this))
    observeDefaultsKey(scope->node(), scope->offsetOf(this), store(), key_);
}

}  // namespace tavro::ui
