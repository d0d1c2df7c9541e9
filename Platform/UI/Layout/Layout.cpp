/*
 * Measures and places child nodes for stacks, overlays and single-content wrappers. A stack works
 * out sizes, proposals and baselines in one plan, and measure, place and firstBaseline each
 * compute that plan afresh from the same proposal, so they agree as long as callers pass place the
 * proposal they measured with. The view helpers first replace a transparent child by the views
 * inside it, then lay out one view directly or several as a default column.
 */
#include "Platform/UI/Layout/Layout.h"

#include <algorithm>
#include <numeric>

#include "Platform/UI/Tree/Node.h"
#include "Platform/UI/Tree/ViewTree.h"

namespace tavro::ui {

namespace {

double finiteOr(double v, double fallback) {
  return std::isfinite(v) ? v : fallback;
}

}  // namespace

StackLayout::Plan StackLayout::plan(const std::vector<Node*>& children, Proposal p) const {
  Plan out;
  const std::size_t n = children.size();
  out.sizes.resize(n);
  out.proposals.resize(n);
  out.baselines.resize(n);
  if (n == 0) return out;
  // Set before any measuring, so that a child is never measured with the axis of an earlier
  // layout.
  for (Node* c : children) c->stackAxis = axis;

  const std::optional<double> alongP = p.along(axis);
  const std::optional<double> acrossP = p.across(axis);
  const double gaps = spacing * double(n - 1);

  // With no finite length there is nothing to share out, so the children get the stack's own
  // proposal, be it open or infinite.
  if (!alongP || !std::isfinite(*alongP)) {
    for (std::size_t i = 0; i < n; ++i) {
      out.proposals[i] = Proposal::make(axis, alongP, acrossP);
      out.sizes[i] = children[i]->measure(out.proposals[i]);
    }
  } else {
    // Every child is first granted its least length (what it takes when offered nothing).
    // What is left goes to the other children in order of flexibility (how much more a child
    // takes when offered everything), each offered an equal share of the rest on top of its
    // least length; spacers share whatever the others leave. So content that fits is never cut
    // to make room for a flexible neighbour.
    std::vector<double> least(n), flex(n);
    // May turn negative when the least lengths and gaps do not fit; the offers below then stay at
    // the least lengths and the stack overflows.
    double spare = *alongP - gaps;
    for (std::size_t i = 0; i < n; ++i) {
      double most = tavro::ui::along(children[i]->measure(Proposal::make(axis, infinity, acrossP)), axis);
      least[i] = tavro::ui::along(children[i]->measure(Proposal::make(axis, 0.0, acrossP)), axis);
      // An unbounded child counts as 1e12, which keeps the value finite. Two unbounded children
      // then differ by their least length, and the one with the larger least length is served
      // first.
      flex[i] = finiteOr(most, 1e12) - least[i];
      spare -= least[i];
    }
    std::vector<bool> isSpacer(n);
    std::size_t spacers = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // Through ids and handlers: a spacer with an id is still a spacer.
      const Node* c = children[i];
      while (c->impl().passesFrameThrough() && c->child(0)) c = c->child(0);
      isSpacer[i] = c->impl().role() == Role::spacer;
      spacers += isSpacer[i] ? 1 : 0;
    }
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    // Spacers go last, the others by rising flexibility; the stable sort keeps child order among
    // equals.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      if (isSpacer[a] != isSpacer[b]) return bool(isSpacer[b]);
      return flex[a] < flex[b];
    });
    std::size_t left = n - spacers;
    for (std::size_t i : order) {
      if (left == 0) left = spacers;  // the others are done: the spacers share the rest
      // Example: 208 offered with one gap of 8, a fixed child of 40 and a flexible one with a
      // least length of 20. Spare is 200 - 60 = 140. The fixed child is offered 40 + 70 = 110 and
      // takes 40, so the flexible one is offered 20 + 140 = 160 and the row comes to 208.
      double offer = least[i] + std::max(0.0, spare) / double(left);
      out.proposals[i] = Proposal::make(axis, offer, acrossP);
      out.sizes[i] = children[i]->measure(out.proposals[i]);
      // Charges only what the child took beyond its least length, because that was already
      // subtracted. What it declined stays for those after it.
      spare -= tavro::ui::along(out.sizes[i], axis) - least[i];
      --left;
    }
  }

  double alongTotal = gaps;
  double acrossTotal = 0;
  for (const Size& s : out.sizes) {
    alongTotal += tavro::ui::along(s, axis);
    acrossTotal = std::max(acrossTotal, tavro::ui::across(s, axis));
  }
  if (axis == Axis::horizontal && rowAlignment == VerticalAlignment::firstTextBaseline) {
    double above = 0;
    double below = 0;
    for (std::size_t i = 0; i < n; ++i) {
      out.baselines[i] = children[i]->firstBaseline(out.proposals[i]);
      // A 20 high text with its baseline at 15 beside a 30 high image gives above 30 and below 5:
      // the row is 35 high, more than either child.
      double b = out.baselines[i].value_or(out.sizes[i].height);
      above = std::max(above, b);
      below = std::max(below, out.sizes[i].height - b);
    }
    out.baselineAbove = above;
    acrossTotal = above + below;
  }
  out.total = makeSize(axis, alongTotal, acrossTotal);
  return out;
}

