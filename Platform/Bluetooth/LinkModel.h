#pragma once

#include <algorithm>
#include <chrono>

#include "Platform/Dispatch/Clock.h"

namespace tavro {

// How much a simulated link carries: at every connection event (one per interval) it moves up to
// `packetsPerInterval` packets in each direction. `credits` is the sender's buffer: the writes
// without response (or notifications) it may have in flight before it has to wait.
struct LinkModel {
  static constexpr Duration MIN_INTERVAL = std::chrono::milliseconds(15);
  static constexpr Duration MAX_INTERVAL = std::chrono::milliseconds(30);
  static constexpr int MAX_PACKETS = 1024;
  static constexpr int MAX_CREDITS = 1 << 20;

  Duration interval = MIN_INTERVAL;
  int packetsPerInterval = 6;
  int credits = 12;

  bool operator==(const LinkModel&) const = default;

  // The interval inside 15–30 ms, 1 to MAX_PACKETS packets and 1 to MAX_CREDITS credits.
  LinkModel clamped() const {
    LinkModel m = *this;
    m.interval = std::clamp(interval, MIN_INTERVAL, MAX_INTERVAL);
    m.packetsPerInterval = std::clamp(packetsPerInterval, 1, MAX_PACKETS);
    m.credits = std::clamp(credits, 1, MAX_CREDITS);
    return m;
  }

  // Attribute bytes per second one direction carries at this ATT MTU (MTU − 3 per packet).
  double attributeBytesPerSecond(int mtu) const {
    double seconds = std::chrono::duration<double>(clamped().interval).count();
    return static_cast<double>(clamped().packetsPerInterval) * static_cast<double>(mtu - 3) / seconds;
  }
};

}  // namespace tavro
