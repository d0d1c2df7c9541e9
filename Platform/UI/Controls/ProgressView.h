#pragma once

#include "Platform/UI/Tree/Element.h"

namespace tavro::ui {

// Progress: without a value the platform's spinning indicator, with one a bar filled to
// value / total. Both take the environment's tint (the spinner is grey without one).
class ProgressView : public Element {
 public:
  ProgressView();
  explicit ProgressView(double value, double total = 1);
};

}  // namespace tavro::ui
