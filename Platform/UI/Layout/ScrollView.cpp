#include "Platform/UI/Layout/ScrollView.h"

#include <algorithm>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/UI/Drawing/DrawContext.h"
#include "Platform/UI/Input/Input.h"
#include "Platform/UI/Layout/Layout.h"
#include "Platform/UI/Navigation/Presentation.h"
#include "Platform/UI/Tree/Node.h"
#include "Platform/UI/Tree/ViewTree.h"

namespace tavro::ui {

namespace {

// The indicator shows for a moment after the content moved, as on a phone.
constexpr Duration INDICATOR_TIME = std::chrono::milliseconds(1500);

// A flick keeps the content moving for about this long after the finger lifts; past an end the
// content springs back.
constexpr double MOMENTUM_TIME = 1.2;
constexpr double MOMENTUM_REACH = 0.35;  // of a second's travel at the speed of the flick
// A drag this long along the scroll view's axis makes it a scroll.
constexpr double SCROLL_SLOP = 10;

struct ScrollData final : NodeData {
  // Where layout puts the content; while it glides or springs back, drawing shows it on its way
  // there (`shown`).
  Point offset;
  Animated<Point> shown;
  Size content;
  Size viewport;
  std::optional<Instant> movedAt;
  Timer hide;
  bool dragging = false;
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
    bool needContent = !p.width || !p.height;
    if (needContent) c = measureContent(node, inner(p));
    return {p.width ? *p.width : c.width, p.height ? *p.height : c.height};
  }

  void place(Node& node, Rect frame, Proposal p) const override {
    (void)p;
    auto& d = node.data<ScrollData>();
    Proposal q = inner(Proposal::of(frame.size()));
    Size c = measureContent(node, q);
    d.content = c;
    d.viewport = frame.size();
    if (!d.dragging) clamp(d);
    // Content narrower than the viewport across the scrolling axis sits in the middle.
    double x = frame.x - d.offset.x;
    double y = frame.y - d.offset.y;
    if (!has(axes_, Axes::horizontal) && c.width < frame.width) x += (frame.width - c.width) / 2;
    if (!has(axes_, Axes::vertical) && c.height < frame.height) y += (frame.height - c.height) / 2;
    placeContent(node, {x, y, c.width, c.height}, q);
  }

  std::optional<double> firstBaseline(Node&, Proposal) const override { return std::nullopt; }

  void draw(Node& node, DrawContext& ctx) const override {
    auto& d = node.data<ScrollData>();
    Rect f = node.shownFrame();
    cairo_save(ctx.cr);
    cairo_rectangle(ctx.cr, f.x, f.y, f.width, f.height);
    cairo_clip(ctx.cr);
    DrawContext inner = ctx;
    inner.clip = ctx.clip.intersected(f);
    Point delta;
    if (d.shown.isRunning(ctx.now)) {
      ctx.keepAnimating();
      Point now = d.shown.at(ctx.now);
      delta = {d.offset.x - now.x, d.offset.y - now.y};
      cairo_translate(ctx.cr, delta.x, delta.y);
      inner.clip = inner.clip.offsetBy(-delta.x, -delta.y);
    }
    ElementImpl::draw(node, inner);
    cairo_translate(ctx.cr, -delta.x, -delta.y);
    if (indicators_) drawIndicator(node, ctx);
    cairo_restore(ctx.cr);
  }

  // The whole viewport takes touches: a drag anywhere on it scrolls.
  Node* hitTest(Node& node, Point p) const override {
    if (!node.frame().contains(p)) return nullptr;
    if (Node* inner = ElementImpl::hitTest(node, p)) return inner;
    return &node;
  }

  std::unique_ptr<TouchTracker> track(Node& node, const TouchInfo& landing) const override;

  // Moves the content to `offset` (clamped unless `rubber`), as the finger or the wheel asks.
  void moveTo(Node& node, Point offset, bool rubber) const {
    auto& d = node.data<ScrollData>();
    Point before = d.offset;
    if (has(axes_, Axes::horizontal)) d.offset.x = offset.x;
    if (has(axes_, Axes::vertical)) d.offset.y = offset.y;
    if (!rubber) clamp(d);
    d.shown = Animated<Point>(d.offset);
    if (d.offset == before) return;
    node.tree().setNeedsLayout();
    showIndicator(node);
  }

