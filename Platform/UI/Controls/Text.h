#pragma once

#include <string>

#include "Platform/UI/Tree/Element.h"

namespace tavro::ui {

// A run of text, shown as given (callers pass texts already looked up). Its look comes from the
// environment: font, foreground colour, line limit, minimum scale factor, tracking, line spacing,
// line alignment and selection, as the modifiers of the same names set them.
class Text : public Element {
 public:
  explicit Text(std::string content);
};

}  // namespace tavro::ui
