#pragma once

#include <string>

#include "Platform/UI/Drawing/Color.h"
#include "Platform/UI/Tree/View.h"

namespace tavro {

// One figure of the glasses card with its caption; the figure rolls its digits when it changes
// under an animation.
struct Stat : ui::View<Stat> {
  std::string value;
  std::string label;
  ui::Color color;

  Stat(std::string value, std::string label, ui::Color color)
      : value(std::move(value)), label(std::move(label)), color(color) {}
  ui::Element body() const;
};

}  // namespace tavro