Size StackLayout::measure(const std::vector<Node*>& children, Proposal p) const {
  return plan(children, p).total;
}

// The frame supplies only the starting point and the room for alignment; the sizes come from the
// plan, so a larger frame does not stretch the children.
void StackLayout::place(const std::vector<Node*>& children, Rect frame, Proposal p) const {
  Plan pl = plan(children, p);
  double cursor = axis == Axis::horizontal ? frame.x : frame.y;
  for (std::size_t i = 0; i < children.size(); ++i) {
    Size s = pl.sizes[i];
    Rect r;
    if (axis == Axis::horizontal) {
      double y = frame.y + (rowAlignment == VerticalAlignment::firstTextBaseline
                                ? pl.baselineAbove - pl.baselines[i].value_or(s.height)
                                : alignOffset(rowAlignment, frame.height, s.height));
      r = {cursor, y, s.width, s.height};
      cursor += s.width + spacing;
    } else {
      r = {frame.x + alignOffset(columnAlignment, frame.width, s.width), cursor, s.width, s.height};
      cursor += s.height + spacing;
    }
    children[i]->place(r, pl.proposals[i]);
  }
}

std::optional<double> StackLayout::firstBaseline(const std::vector<Node*>& children, Proposal p) const {
  if (children.empty()) return std::nullopt;
  Plan pl = plan(children, p);
  if (axis == Axis::vertical) {
    double y = 0;
    for (std::size_t i = 0; i < children.size(); ++i) {
      // A column takes the baseline of the first child that has one, moved down by the heights and
      // gaps before it.
      if (auto b = children[i]->firstBaseline(pl.proposals[i])) return y + *b;
      y += pl.sizes[i].height + spacing;
    }
    return std::nullopt;
  }
  // Such a row reports a baseline even if no child has text, as the children's bottom edges stand
  // in for it.
  if (rowAlignment == VerticalAlignment::firstTextBaseline) return pl.baselineAbove;
  std::optional<double> best;
  for (std::size_t i = 0; i < children.size(); ++i) {
    auto b = children[i]->firstBaseline(pl.proposals[i]);
    if (!b) continue;
    double y = alignOffset(rowAlignment, pl.total.height, pl.sizes[i].height);
    // With the other alignments the topmost baseline wins.
    if (!best || y + *b < *best) best = y + *b;
  }
  return best;
}

