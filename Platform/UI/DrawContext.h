#pragma once

#include <cairo.h>

#include "Platform/UI/Color.h"
#include "Platform/UI/Geometry.h"

namespace tavro::ui {

// What a node draws with: a Cairo context whose user space is points (the surface carries the
// scale factor), the appearance colours resolve against, and the visible area in points.
struct DrawContext {
  cairo_t* cr = nullptr;
  Appearance appearance = Appearance::light;
  Rect clip;

  void setSource(const Color& c) const {
    Rgba v = c.resolve(appearance);
    cairo_set_source_rgba(cr, v.r, v.g, v.b, v.a);
  }
};

}  // namespace tavro::ui
