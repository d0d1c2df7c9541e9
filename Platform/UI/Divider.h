#pragma once

#include "Platform/UI/Element.h"

namespace tavro::ui {

// A hairline across the stack it stands in, in the platform's separator colour.
class Divider : public Element {
 public:
  Divider();
};

}  // namespace tavro::ui
