#pragma once

#include <cstdint>

namespace tavro {

// What the touch surface tells its owner, so the pad can light its button zone and name the
// gesture under way.
struct PadState {
  // Buttons held through the button zone: 1 is the left half, 2 the right half.
  std::int64_t pressed = 0;
  // Button 1 is held by a double-tap drag.
  bool dragging = false;
  // The first finger of the gesture has travelled beyond the tap slop.
  bool moved = false;
  friend bool operator==(const PadState&, const PadState&) = default;
};

}  // namespace tavro
