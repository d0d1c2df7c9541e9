#include "Platform/UI/Drawing/Shape.h"

#include <algorithm>
#include <cmath>

#include "Platform/UI/Drawing/DrawContext.h"
#include "Platform/UI/Tree/Node.h"

namespace tavro::ui {

namespace {

// A continuous corner reaches this many radii along each edge, where a circular one reaches one.
constexpr double CONTINUOUS_REACH = 1.528;

void circularRoundedRect(cairo_t* cr, Rect r, double radius) {
  radius = std::min(radius, std::min(r.width, r.height) / 2);
  cairo_new_sub_path(cr);
  cairo_arc(cr, r.maxX() - radius, r.y + radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, r.maxX() - radius, r.maxY() - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, r.x + radius, r.maxY() - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, r.x + radius, r.y + radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// One continuous corner: two cubic curves through the point a circular corner passes at 45°,
// entering and leaving tangent to the edges. (cx, cy) is the corner, (ux, uy) the unit vector
// along the edge the path arrives on (pointing to the corner), (vx, vy) along the edge it leaves.
void continuousCorner(cairo_t* cr, double cx, double cy, double ux, double uy, double vx, double vy, double r) {
  const double k = CONTINUOUS_REACH;
  const double m = 1 - std::sqrt(0.5);  // the 45° point of a circular corner, in radii
  const double a = 0.63;
  const double b = 0.22;
  auto pt = [&](double along, double away) {
    // `along` back from the corner on the arriving edge, `away` out along the leaving edge.
    return std::pair<double, double>{cx - ux * along * r + vx * away * r, cy - uy * along * r + vy * away * r};
  };
  auto [c1x, c1y] = pt(k - a, 0);
  auto [c2x, c2y] = pt(m + b, m - b);
  auto [mx, my] = pt(m, m);
  auto [d1x, d1y] = pt(m - b, m + b);
  auto [d2x, d2y] = pt(0, k - a);
  auto [ex, ey] = pt(0, k);
  cairo_curve_to(cr, c1x, c1y, c2x, c2y, mx, my);
  cairo_curve_to(cr, d1x, d1y, d2x, d2y, ex, ey);
}

void continuousRoundedRect(cairo_t* cr, Rect r, double radius) {
  double limit = std::min(r.width, r.height) / 2;
  if (radius * CONTINUOUS_REACH > limit) {
    circularRoundedRect(cr, r, radius);
    return;
  }
  const double reach = radius * CONTINUOUS_REACH;
  cairo_new_sub_path(cr);
  cairo_move_to(cr, r.x + reach, r.y);
  cairo_line_to(cr, r.maxX() - reach, r.y);
  continuousCorner(cr, r.maxX(), r.y, 1, 0, 0, 1, radius);
  cairo_line_to(cr, r.maxX(), r.maxY() - reach);
  continuousCorner(cr, r.maxX(), r.maxY(), 0, 1, -1, 0, radius);
  cairo_line_to(cr, r.x + reach, r.maxY());
  continuousCorner(cr, r.x, r.maxY(), -1, 0, 0, -1, radius);
  cairo_line_to(cr, r.x, r.y + reach);
  continuousCorner(cr, r.x, r.y, 0, -1, 1, 0, radius);
  cairo_close_path(cr);
}

enum class Paint { foreground, fill, stroke, strokeBorder };

// A colour as drawn: it travels to a new value under an animation.
struct PaintData final : NodeData {
  bool ready = false;
  Animated<Color> color;
};

Color shown(DrawContext& ctx, PaintData& d) {
  if (d.color.isRunning(ctx.now)) ctx.keepAnimating();
  return d.color.at(ctx.now);
}

class ShapeElement final : public ElementImpl {
 public:
  ShapeElement(Shape shape, Paint paint, Color color, double width)
      : shape_(shape), paint_(paint), color_(color), width_(width) {}

  Role role() const override { return Role::shape; }

  void build(Node& node) const override {
    auto& d = node.data<PaintData>();
    animateTo(node, d.color, d.ready, paint_ == Paint::foreground ? node.env().foregroundOrPrimary() : color_);
  }

  Size measure(Node&, Proposal p) const override {
    // A shape takes what it is offered; asked for its ideal size it is a small square.
    return {p.width.value_or(10), p.height.value_or(10)};
  }

  void draw(Node& node, DrawContext& ctx) const override {
    Rect r = node.shownFrame();
    if (paint_ == Paint::strokeBorder) r = r.insetBy(width_ / 2, width_ / 2);
    cairo_new_path(ctx.cr);
    shape_.addPath(ctx.cr, r);
    ctx.setSource(shown(ctx, node.data<PaintData>()));
    if (paint_ == Paint::stroke || paint_ == Paint::strokeBorder) {
      cairo_set_line_width(ctx.cr, width_);
      cairo_stroke(ctx.cr);
    } else {
      cairo_fill(ctx.cr);
    }
  }

  Rect paintBounds(Node&, Rect all) const override {
    return paint_ == Paint::stroke ? all.insetBy(-width_ / 2, -width_ / 2) : all;
  }

 private:
  Shape shape_;
  Paint paint_;
  Color color_;
  double width_;
};

// A colour as a view: fills its frame.
class ColorElement final : public ElementImpl {
 public:
  explicit ColorElement(Color c) : color_(c) {}
  Role role() const override { return Role::color; }
  void build(Node& node) const override {
    auto& d = node.data<PaintData>();
    animateTo(node, d.color, d.ready, color_);
  }
  Size measure(Node&, Proposal p) const override { return {p.width.value_or(10), p.height.value_or(10)}; }
  void draw(Node& node, DrawContext& ctx) const override {
    Color c = shown(ctx, node.data<PaintData>());
    if (c.resolve(ctx.appearance).a <= 0) return;
    Rect r = node.shownFrame();
    ctx.setSource(c);
    cairo_rectangle(ctx.cr, r.x, r.y, r.width, r.height);
    cairo_fill(ctx.cr);
  }

 private:
  Color color_;
};

}  // namespace

void Shape::addPath(cairo_t* cr, Rect r) const {
  if (r.width <= 0 || r.height <= 0) return;
  switch (kind_) {
    case Kind::rectangle: cairo_rectangle(cr, r.x, r.y, r.width, r.height); break;
    case Kind::roundedRectangle:
      if (style_ == CornerStyle::continuous) {
        continuousRoundedRect(cr, r, radius_);
      } else {
        circularRoundedRect(cr, r, radius_);
      }
      break;
    case Kind::capsule: circularRoundedRect(cr, r, std::min(r.width, r.height) / 2); break;
    case Kind::circle:
      cairo_new_sub_path(cr);
      cairo_arc(cr, r.midX(), r.midY(), std::min(r.width, r.height) / 2, 0, 2 * M_PI);
      cairo_close_path(cr);
      break;
  }
}

Element Shape::fill(Color color) const {
  return Element(std::make_shared<ShapeElement>(*this, Paint::fill, color, 0));
}

Element Shape::stroke(Color color, double width) const {
  return Element(std::make_shared<ShapeElement>(*this, Paint::stroke, color, width));
}

Element Shape::strokeBorder(Color color, double width) const {
  return Element(std::make_shared<ShapeElement>(*this, Paint::strokeBorder, color, width));
}

Element Shape::toElement() const {
  return Element(std::make_shared<ShapeElement>(*this, Paint::foreground, Color(), 0));
}

Element::Element(Color color) : impl_(std::make_shared<ColorElement>(color)) {}

}  // namespace tavro::ui
