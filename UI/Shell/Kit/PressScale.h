#pragma once

#include "Platform/UI/Controls/Button.h"

namespace tavro {

// The button style of every card, tile and row that is a button: the label shrinks to 0.96 while
// pressed and springs back, with no other pressed feedback.
class PressScale final : public ui::ButtonStyle {
 public:
  static constexpr double PRESSED_SCALE = 0.96;
  ui::Element makeBody(const ui::ButtonStyleConfiguration& configuration) const override;
};

}  // namespace tavro
