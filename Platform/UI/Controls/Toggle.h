#pragma once

#include <string>

#include "Platform/UI/Tree/Binding.h"
#include "Platform/UI/Tree/Element.h"

namespace tavro::ui {

// A switch with its label in front: a tap anywhere on it flips the bound flag. The switch takes
// the environment's tint when on (the platform's green without one) and slides between its two
// sides; disabled, it is dimmed and takes no taps.
class Toggle : public Element {
 public:
  Toggle(std::string label, Binding<bool> isOn);
  Toggle(Binding<bool> isOn, Element label);
};

}  // namespace tavro::ui
