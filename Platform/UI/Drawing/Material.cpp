/*
 * Paints a frosted backdrop behind a view: what has been drawn so far inside a shape is blurred,
 * then tinted for the current appearance. The background modifier wraps the material and shape in
 * a MaterialFill element. When that draws, it clips to the shape, blurBehind copies the target
 * into a quarter-size surface, boxBlur softens the copy, and the result is stretched back into
 * place before the tint goes over it. It works from pixels already on the target, so the content
 * behind must be drawn first.
 */
#include "Platform/UI/Drawing/Material.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "Platform/UI/Drawing/DrawContext.h"
#include "Platform/UI/Drawing/Shape.h"
#include "Platform/UI/Layout/Modifiers.h"
#include "Platform/UI/Tree/Node.h"

namespace tavro::ui {

namespace {

// How strongly each material softens and tints what lies behind it.
struct Look {
  double radius;  // blur, in points
  Rgba light;
  Rgba dark;
};

Look lookOf(Material m) {
  switch (m) {
    case Material::ultraThin: return {8, {1, 1, 1, 0.30}, {0.10, 0.10, 0.10, 0.40}};
    case Material::thin: return {10, {1, 1, 1, 0.45}, {0.12, 0.12, 0.12, 0.55}};
    case Material::regular: return {12, {0.97, 0.97, 0.97, 0.62}, {0.14, 0.14, 0.14, 0.70}};
    case Material::thick: return {14, {0.96, 0.96, 0.96, 0.78}, {0.12, 0.12, 0.12, 0.82}};
  }
  // Reached by a value outside the four enumerators, so that one gets a middling look too.
  return {10, {1, 1, 1, 0.5}, {0.1, 0.1, 0.1, 0.5}};
}

// Three passes of a box blur approach a gaussian; done on a copy scaled down by 4, where it
// costs little.
void boxBlur(std::vector<std::uint32_t>& px, int w, int h, int r) {
  if (r <= 0 || w <= 0 || h <= 0) return;
  std::vector<std::uint32_t> tmp(px.size());
  // Keeps a running sum along each line, so the cost per pixel does not grow with r. src and dst
  // must be different buffers: pixels still to be read would otherwise be overwritten.
  auto pass = [&](const std::vector<std::uint32_t>& src, std::vector<std::uint32_t>& dst, bool horizontal) {
    const int len = horizontal ? w : h;
    const int lines = horizontal ? h : w;
    for (int line = 0; line < lines; ++line) {
      auto at = [&](int i) -> std::uint32_t {
        // Past either end the edge pixel repeats, so the window stays 2r + 1 wide and the borders
        // do not darken.
        i = std::clamp(i, 0, len - 1);
        return horizontal ? src[std::size_t(line) * std::size_t(w) + std::size_t(i)]
                          : src[std::size_t(i) * std::size_t(w) + std::size_t(line)];
      };
      double sum[4] = {0, 0, 0, 0};
      for (int i = -r; i <= r; ++i) {
        std::uint32_t v = at(i);
        for (int c = 0; c < 4; ++c) sum[c] += double((v >> (8 * c)) & 0xFF);
      }
      const double n = 2.0 * r + 1;
      for (int i = 0; i < len; ++i) {
        std::uint32_t out = 0;
        for (int c = 0; c < 4; ++c) out |= std::uint32_t(std::lround(sum[c] / n)) << (8 * c);
        std::size_t idx = horizontal ? std::size_t(line) * std::size_t(w) + std::size_t(i)
                                     : std::size_t(i) * std::size_t(w) + std::size_t(line);
        dst[idx] = out;
        // Slides the window by one pixel: with r = 1, going from i = 0 to 1 adds pixel 2 and drops
        // pixel -1, which clamps to 0.
        std::uint32_t add = at(i + r + 1), drop = at(i - r);
        for (int c = 0; c < 4; ++c) sum[c] += double((add >> (8 * c)) & 0xFF) - double((drop >> (8 * c)) & 0xFF);
      }
    }
  };
  for (int k = 0; k < 3; ++k) {
    pass(px, tmp, true);
    pass(tmp, px, false);
  }
}

class MaterialFill final : public ElementImpl {
 public:
  MaterialFill(Material m, Shape shape) : material_(m), shape_(shape) {}
  Size measure(Node&, Proposal p) const override { return {p.width.value_or(0), p.height.value_or(0)}; }
  void draw(Node& node, DrawContext& ctx) const override {
    Rect r = node.shownFrame();
    if (r.width <= 0 || r.height <= 0) return;
    Look look = lookOf(material_);
    cairo_save(ctx.cr);
    cairo_new_path(ctx.cr);
    shape_.addPath(ctx.cr, r);
    cairo_clip(ctx.cr);
    // The blur goes down before the tint, which it would otherwise cover; the clip holds both to
    // the shape.
    blurBehind(ctx, r, look.radius);
    Rgba tint = ctx.appearance == Appearance::dark ? look.dark : look.light;
    cairo_set_source_rgba(ctx.cr, tint.r, tint.g, tint.b, tint.a);
    cairo_paint(ctx.cr);
    cairo_restore(ctx.cr);
  }

