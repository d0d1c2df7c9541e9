/*
 * Switches on multi-touch and exclusive touch when the surface is created.
 */
#include "Platform/UI/Input/TouchSurface.h"

namespace tavro::ui {

TouchSurfaceView::TouchSurfaceView() {
  multipleTouchEnabled = true;
  exclusiveTouch = true;
}

}  // namespace tavro::ui
