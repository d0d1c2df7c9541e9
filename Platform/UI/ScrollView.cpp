/*
 * Shows content through a window of its own size, shifted by an offset kept in the node, so the
 * position outlives the immutable element. Layout measures the content with the scrolling axes
 * left open, stores both sizes and clamps the offset. Wheel and key scrolling change the offset
 * against those stored sizes and ask for another layout, which is what moves the content. Drawing
 * clips to the frame and lays the indicators on top for a moment after a move.
 */
#include "Platform/UI/ScrollView.h"

#include <algorithm>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/UI/DrawContext.h"
#include "Platform/UI/Input.h"
#include "Platform/UI/Layout.h"
#include "Platform/UI/Node.h"
#include "Platform/UI/ViewTree.h"

namespace tavro::ui {

namespace {

// The indicator shows for a moment after the content moved, as on a phone.
constexpr Duration INDICATOR_TIME = std::chrono::milliseconds(1500);

struct ScrollData final : NodeData {
  Point offset;
  Size content;
  Size viewport;
  std::optional<Instant> movedAt;
  Timer hide;
};

class ScrollElement final : public ElementImpl {
 public:
  ScrollElement(Element content, Axes axes, bool indicators)
      : content_(std::move(content)), axes_(axes), indicators_(indicators) {}

  Role role() const override { return Role::scroll; }
  void build(Node& node) const override { node.setChild(content_); }

  Size measure(Node& node, Proposal p) const override {
    // A scroll view takes the room it is offered; offered nothing, it is as large as its content.
    Size c;
    // The content is measured only when a side is left open: a vertical scroll view offered 300
    // wide and no height answers 300 by the content's height.
    bool needContent = !p.width || !p.height;
    if (needContent) c = measureContent(node, inner(p));
    return {p.width ? *p.width : c.width, p.height ? *p.height : c.height};
  }

  void place(Node& node, Rect frame, Proposal p) const override {
    (void)p;
    auto& d = node.data<ScrollData>();
    // Measuring and placing share this proposal, so the content is placed under the same terms its
    // size was computed for.
    Proposal q = inner(Proposal::of(frame.size()));
    Size c = measureContent(node, q);
    d.content = c;
    d.viewport = frame.size();
    // The content may have shrunk or the viewport grown since the last scroll: offset 500 with
    // content 800 and viewport 400 falls back to 400.
    clamp(d);
    // Content narrower than the viewport across the scrolling axis sits in the middle.
    double x = frame.x - d.offset.x;
    double y = frame.y - d.offset.y;
    if (!has(axes_, Axes::horizontal) && c.width < frame.width) x += (frame.width - c.width) / 2;
    if (!has(axes_, Axes::vertical) && c.height < frame.height) y += (frame.height - c.height) / 2;
    placeContent(node, {x, y, c.width, c.height}, q);
  }

  std::optional<double> firstBaseline(Node&, Proposal) const override { return std::nullopt; }

  void draw(Node& node, DrawContext& ctx) const override {
    Rect f = node.frame();
    cairo_save(ctx.cr);
    cairo_rectangle(ctx.cr, f.x, f.y, f.width, f.height);
    cairo_clip(ctx.cr);
    DrawContext inner = ctx;
    // The cairo clip cuts the pixels, while the narrowed copy tells the children which area is
    // left. The caller's context keeps its own clip.
    inner.clip = ctx.clip.intersected(f);
    ElementImpl::draw(node, inner);
    if (indicators_) drawIndicator(node, ctx);
    cairo_restore(ctx.cr);
  }

  Node* hitTest(Node& node, Point p) const override {
    // Content scrolled out of the frame is invisible and must not take touches, though its nodes
    // still have frames out there.
    if (!node.frame().contains(p)) return nullptr;
    return ElementImpl::hitTest(node, p);
  }

  Rect paintBounds(Node& node, Rect) const override { return node.frame(); }

