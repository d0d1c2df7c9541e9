#pragma once

#include "Platform/UI/Drawing/Color.h"
#include "Platform/UI/Tree/Element.h"

namespace tavro::ui {

// A hairline across the stack it stands in, in the platform's separator colour.
class Divider : public Element {
 public:
  Divider();
  // A hairline of the given colour.
  explicit Divider(Color color);
};

}  // namespace tavro::ui
