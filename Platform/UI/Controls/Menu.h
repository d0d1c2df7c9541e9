#pragma once

#include "Platform/UI/Tree/Element.h"

namespace tavro::ui {

// A button with a face of its own that opens a pop-up menu of `items` beside itself. Items are
// Buttons (a `Label` gives a row its symbol, "checkmark" for the option chosen); choosing one
// closes the menu and runs it; a tap outside closes it.
class Menu : public Element {
 public:
  Menu(Elements items, Element label);
};

}  // namespace tavro::ui
