/*
 * Returns the button's own label, scaled, with the spring keyed to the pressed flag so that press
 * and release both animate.
 */
#include "UI/Shell/Kit/PressScale.h"

#include "Platform/UI/Animation/Animation.h"

namespace tavro {

ui::Element PressScale::makeBody(const ui::ButtonStyleConfiguration& configuration) const {
  return configuration.label.scaleEffect(configuration.isPressed ? PRESSED_SCALE : 1)
      .animation(ui::Animation::spring(0.2, 0), configuration.isPressed);
}

}  // namespace tavro