 private:
  // What was drawn behind `r` so far, blurred, painted back in place.
  static void blurBehind(DrawContext& ctx, Rect r, double radius) {
    cairo_surface_t* target = cairo_get_group_target(ctx.cr);
    // On a target that is not an image surface the blur is skipped, and draw lays down the tint
    // alone.
    if (cairo_surface_get_type(target) != CAIRO_SURFACE_TYPE_IMAGE) return;
    constexpr double DOWN = 4;
    // The rectangle in the surface's pixels, and a margin the blur reads from.
    double x0 = r.x - radius, y0 = r.y - radius, x1 = r.maxX() + radius, y1 = r.maxY() + radius;
    cairo_user_to_device(ctx.cr, &x0, &y0);
    cairo_user_to_device(ctx.cr, &x1, &y1);
    // At two pixels per point, a 200 × 100 rectangle with radius 12 spans 448 × 248 with its
    // margins, so the copy is 112 × 62. At least one pixel is kept each way.
    int w = std::max(1, int(std::ceil(std::abs(x1 - x0) / DOWN)));
    int h = std::max(1, int(std::ceil(std::abs(y1 - y0) / DOWN)));
    cairo_surface_t* small = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(small);
    cairo_scale(cr, 1 / DOWN, 1 / DOWN);
    cairo_set_source_surface(cr, target, -std::min(x0, x1), -std::min(y0, y1));
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(small);
    int stride = cairo_image_surface_get_stride(small);
    unsigned char* data = cairo_image_surface_get_data(small);
    std::vector<std::uint32_t> px(std::size_t(w) * std::size_t(h));
    // Copied row by row because the surface's stride may be wider than w pixels, while px is
    // packed tight.
    for (int y = 0; y < h; ++y) std::copy_n(reinterpret_cast<std::uint32_t*>(data + y * stride), w, px.data() + y * w);
    double scale = std::abs(x1 - x0) / std::max(1e-6, r.width + 2 * radius);  // pixels per point
    // The box radius in pixels of the small copy: 12 points at 2 pixels per point give 12 * 2 / 4
    // / 2 = 3, a window of 7. Below 1 boxBlur would do nothing.
    boxBlur(px, w, h, std::max(1, int(std::lround(radius * scale / DOWN / 2))));
    for (int y = 0; y < h; ++y) std::copy_n(px.data() + y * w, w, reinterpret_cast<std::uint32_t*>(data + y * stride));
    cairo_surface_mark_dirty(small);
    cairo_save(ctx.cr);
    // The copy includes the margin, so it is stretched over the widened rectangle; the clip set in
    // draw cuts the margin off again.
    cairo_translate(ctx.cr, r.x - radius, r.y - radius);
    cairo_scale(ctx.cr, (r.width + 2 * radius) / w, (r.height + 2 * radius) / h);
    cairo_set_source_surface(ctx.cr, small, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(ctx.cr), CAIRO_FILTER_GOOD);
    cairo_paint(ctx.cr);
    cairo_restore(ctx.cr);
    cairo_surface_destroy(small);
  }

  Material material_;
  Shape shape_;
};

}  // namespace

namespace modifier {

Element background(const Element& e, Material m, const Shape& shape) {
  return background(e, Element(std::make_shared<MaterialFill>(m, shape)), Alignment::center);
}

}  // namespace modifier

}  // namespace tavro::ui
