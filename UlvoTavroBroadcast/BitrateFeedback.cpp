/*
 * Judges one window at a time and keeps only the run of clean windows between calls, so each
 * window must be passed once, in order.
 */
#include "UlvoTavroBroadcast/BitrateFeedback.h"

#include <algorithm>

namespace tavro {

std::optional<int> BitrateFeedback::window(long frames, double meanMs, double longestMs, int cur, int ceiling) {
  if (frames <= 0) return std::nullopt;
  if (meanMs > CONGESTED_MEAN_MS || longestMs > CONGESTED_LONGEST_MS) {
    clean_ = 0;
    // The floor wins near the bottom: 3000 * 0.75 = 2250 becomes 2500.
    int next = std::max(FLOOR_KBPS, static_cast<int>(cur * STEP_DOWN));
    if (next != cur) return next;
    return std::nullopt;
  }
  if (meanMs < CLEAN_MEAN_MS && longestMs < CLEAN_LONGEST_MS) {
    ++clean_;
    if (clean_ >= CLEAN_WINDOWS && cur < ceiling) {
      clean_ = 0;
      return std::min(ceiling, static_cast<int>(cur * STEP_UP));
    }
    return std::nullopt;
  }
  clean_ = 0;
  return std::nullopt;
}

}  // namespace tavro