  // Arrow and page keys move the scroll view that holds the view tapped last.
  bool keyPressed(Node& node, const KeyEvent& e) const override {
    auto& d = node.data<ScrollData>();
    const double line = 40;
    // A page keeps one line of overlap, so a viewport of 600 moves by 560; a tiny viewport still
    // moves by a full line.
    const double page = std::max(line, (has(axes_, Axes::vertical) ? d.viewport.height : d.viewport.width) - line);
    const bool vertical = has(axes_, Axes::vertical);
    double delta = 0;
    if (e.key == "Down" || e.key == "Right") delta = line;
    if (e.key == "Up" || e.key == "Left") delta = -line;
    if (e.key == "PageDown") delta = page;
    if (e.key == "PageUp") delta = -page;
    // Far past either end on purpose: the clamp in scrolled() turns it into the exact start or
    // end.
    if (e.key == "Home") delta = -1e12;
    if (e.key == "End") delta = 1e12;
    if (delta == 0) return false;
    // With both axes enabled the keys drive the vertical one, so Left and Right are refused and
    // passed on. Page keys, Home and End follow whichever axis is driven.
    bool alongKey = e.key == "Down" || e.key == "Up"      ? vertical
                    : e.key == "Left" || e.key == "Right" ? !vertical
                                                          : true;
    if (!alongKey) return false;
    return vertical ? scrolled(node, 0, delta) : scrolled(node, delta, 0);
  }

  bool scrolled(Node& node, double dx, double dy) const override {
    auto& d = node.data<ScrollData>();
    Point before = d.offset;
    if (has(axes_, Axes::horizontal)) d.offset.x += dx;
    if (has(axes_, Axes::vertical)) d.offset.y += dy;
    clamp(d);
    // Already at the end: reporting false lets an enclosing view have the scroll.
    if (d.offset == before) return false;
    node.tree().setNeedsLayout();
    if (indicators_) {
      d.movedAt = Clock::shared().now();
      ViewTree* tree = &node.tree();
      std::weak_ptr<bool> token = node.liveToken();
      // The indicator disappears only when something paints again, so a redraw is requested once
      // its time is up. The token is checked before the tree pointer is used, since the node may
      // be gone by then.
      d.hide = DispatchQueue::main().timer(INDICATOR_TIME, [tree, token] {
        if (!token.expired()) tree->setNeedsDisplay();
      });
    }
    return true;
  }

 private:
  Proposal inner(Proposal p) const {
    return {has(axes_, Axes::horizontal) ? std::nullopt : p.width,
            has(axes_, Axes::vertical) ? std::nullopt : p.height};
  }
  static void drawIndicator(Node& node, DrawContext& ctx) {
    auto& d = node.data<ScrollData>();
    if (!d.movedAt || Clock::shared().now() - *d.movedAt >= INDICATOR_TIME) return;
    Rect f = node.frame();
    ctx.setSource(Color::dynamic(0x000000, 0xFFFFFF).opacity(0.35));
    if (d.content.height > d.viewport.height && d.content.height > 0) {
      // Viewport 400 over content 1600 gives a bar of 100; offset 600 of the possible 1200 puts it
      // halfway down the free 300, at 150. The divisor is at least 1, for content that is larger
      // by only a fraction.
      double len = std::max(24.0, f.height * d.viewport.height / d.content.height);
      double y = f.y + (f.height - len) * d.offset.y / std::max(1.0, d.content.height - d.viewport.height);
      cairo_new_path(ctx.cr);
      cairo_rectangle(ctx.cr, f.maxX() - 5, y, 3, len);
      cairo_fill(ctx.cr);
    }
    if (d.content.width > d.viewport.width && d.content.width > 0) {
      double len = std::max(24.0, f.width * d.viewport.width / d.content.width);
      double x = f.x + (f.width - len) * d.offset.x / std::max(1.0, d.content.width - d.viewport.width);
      cairo_new_path(ctx.cr);
      cairo_rectangle(ctx.cr, x, f.maxY() - 5, len, 3);
      cairo_fill(ctx.cr);
    }
  }
  static void clamp(ScrollData& d) {
    // The inner max keeps the upper bound from going negative, which std::clamp does not allow;
    // content smaller than the viewport is thereby pinned at 0.
    d.offset.x = std::clamp(d.offset.x, 0.0, std::max(0.0, d.content.width - d.viewport.width));
    d.offset.y = std::clamp(d.offset.y, 0.0, std::max(0.0, d.content.height - d.viewport.height));
  }

  Element content_;
  Axes axes_;
  bool indicators_;
};

}  // namespace

ScrollView::ScrollView(Element content, Axes axes, bool showsIndicators)
    : Element(std::make_shared<ScrollElement>(std::move(content), axes, showsIndicators)) {}

Point scrollOffset(const Node& node) {
  // The role is checked before the data is read as ScrollData; other nodes, and those without data
  // yet, answer a zero offset.
  if (node.impl().role() != Role::scroll || !node.hasData()) return {};
  return const_cast<Node&>(node).data<ScrollData>().offset;
}

}  // namespace tavro::ui
