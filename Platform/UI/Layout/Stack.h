#pragma once

#include <optional>

#include "Platform/UI/Layout/Alignment.h"
#include "Platform/UI/Tree/Element.h"

namespace tavro::ui {

// A column. Children are offered the width the column is offered and share its height, least
// flexible first; `spacing` goes between neighbours (8 when not given).
class VStack : public Element {
 public:
  explicit VStack(Elements children);
  VStack(HorizontalAlignment alignment, std::optional<double> spacing, Elements children);
  VStack(std::optional<double> spacing, Elements children);
};

// A row, laid out like a column across.
class HStack : public Element {
 public:
  explicit HStack(Elements children);
  HStack(VerticalAlignment alignment, std::optional<double> spacing, Elements children);
  HStack(std::optional<double> spacing, Elements children);
};

// Children over each other, later ones in front, each aligned in the stack's size (the largest
// child's).
class ZStack : public Element {
 public:
  explicit ZStack(Elements children);
  ZStack(Alignment alignment, Elements children);
};

}  // namespace tavro::ui
