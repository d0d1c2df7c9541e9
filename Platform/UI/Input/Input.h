#pragma once

#include <string>

namespace tavro::ui {

// A key as the window reports it. `key` is the key's name without spaces ("Return", "Escape",
// "Left", "PageDown", "A");
// `text` the characters it typed, if any.
struct KeyEvent {
  std::string key = {};
  std::string text = {};
  bool shift = false;
  bool control = false;
  bool alt = false;
};

// A turn of the mouse wheel, or a scroll on a laptop's touchpad, in notches (precise wheels give
// fractions), told as the way it moves the content: x > 0 to the right, y > 0 down (the wheel
// rolled away from the user shows what lies above).
struct WheelEvent {
  double x = 0;
  double y = 0;
};

// Points one notch of the wheel moves a scroll view.
inline constexpr double WHEEL_STEP = 40;

}  // namespace tavro::ui
