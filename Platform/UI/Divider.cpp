/*
 * Supplies the element behind a separator line: its measuring turns the stack's axis into a thin
 * upright or flat size, and its drawing fills whatever frame the node ends up with.
 */
#include "Platform/UI/Divider.h"

#include "Platform/UI/DrawContext.h"
#include "Platform/UI/Node.h"

namespace tavro::ui {

namespace {

class DividerElement final : public ElementImpl {
 public:
  static constexpr double THICKNESS = 0.5;
  Role role() const override { return Role::divider; }
  Size measure(Node& node, Proposal p) const override {
    // In a row the line stands upright; anywhere else it runs across.
    if (node.stackAxis == Axis::horizontal) return {THICKNESS, p.height.value_or(0)};
    // Without a proposed width the line is 0 points long, so its length comes from the proposal
    // alone.
    return {p.width.value_or(0), THICKNESS};
  }
  void draw(Node& node, DrawContext& ctx) const override {
    Rect r = node.frame();
    ctx.setSource(Color::separator());
    cairo_rectangle(ctx.cr, r.x, r.y, r.width, r.height);
    cairo_fill(ctx.cr);
  }
};

}  // namespace

Divider::Divider() : Element(std::make_shared<DividerElement>()) {}

}  // namespace tavro::ui