  // The finger lifted: glide on with the flick's speed, and spring back inside the ends.
  void release(Node& node, Point velocity) const {
    auto& d = node.data<ScrollData>();
    Instant now = node.tree().presentationTime();
    Point from = d.offset;
    Point target = {from.x - (has(axes_, Axes::horizontal) ? velocity.x * MOMENTUM_REACH : 0),
                    from.y - (has(axes_, Axes::vertical) ? velocity.y * MOMENTUM_REACH : 0)};
    bool outside = from.x < 0 || from.y < 0 || from.x > maxX(d) || from.y > maxY(d);
    d.offset = target;
    clamp(d);
    if (d.offset == from) return;
    d.shown = Animated<Point>(from);
    bool fast = std::abs(velocity.x) + std::abs(velocity.y) > 50;
    d.shown.set(d.offset, outside && !fast ? Animation::spring(0.4) : Animation::decay(MOMENTUM_TIME), now);
    node.tree().setNeedsLayout();
    showIndicator(node);
  }

  // A touch stops a glide where it stands.
  void stop(Node& node) const {
    auto& d = node.data<ScrollData>();
    Instant now = node.tree().presentationTime();
    if (!d.shown.isRunning(now)) return;
    d.offset = d.shown.at(now);
    d.shown = Animated<Point>(d.offset);
    node.tree().setNeedsLayout();
  }

  bool canScroll(const Node& node, Point translation) const {
    auto* d = node.existingData<ScrollData>();
    if (!d) return false;
    bool larger = d->content.height > d->viewport.height + 0.5 || d->content.width > d->viewport.width + 0.5;
    if (node.env().scrollBouncesOnlyWhenLarger && !larger) return false;
    bool vertical = has(axes_, Axes::vertical) && !has(axes_, Axes::horizontal);
    bool horizontal = has(axes_, Axes::horizontal) && !has(axes_, Axes::vertical);
    double ax = std::abs(translation.x), ay = std::abs(translation.y);
    if (vertical && (ay < SCROLL_SLOP || ay < ax)) return false;
    if (horizontal && (ax < SCROLL_SLOP || ax < ay)) return false;
    if (!vertical && !horizontal && std::hypot(ax, ay) < SCROLL_SLOP) return false;
    // In a sheet, pulling down at the top moves the sheet, not the content.
    if (node.env().presentation && vertical && translation.y > 0 && d->offset.y <= 0) {
      if (isSheet(node)) return false;
    }
    return true;
  }

  static double maxX(const ScrollData& d) { return std::max(0.0, d.content.width - d.viewport.width); }
  static double maxY(const ScrollData& d) { return std::max(0.0, d.content.height - d.viewport.height); }
  static bool isSheet(const Node& node);

  Rect paintBounds(Node& node, Rect) const override { return node.frame(); }

  // Arrow and page keys move the scroll view that holds the view tapped last.
  bool keyPressed(Node& node, const KeyEvent& e) const override {
    auto& d = node.data<ScrollData>();
    const double line = 40;
    const double page = std::max(line, (has(axes_, Axes::vertical) ? d.viewport.height : d.viewport.width) - line);
    const bool vertical = has(axes_, Axes::vertical);
    double delta = 0;
    if (e.key == "Down" || e.key == "Right") delta = line;
    if (e.key == "Up" || e.key == "Left") delta = -line;
    if (e.key == "PageDown") delta = page;
    if (e.key == "PageUp") delta = -page;
    if (e.key == "Home") delta = -1e12;
    if (e.key == "End") delta = 1e12;
    if (delta == 0) return false;
    bool alongKey = e.key == "Down" || e.key == "Up"      ? vertical
                    : e.key == "Left" || e.key == "Right" ? !vertical
                                                          : true;
    if (!alongKey) return false;
    return vertical ? scrolled(node, 0, delta) : scrolled(node, delta, 0);
  }

  bool scrolled(Node& node, double dx, double dy) const override {
    auto& d = node.data<ScrollData>();
    stop(node);
    Point before = d.offset;
    moveTo(node, {d.offset.x + dx, d.offset.y + dy}, false);
    return d.offset != before;
  }

