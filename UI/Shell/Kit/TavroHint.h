#pragma once

#include <string>

#include "Platform/UI/Tree/View.h"

namespace tavro {

// A small explanatory text under a control. A change of its text inside an animation the caller
// started cross-fades; the hint starts none of its own.
struct TavroHint : ui::View<TavroHint> {
  std::string text;

  explicit TavroHint(std::string text) : text(std::move(text)) {}
  ui::Element body() const;
};

}  // namespace tavro
