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

}  // namespace tavro::ui
