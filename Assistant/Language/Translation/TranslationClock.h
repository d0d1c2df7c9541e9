#pragma once

#include <cstdint>

#include "Platform/Dispatch/Clock.h"

namespace tavro {

// Translation timings and the line budget follow the shared monotonic clock, so a test that
// installs a virtual clock drives them too.
inline Instant mtNow() {
  return Clock::shared().now();
}

// Whole milliseconds since `start`.
inline std::int64_t mtMsSince(Instant start) {
  return toMs(Clock::shared().now() - start);
}

}  // namespace tavro
