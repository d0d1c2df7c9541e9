/*
 * Turns on multiple and exclusive touch as the view is constructed.
 */
#include "Platform/UI/TouchSurface.h"

namespace tavro::ui {

TouchSurfaceView::TouchSurfaceView() {
  multipleTouchEnabled = true;
  exclusiveTouch = true;
}

}  // namespace tavro::ui
