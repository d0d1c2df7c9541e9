#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "Base/Uuid.h"
#include "Platform/Bluetooth/Characteristic.h"

namespace tavro {

// One discovered service of a peripheral; its characteristics are known once they have been
// discovered.
class Service final {
 public:
  explicit Service(const Uuid& uuid) : uuid_(uuid) {}
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const Uuid& uuid() const { return uuid_; }
  std::vector<std::shared_ptr<Characteristic>> characteristics() const {
    std::lock_guard guard(lock_);
    return characteristics_;
  }
  // The first characteristic with this identifier, or null.
  std::shared_ptr<Characteristic> characteristic(const Uuid& uuid) const {
    std::lock_guard guard(lock_);
    for (auto& c : characteristics_) {
      if (c->uuid() == uuid) return c;
    }
    return nullptr;
  }

  // For backends.
  void setCharacteristics(std::vector<std::shared_ptr<Characteristic>> list) {
    std::lock_guard guard(lock_);
    characteristics_ = std::move(list);
  }

 private:
  const Uuid uuid_;
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<Characteristic>> characteristics_;
};

}  // namespace tavro
