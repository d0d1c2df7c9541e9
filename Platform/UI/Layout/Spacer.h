#pragma once

#include <optional>

#include "Platform/UI/Tree/Element.h"

namespace tavro::ui {

// Takes the room left along its stack, at least `minLength` (8 when not given).
class Spacer : public Element {
 public:
  explicit Spacer(std::optional<double> minLength = std::nullopt);
};

}  // namespace tavro::ui
