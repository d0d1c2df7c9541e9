#pragma once

#include <functional>
#include <optional>

#include "Platform/UI/Tree/Binding.h"
#include "Platform/UI/Tree/Element.h"

namespace tavro::ui {

// A track with a thumb the finger drags between `minimum` and `maximum`. While the finger moves
// the bound value follows it (in whole steps when a step is given); `onEditingChanged` learns
// true when a drag begins and false once when it ends, so a caller commits once per drag. A
// value written by anyone else moves the thumb and calls nothing. The filled part takes the
// environment's tint; disabled, the slider takes no drags.
class Slider : public Element {
 public:
  explicit Slider(Binding<double> value, double minimum = 0, double maximum = 1,
                  std::optional<double> step = std::nullopt, std::function<void(bool editing)> onEditingChanged = {});
};

}  // namespace tavro::ui
