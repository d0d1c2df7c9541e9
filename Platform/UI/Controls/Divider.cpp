/*
 * Draws a thin filled rectangle whose direction follows the stack it is in. Measuring reads the
 * axis from the node and takes the offered length; drawing just fills the resulting frame.
 */
#include "Platform/UI/Controls/Divider.h"

#include "Platform/UI/Drawing/DrawContext.h"
#include "Platform/UI/Tree/Node.h"

namespace tavro::ui {

namespace {

class DividerElement final : public ElementImpl {
 public:
  static constexpr double THICKNESS = 0.5;
  explicit DividerElement(Color color) : color_(color) {}
  Role role() const override { return Role::divider; }
  // With no length offered the line is 0 long, so it never widens a stack that asks for its ideal
  // size.
  Size measure(Node& node, Proposal p) const override {
    // In a row the line stands upright; anywhere else it runs across.
    if (node.stackAxis == Axis::horizontal) return {THICKNESS, p.height.value_or(0)};
    return {p.width.value_or(0), THICKNESS};
  }
  void draw(Node& node, DrawContext& ctx) const override {
    Rect r = node.shownFrame();
    ctx.setSource(color_);
    cairo_rectangle(ctx.cr, r.x, r.y, r.width, r.height);
    cairo_fill(ctx.cr);
  }

 private:
  Color color_;
};

}  // namespace

Divider::Divider() : Divider(Color::separator()) {}
Divider::Divider(Color color) : Element(std::make_shared<DividerElement>(color)) {}

}  // namespace tavro::ui
