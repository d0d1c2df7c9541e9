#pragma once

#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "Platform/Dispatch/Clock.h"
#include "Platform/UI/Drawing/Color.h"
#include "Platform/UI/Layout/Geometry.h"

namespace tavro::ui {

// What a node draws with: a Cairo context whose user space is points (the surface carries the
// scale factor), the appearance colours resolve against, the visible area in points, and the
// instant the frame shows (animated values are read at it; far in the future while animations
// are settled). A view that is still on its way somewhere says so with `keepAnimating`, and the
// window draws another frame.
struct DrawContext {
  cairo_t* cr = nullptr;
  Appearance appearance = Appearance::light;
  Rect clip;
  Instant now{};
  bool* animating = nullptr;

  void setSource(const Color& c) const {
    Rgba v = c.resolve(appearance);
    cairo_set_source_rgba(cr, v.r, v.g, v.b, v.a);
  }
  void keepAnimating() const {
    if (animating) *animating = true;
  }
};

// Draws what `paint` draws at `alpha`, as one layer: only `area` (in points) is composited, with
// `combine` (what `paint` draws inside the layer is drawn over as usual).
template <class F>
void paintWithAlpha(const DrawContext& ctx, Rect area, double alpha, F&& paint,
                    cairo_operator_t combine = CAIRO_OPERATOR_OVER) {
  if (alpha <= 0) return;
  if (alpha >= 1 && combine == CAIRO_OPERATOR_OVER) {
    paint();
    return;
  }
  cairo_save(ctx.cr);
  cairo_rectangle(ctx.cr, std::floor(area.x) - 1, std::floor(area.y) - 1, std::ceil(area.width) + 2,
                  std::ceil(area.height) + 2);
  cairo_clip(ctx.cr);
  cairo_push_group(ctx.cr);
  cairo_set_operator(ctx.cr, CAIRO_OPERATOR_OVER);
  paint();
  cairo_pop_group_to_source(ctx.cr);
  cairo_set_operator(ctx.cr, combine);
  cairo_paint_with_alpha(ctx.cr, std::min(alpha, 1.0));
  cairo_restore(ctx.cr);
}

}  // namespace tavro::ui
