#pragma once

#include <optional>

namespace tavro {

// The link feedback's rule over one statistics window: how long the writes of the window's
// access units blocked decides whether the bitrate steps down (congested), counts towards a step
// up (clean) or neither. It needs no probing traffic and nothing from the glasses.
class BitrateFeedback final {
 public:
  static constexpr double CONGESTED_MEAN_MS = 3.0;
  static constexpr double CONGESTED_LONGEST_MS = 120.0;
  static constexpr double CLEAN_MEAN_MS = 1.5;
  static constexpr double CLEAN_LONGEST_MS = 20.0;
  static constexpr double STEP_DOWN = 0.75;
  static constexpr double STEP_UP = 1.15;
  static constexpr int FLOOR_KBPS = 2500;
  static constexpr int CLEAN_WINDOWS = 3;

  // The bitrate to ask of the encoder after a window, or none to leave it. A window without
  // access units changes nothing.
  std::optional<int> window(long frames, double meanMs, double longestMs, int currentKbps, int ceilingKbps);

  int cleanWindows() const { return clean_; }

 private:
  int clean_ = 0;
};

}  // namespace tavro
