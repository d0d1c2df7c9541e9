#pragma once

#include <algorithm>
#include <cstdint>

#include "Platform/Bluetooth/LinkModel.h"
#include "Platform/Dispatch/Clock.h"

namespace tavro {

// Paces writes without response on a stack that never refuses one (BlueZ queues them without
// bound): a window of `credits` writes, refilled by `packetsPerInterval` at every connection
// event, which is what the link carries. Without it a sender could never tell that the link is
// full, and shedding would never act. Not thread-safe: its owner locks.
class WritePacer {
 public:
  explicit WritePacer(LinkModel model = {}) : model_(model.clamped()) {}

  const LinkModel& model() const { return model_; }

  // A new link: a full window, connection events counted from `now`.
  void start(Instant now) {
    anchor_ = now;
    lastEvent_ = 0;
    credits_ = model_.credits;
  }

  // Credits free at `now`.
  int available(Instant now) {
    refill(now);
    return credits_;
  }

  // Spends one credit; false when the window is shut.
  bool take(Instant now) {
    refill(now);
    if (credits_ <= 0) return false;
    --credits_;
    return true;
  }

  // The next connection event after `now`, when credits come back.
  Instant nextRefill(Instant now) const {
    const auto interval = model_.interval;
    std::int64_t event = now < anchor_ ? 1 : (now - anchor_) / interval + 1;
    return anchor_ + interval * event;
  }

 private:
  void refill(Instant now) {
    if (now < anchor_) return;
    const std::int64_t event = (now - anchor_) / model_.interval;
    if (event <= lastEvent_) return;
    const std::int64_t gained = (event - lastEvent_) * model_.packetsPerInterval;
    credits_ = static_cast<int>(std::min<std::int64_t>(model_.credits, credits_ + gained));
    lastEvent_ = event;
  }

  LinkModel model_;
  Instant anchor_{};
  std::int64_t lastEvent_ = 0;
  int credits_ = 0;
};

}  // namespace tavro
