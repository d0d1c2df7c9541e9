#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "Base/Bytes.h"
#include "Base/Uuid.h"

namespace tavro {

// One characteristic of a discovered service, as the central sees it.
class Characteristic final {
 public:
  // Property bits as the attribute protocol numbers them.
  static constexpr std::uint8_t WRITE_WITHOUT_RESPONSE = 0x04;
  static constexpr std::uint8_t NOTIFY = 0x10;

  Characteristic(const Uuid& serviceUuid, const Uuid& uuid, std::uint8_t properties)
      : serviceUuid_(serviceUuid), uuid_(uuid), properties_(properties) {}
  Characteristic(const Characteristic&) = delete;
  Characteristic& operator=(const Characteristic&) = delete;

  const Uuid& uuid() const { return uuid_; }
  const Uuid& serviceUuid() const { return serviceUuid_; }
  std::uint8_t properties() const { return properties_; }
  bool isNotifying() const { return notifying_.load(); }
  std::optional<Bytes> value() const {
    std::lock_guard guard(lock_);
    return value_;
  }

  // Backends update these before the callback that reports the change.
  void setNotifying(bool on) { notifying_.store(on); }
  void setValue(Bytes value) {
    std::lock_guard guard(lock_);
    value_ = std::move(value);
  }

 private:
  const Uuid serviceUuid_;
  const Uuid uuid_;
  const std::uint8_t properties_;
  std::atomic<bool> notifying_{false};
  mutable std::mutex lock_;
  std::optional<Bytes> value_;
};

}  // namespace tavro