Size OverlayLayout::measure(const std::vector<Node*>& children, Proposal p) const {
  Size total;
  for (Node* c : children) {
    // Clears an axis left from an earlier layout in a stack, since layers have no stacking
    // direction.
    c->stackAxis.reset();
    Size s = c->measure(p);
    total.width = std::max(total.width, s.width);
    total.height = std::max(total.height, s.height);
  }
  return total;
}

void OverlayLayout::place(const std::vector<Node*>& children, Rect frame, Proposal p) const {
  for (Node* c : children) c->place(alignedRect(frame, c->measure(p), alignment), p);
}

std::optional<double> OverlayLayout::firstBaseline(const std::vector<Node*>& children, Proposal p) const {
  Size total = measure(children, p);
  for (Node* c : children) {
    if (auto b = c->firstBaseline(p)) {
      // Repeats the placement in a frame at the origin, so the result is relative to the overlay's
      // own top.
      Rect r = alignedRect({0, 0, total.width, total.height}, c->measure(p), alignment);
      return r.y + *b;
    }
  }
  return std::nullopt;
}

Rect extendedIntoSafeArea(const Node& node, Rect frame, Edges edges) {
  // Half a point of tolerance absorbs rounding: with the safe top at 50 and the full top at 0, a
  // frame at 50.3 is extended to 0 and one at 51 stays. The min and max below never pull an edge
  // inwards.
  const double near = 0.5;
  const ContainerGeometry* c = node.env().container.get();
  Rect safe = c ? c->safe : node.tree().safeRect();
  Rect full = c ? c->full : node.tree().fullRect();
  double x0 = frame.x, y0 = frame.y, x1 = frame.maxX(), y1 = frame.maxY();
  if (has(edges, Edges::top) && y0 <= safe.y + near) y0 = std::min(y0, full.y);
  if (has(edges, Edges::bottom) && y1 >= safe.maxY() - near) y1 = std::max(y1, full.maxY());
  if (has(edges, Edges::leading) && x0 <= safe.x + near) x0 = std::min(x0, full.x);
  if (has(edges, Edges::trailing) && x1 >= safe.maxX() - near) x1 = std::max(x1, full.maxX());
  return {x0, y0, x1 - x0, y1 - y0};
}

Rect alignedRect(Rect outer, Size size, Alignment alignment) {
  return {outer.x + alignOffset(alignment.horizontal, outer.width, size.width),
          outer.y + alignOffset(alignment.vertical, outer.height, size.height), size.width, size.height};
}

namespace {

std::vector<Node*> viewsOf(Node* child) {
  if (!child) return {};
  if (child->isTransparent()) return child->layoutChildren();
  return {child};
}

}  // namespace

Size measureView(Node* child, Proposal p) {
  auto views = viewsOf(child);
  if (views.empty()) return {};
  if (views.size() == 1) {
    // A lone view takes its parent's place in the enclosing stack, so it inherits the axis which
    // the stack set on the parent.
    if (child->parent()) views[0]->stackAxis = child->parent()->stackAxis;
    return views[0]->measure(p);
  }
  return StackLayout{}.measure(views, p);
}

void placeView(Node* child, Rect frame, Proposal p) {
  auto views = viewsOf(child);
  if (views.empty()) return;
  if (views.size() == 1) {
    views[0]->place(frame, p);
    return;
  }
  StackLayout{}.place(views, frame, p);
}

std::optional<double> baselineView(Node* child, Proposal p) {
  auto views = viewsOf(child);
  if (views.empty()) return std::nullopt;
  if (views.size() == 1) return views[0]->firstBaseline(p);
  return StackLayout{}.firstBaseline(views, p);
}

Size measureContent(Node& node, Proposal p) {
  return measureView(node.child(0), p);
}

void placeContent(Node& node, Rect frame, Proposal p) {
  placeView(node.child(0), frame, p);
}

std::optional<double> baselineContent(Node& node, Proposal p) {
  return baselineView(node.child(0), p);
}

}  // namespace tavro::ui