 private:
  Proposal inner(Proposal p) const {
    return {has(axes_, Axes::horizontal) ? std::nullopt : p.width,
            has(axes_, Axes::vertical) ? std::nullopt : p.height};
  }
  void showIndicator(Node& node) const {
    if (!indicators_) return;
    auto& d = node.data<ScrollData>();
    d.movedAt = Clock::shared().now();
    ViewTree* tree = &node.tree();
    std::weak_ptr<bool> token = node.liveToken();
    d.hide = DispatchQueue::main().timer(INDICATOR_TIME, [tree, token] {
      if (!token.expired()) tree->setNeedsDisplay();
    });
  }
  static void drawIndicator(Node& node, DrawContext& ctx) {
    auto& d = node.data<ScrollData>();
    if (!d.movedAt || Clock::shared().now() - *d.movedAt >= INDICATOR_TIME) return;
    Rect f = node.frame();
    ctx.setSource(Color::dynamic(0x000000, 0xFFFFFF).opacity(0.35));
    if (d.content.height > d.viewport.height && d.content.height > 0) {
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
    d.offset.x = std::clamp(d.offset.x, 0.0, maxX(d));
    d.offset.y = std::clamp(d.offset.y, 0.0, maxY(d));
  }

  Element content_;
  Axes axes_;
  bool indicators_;
};

// Drags the content with the finger (past an end it follows at half speed, when the view may
// bounce) and lets it glide on when the finger lifts.
class ScrollTracker final : public TouchTracker {
 public:
  explicit ScrollTracker(Node& node) : node_(&node), token_(node.liveToken()) {}
  bool began(const TouchInfo&) override {
    if (token_.expired()) return false;
    element().stop(*node_);
    start_ = node_->data<ScrollData>().offset;
    return false;
  }
  bool moved(const TouchInfo& info) override {
    if (token_.expired()) return false;
    if (!active_) {
      if (!element().canScroll(*node_, info.translation())) return false;
      active_ = true;
      node_->data<ScrollData>().dragging = true;
    }
    auto& d = node_->data<ScrollData>();
    Point t = info.translation();
    auto follow = [](double start, double delta, double max, bool bounce) {
      double v = start - delta;
      if (!bounce) return std::clamp(v, 0.0, max);
      if (v < 0) return v / 2;
      if (v > max) return max + (v - max) / 2;
      return v;
    };
    bool bounce = !node_->env().scrollBouncesOnlyWhenLarger || d.content.height > d.viewport.height ||
                  d.content.width > d.viewport.width;
    element().moveTo(
        *node_,
        {follow(start_.x, t.x, ScrollElement::maxX(d), bounce), follow(start_.y, t.y, ScrollElement::maxY(d), bounce)},
        true);
    return true;
  }
  bool ended(const TouchInfo& info) override {
    if (!active_ || token_.expired()) return false;
    node_->data<ScrollData>().dragging = false;
    element().release(*node_, info.velocity);
    return true;
  }
  void cancelled() override {
    if (!active_ || token_.expired()) return;
    node_->data<ScrollData>().dragging = false;
    element().release(*node_, {});
  }

 private:
  // The node's element of the latest build (a rebuild replaces it while the finger moves).
  const ScrollElement& element() const { return static_cast<const ScrollElement&>(node_->impl()); }
  Node* node_;
  std::weak_ptr<bool> token_;
  Point start_;
  bool active_ = false;
};

std::unique_ptr<TouchTracker> ScrollElement::track(Node& node, const TouchInfo&) const {
  return std::make_unique<ScrollTracker>(node);
}

bool ScrollElement::isSheet(const Node& node) {
  return presentationIsSheet(node.env());
}

}  // namespace

ScrollView::ScrollView(Element content, Axes axes, bool showsIndicators)
    : Element(std::make_shared<ScrollElement>(std::move(content), axes, showsIndicators)) {}

Point scrollOffset(const Node& node) {
  if (node.impl().role() != Role::scroll || !node.hasData()) return {};
  return const_cast<Node&>(node).data<ScrollData>().offset;
}

}  // namespace tavro::ui
