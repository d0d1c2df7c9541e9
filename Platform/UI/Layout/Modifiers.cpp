/*
 * Implements the view modifiers: each function in the modifier namespace wraps an element in
 * another that changes one aspect of its layout, drawing, touches, environment or animation.
 * Layout modifiers turn the proposal they receive into one for their content, and must use the
 * same one in measure, place and firstBaseline for the results to agree. Opacity, offset and scale
 * keep an animated value in the node: build sets its target, and draw reads the value for the
 * current time. Since modifiers nest, the order in which they are applied affects the result.
 */
#include "Platform/UI/Layout/Modifiers.h"

#include <algorithm>
#include <any>
#include <cmath>

#include "Platform/UI/Drawing/DrawContext.h"
#include "Platform/UI/Drawing/Shape.h"
#include "Platform/UI/Layout/Layout.h"
#include "Platform/UI/Tree/Element.h"
#include "Platform/UI/Tree/Node.h"
#include "Platform/UI/Tree/ViewTree.h"
#include "Platform/UI/Tree/Wrapper.h"

namespace tavro::ui {

namespace {

// Open and infinite offers pass through unchanged, and a finite one never drops below zero.
std::optional<double> shrink(std::optional<double> v, double by) {
  if (!v || !std::isfinite(*v)) return v;
  return std::max(0.0, *v - by);
}

class PaddingElement final : public LayoutWrapper {
 public:
  PaddingElement(Element child, EdgeInsets insets) : LayoutWrapper(std::move(child)), insets_(insets) {}
  // Offered 100 with 16 on either side, the content is offered 68; if it takes all of that, the
  // padded view is 100 wide again. If the insets exceed the offer, the content is offered zero and
  // the view is larger than its offer.
  Size measure(Node& node, Proposal p) const override {
    Size s = measureContent(node, inner(p));
    return {s.width + insets_.horizontal(), s.height + insets_.vertical()};
  }
  void place(Node& node, Rect frame, Proposal p) const override {
    // A frame smaller than the insets gives the content an empty rectangle rather than a negative
    // one.
    Rect r{frame.x + insets_.leading, frame.y + insets_.top, std::max(0.0, frame.width - insets_.horizontal()),
           std::max(0.0, frame.height - insets_.vertical())};
    placeContent(node, r, inner(p));
  }
  std::optional<double> firstBaseline(Node& node, Proposal p) const override {
    // The content reports its baseline from its own top, so the top inset is added.
    auto b = baselineContent(node, inner(p));
    return b ? std::optional<double>(*b + insets_.top) : std::nullopt;
  }

 private:
  Proposal inner(Proposal p) const {
    return {shrink(p.width, insets_.horizontal()), shrink(p.height, insets_.vertical())};
  }
  EdgeInsets insets_;
};

// A frame that offers its content a proposal of its own and aligns the content in itself.
class AligningFrame : public LayoutWrapper {
 public:
  AligningFrame(Element child, Alignment alignment) : LayoutWrapper(std::move(child)), alignment_(alignment) {}
  // The content keeps the size it chose for the inner proposal and is not stretched to the frame.
  // If it is larger it sticks out: 60 wide content centred in a 40 wide frame starts 10 before it.
  void place(Node& node, Rect frame, Proposal p) const override {
    Proposal q = inner(p);
    Size c = measureContent(node, q);
    placeContent(node, alignedRect(frame, c, alignment_), q);
  }
  // Repeats the alignment of place in a frame at the origin, so the baseline includes the distance
  // from the frame's top to the content's.
  std::optional<double> firstBaseline(Node& node, Proposal p) const override {
    Proposal q = inner(p);
    auto b = baselineContent(node, q);
    if (!b) return std::nullopt;
    Size outer = measure(node, p);
    Rect r = alignedRect({0, 0, outer.width, outer.height}, measureContent(node, q), alignment_);
    return r.y + *b;
  }

 protected:
  // What the frame offers its content when it is offered `p`.
  virtual Proposal inner(Proposal p) const = 0;

 private:
  Alignment alignment_;
};

class FixedFrameElement final : public AligningFrame {
 public:
  FixedFrameElement(Element child, FixedFrame f) : AligningFrame(std::move(child), f.alignment), f_(f) {}
  Size measure(Node& node, Proposal p) const override {
    // With both lengths fixed the content cannot affect the result, so measuring it is skipped.
    if (f_.width && f_.height) return {*f_.width, *f_.height};
    Size c = measureContent(node, inner(p));
    return {f_.width.value_or(c.width), f_.height.value_or(c.height)};
  }

 private:
  // A fixed length replaces the offer in its direction, while a missing one lets the parent's
  // offer through.
  Proposal inner(Proposal p) const override {
    return {f_.width ? f_.width : p.width, f_.height ? f_.height : p.height};
  }
  FixedFrame f_;
};

// One dimension of a flexible frame: what it offers its content and the length it takes.
struct FlexAxis {
  std::optional<double> min, ideal, max;

  // Without an offer the content gets the ideal length, or stays free to choose its own. A given
  // offer is limited to min and max, and max is applied last, so it wins if the two conflict.
  std::optional<double> offer(std::optional<double> p) const {
    if (!p) return ideal ? ideal : p;
    double v = *p;
    if (min) v = std::max(*min, v);
    if (max) v = std::min(*max, v);
    return v;
  }
  double length(std::optional<double> p, double child) const {
    // An ideal length alone changes only what the content is offered, not the length the frame
    // reports.
    if (!min && !max) return child;
    if (!p) {
      double v = ideal ? *ideal : child;
      if (min) v = std::max(*min, v);
      if (max) v = std::min(*max, v);
      return v;
    }
    double v = child;
    // Min lets the frame shrink to the offer but no further than min: with min 100, content of 200
    // and an offer of 150 the length is 150, and with an offer of 50 it is 100.
    if (min) v = std::max(*min, std::min(v, *p));
    // Max lets the frame grow to the offer: with max 200, content of 30 and an offer of 120 the
    // length is 120. With an infinite max it fills any larger offer, which is how a view is made
    // to take the full width.
    if (max) v = std::min(*max, std::max(v, *p));
    return v;
  }
};

class FlexFrameElement final : public AligningFrame {
 public:
  FlexFrameElement(Element child, FlexFrame f)
      : AligningFrame(std::move(child), f.alignment),
        w_{f.minWidth, f.idealWidth, f.maxWidth},
        h_{f.minHeight, f.idealHeight, f.maxHeight} {}
  Size measure(Node& node, Proposal p) const override {
    Size c = measureContent(node, inner(p));
    return {w_.length(p.width, c.width), h_.length(p.height, c.height)};
  }

 private:
  Proposal inner(Proposal p) const override { return {w_.offer(p.width), h_.offer(p.height)}; }
  FlexAxis w_, h_;
};

// A view with a second view behind it (or in front of it) that gets the first view's size.
class DecorationElement final : public ElementImpl {
 public:
  DecorationElement(Element main, Element decoration, Alignment a, bool behind)
      : main_(std::move(main)), decoration_(std::move(decoration)), alignment_(a), behind_(behind) {}
  void build(Node& node) const override {
    std::vector<ChildEntry> entries;
    // The order is fixed whichever is in front: child 0 is the main view and child 1 the
    // decoration. Only draw and hitTest look at behind_.
    entries.push_back({main_, "main", nullptr});
    entries.push_back({decoration_, "decoration", nullptr});
    node.setChildren(std::move(entries));
  }
  // The decoration has no say in the size, so adding a background or an overlay does not move the
  // neighbours.
  Size measure(Node& node, Proposal p) const override { return measureView(node.child(0), p); }
  void place(Node& node, Rect frame, Proposal p) const override {
    placeView(node.child(0), frame, p);
    // The decoration is offered the size the main view was given, not the parent's proposal. One
    // that takes less is aligned within the frame, and one that takes more sticks out of it.
    Proposal q = Proposal::of(frame.size());
    Size d = measureView(node.child(1), q);
    placeView(node.child(1), alignedRect(frame, d, alignment_), q);
  }
  std::optional<double> firstBaseline(Node& node, Proposal p) const override { return baselineView(node.child(0), p); }
  void draw(Node& node, DrawContext& ctx) const override {
    const std::size_t first = behind_ ? 1 : 0;
    const std::size_t second = behind_ ? 0 : 1;
    // A decoration on its way out (a toast going) is drawn beneath the one that replaces it.
    for (std::size_t i : {first, second}) node.drawPlace(ctx, i);
  }
  Node* hitTest(Node& node, Point p) const override {
    // The reverse of the drawing order: what is painted last is asked first, and the other gets
    // the touch only if the front finds no target.
    Node* front = node.child(behind_ ? 0 : 1);
    Node* back = node.child(behind_ ? 1 : 0);
    if (Node* h = front ? front->hitTest(p) : nullptr) return h;
    return back ? back->hitTest(p) : nullptr;
  }

 private:
  Element main_;
  Element decoration_;
  Alignment alignment_;
  bool behind_;
};

class ClipElement final : public LayoutWrapper {
 public:
  ClipElement(Element child, Shape shape) : LayoutWrapper(std::move(child)), shape_(shape) {}
  void draw(Node& node, DrawContext& ctx) const override {
    Rect f = node.shownFrame();
    cairo_save(ctx.cr);
    cairo_new_path(ctx.cr);
    shape_.addPath(ctx.cr, f);
    cairo_clip(ctx.cr);
    // A copy, so the narrowed clip ends with this subtree while the caller's context keeps its
    // own. The clip here is the bounding rectangle; Cairo holds the exact outline.
    DrawContext inner = ctx;
    inner.clip = ctx.clip.intersected(f);
    ElementImpl::draw(node, inner);
    cairo_restore(ctx.cr);
  }
  Node* hitTest(Node& node, Point p) const override {
    // Content outside the frame is not painted, so it takes no touches there either.
    if (!node.frame().contains(p)) return nullptr;
    return ElementImpl::hitTest(node, p);
  }
  // Whatever the content paints, nothing shows beyond the frame, so its own bounds can be ignored.
  Rect paintBounds(Node& node, Rect) const override { return node.frame(); }

 private:
  Shape shape_;
};

// The animated value of a modifier: what it was built with last, and how the drawing gets there.
struct AnimatedNumber final : NodeData {
  bool ready = false;
  Animated<double> value;
  Animated<Point> point;
};

void retarget(Node& node, AnimatedNumber& d, double v) {
  animateTo(node, d.value, d.ready, v);
}

void retarget(Node& node, AnimatedNumber& d, Point v) {
  animateTo(node, d.point, d.ready, v);
}

class OpacityElement final : public LayoutWrapper {
 public:
  OpacityElement(Element child, double v) : LayoutWrapper(std::move(child)), value_(std::clamp(v, 0.0, 1.0)) {}
  void build(Node& node) const override {
    retarget(node, node.data<AnimatedNumber>(), value_);
    node.setChild(child_);
  }
  void draw(Node& node, DrawContext& ctx) const override {
    auto& d = node.data<AnimatedNumber>();
    if (d.value.isRunning(ctx.now)) ctx.keepAnimating();
    // Clamped again although the target is in range, because an animation such as a spring can
    // overshoot it.
    double alpha = std::clamp(d.value.at(ctx.now), 0.0, 1.0);
    // The group covers only what the subtree paints, not the whole surface.
    paintWithAlpha(ctx, node.bounds(), alpha, [&] { ElementImpl::draw(node, ctx); });
  }
  // Goes by the target, not by the opacity shown: a view fading out to zero stops taking touches
  // at once, and one fading in takes them from the start.
  Node* hitTest(Node& node, Point p) const override {
    // A view nobody can see takes no taps.
    return value_ <= 0 ? nullptr : ElementImpl::hitTest(node, p);
  }

 private:
  double value_;
};

// Layout places the content at the offset it ends at; drawing shows it on its way there.
class OffsetElement final : public LayoutWrapper {
 public:
  OffsetElement(Element child, double x, double y) : LayoutWrapper(std::move(child)), x_(x), y_(y) {}
  void build(Node& node) const override {
    retarget(node, node.data<AnimatedNumber>(), Point{x_, y_});
    node.setChild(child_);
  }
  // The offset is left out of measuring, so the parent still reserves the place without it.
  void place(Node& node, Rect frame, Proposal p) const override { placeContent(node, frame.offsetBy(x_, y_), p); }
  void draw(Node& node, DrawContext& ctx) const override {
    auto& d = node.data<AnimatedNumber>();
    if (!d.point.isRunning(ctx.now)) {
      ElementImpl::draw(node, ctx);
      return;
    }
    ctx.keepAnimating();
    Point shown = d.point.at(ctx.now);
    // The content is already laid out at its end, so drawing adds only the distance still to go:
    // with a target of 100 and 30 reached, dx is -70.
    double dx = shown.x - x_, dy = shown.y - y_;
    cairo_save(ctx.cr);
    cairo_translate(ctx.cr, dx, dy);
    DrawContext inner = ctx;
    // The clip is compared with frames in the content's coordinates, so it moves the opposite way
    // to the drawing: by +70 for a dx of -70.
    inner.clip = ctx.clip.offsetBy(-dx, -dy);
    ElementImpl::draw(node, inner);
    cairo_restore(ctx.cr);
  }
  Rect paintBounds(Node& node, Rect all) const override {
    // Looks the data up without creating it; a node that has none yet has nothing running.
    auto* d = node.existingData<AnimatedNumber>();
    if (!d || !d->point.isRunning(node.tree().presentationTime())) return all;
    Point shown = d->point.at(node.tree().presentationTime());
    // Covers the end position as well as the one shown at present.
    return all.united(all.offsetBy(shown.x - x_, shown.y - y_));
  }

 private:
  double x_, y_;
};

class ScaleElement final : public LayoutWrapper {
 public:
  ScaleElement(Element child, double sx, double sy, UnitPoint anchor)
      : LayoutWrapper(std::move(child)), sx_(sx), sy_(sy), anchor_(anchor) {}
  void build(Node& node) const override {
    retarget(node, node.data<AnimatedNumber>(), Point{sx_, sy_});
    node.setChild(child_);
  }
  void draw(Node& node, DrawContext& ctx) const override {
    auto& d = node.data<AnimatedNumber>();
    if (d.point.isRunning(ctx.now)) ctx.keepAnimating();
    Point s = d.point.at(ctx.now);
    // At full size the drawing needs no transform and no adjusted clip.
    if (s.x == 1 && s.y == 1) {
      ElementImpl::draw(node, ctx);
      return;
    }
    // Nothing would show at zero, and going on would divide by zero in unscale and give Cairo a
    // matrix it cannot invert.
    if (s.x == 0 || s.y == 0) return;
    Point a = anchor(node);
    cairo_save(ctx.cr);
    // Moves the anchor to the origin, scales, and moves it back, so the anchor stays where it is.
    // With the anchor at 50 and a scale of 2, a point at 60 is drawn at 70.
    cairo_translate(ctx.cr, a.x, a.y);
    cairo_scale(ctx.cr, s.x, s.y);
    cairo_translate(ctx.cr, -a.x, -a.y);
    DrawContext inner = ctx;
    inner.clip = unscale(ctx.clip, a, s);
    ElementImpl::draw(node, inner);
    cairo_restore(ctx.cr);
  }
  Node* hitTest(Node& node, Point p) const override {
    if (sx_ == 0 || sy_ == 0) return nullptr;
    Point a = anchor(node);
    // Undoes the target scale, since the content's frames are unscaled: with the anchor at 50 and
    // a scale of 2, a touch at 70 is looked up at 60. A running animation is not taken into
    // account.
    return ElementImpl::hitTest(node, {a.x + (p.x - a.x) / sx_, a.y + (p.y - a.y) / sy_});
  }
  Rect paintBounds(Node& node, Rect all) const override {
    Point a = anchor(node);
    // Scaled up on the way (a spring that overshoots) the view may paint beyond its end size.
    double k = std::max({std::abs(sx_), std::abs(sy_), 1.0});
    double x0 = a.x + (all.x - a.x) * k;
    double y0 = a.y + (all.y - a.y) * k;
    double x1 = a.x + (all.maxX() - a.x) * k;
    double y1 = a.y + (all.maxY() - a.y) * k;
    return {std::min(x0, x1), std::min(y0, y1), std::abs(x1 - x0), std::abs(y1 - y0)};
  }

 private:
  Point anchor(const Node& node) const {
    Rect f = node.shownFrame();
    return {f.x + anchor_.x * f.width, f.y + anchor_.y * f.height};
  }
  // Maps the clip back into unscaled coordinates. A negative scale mirrors the rectangle and swaps
  // its corners, hence the minimum and the absolute lengths. Callers must rule out a scale of zero
  // first.
  static Rect unscale(Rect r, Point a, Point s) {
    double x0 = a.x + (r.x - a.x) / s.x;
    double y0 = a.y + (r.y - a.y) / s.y;
    double x1 = a.x + (r.maxX() - a.x) / s.x;
    double y1 = a.y + (r.maxY() - a.y) / s.y;
    return {std::min(x0, x1), std::min(y0, y1), std::abs(x1 - x0), std::abs(y1 - y0)};
  }
  double sx_, sy_;
  UnitPoint anchor_;
};

class ProportionElement final : public LayoutWrapper {
 public:
  ProportionElement(Element child, std::optional<double> ratio, ContentMode mode)
      : LayoutWrapper(std::move(child)), ratio_(ratio), mode_(mode) {}
  Size measure(Node& node, Proposal p) const override { return measureContent(node, Proposal::of(target(node, p))); }
  void place(Node& node, Rect frame, Proposal p) const override {
    Size t = target(node, p);
    Size c = measureContent(node, Proposal::of(t));
    // The content gets the same target as in measure. It may still choose another size and is then
    // centred in the frame.
    placeContent(node, alignedRect(frame, c, Alignment::center), Proposal::of(t));
  }

 private:
  Size target(Node& node, Proposal p) const {
    double r = ratio_.value_or(0);
    if (r <= 0) {
      // Without a positive ratio the content's own ideal proportions are used, or a square if it
      // has no ideal height.
      Size ideal = measureContent(node, Proposal::ideal());
      r = ideal.height > 0 ? ideal.width / ideal.height : 1;
    }
    // An ideal width of zero also gives a ratio of zero, and r is a divisor below.
    if (r <= 0) r = 1;
    bool w = p.width && std::isfinite(*p.width);
    bool h = p.height && std::isfinite(*p.height);
    if (w && h) {
      // k is the height. For a ratio of 1.5 and an offer of 300 by 100 the candidates are 200 and
      // 100: fit takes 100 and gives 150 by 100, fill takes 200 and gives 300 by 200, which
      // exceeds the offer.
      double k = mode_ == ContentMode::fit ? std::min(*p.width / r, *p.height) : std::max(*p.width / r, *p.height);
      return {k * r, k};
    }
    // With one finite length the other follows from the ratio, even if that direction was offered
    // infinity: a width of 300 at 1.5 gives a height of 200.
    if (w) return {*p.width, *p.width / r};
    if (h) return {*p.height * r, *p.height};
    Size ideal = measureContent(node, Proposal::ideal());
    if (p.width || p.height) {
      // Offered everything in both directions: as large as the offer, which is unbounded.
      return {p.width ? infinity : ideal.width, p.height ? infinity : ideal.height};
    }
    return ideal;
  }
  std::optional<double> ratio_;
  ContentMode mode_;
};

class EnvironmentElement final : public Wrapper {
 public:
  EnvironmentElement(Element child, std::function<void(EnvironmentValues&)> edit)
      : Wrapper(std::move(child)), edit_(std::move(edit)) {}
  // Passes the edited environment on to the child alone; this node keeps the one it was given.
  void build(Node& node) const override { node.setChild(child_, editedEnvironment(node, edit_)); }

 private:
  std::function<void(EnvironmentValues&)> edit_;
};

class IdElement final : public Wrapper {
 public:
  IdElement(Element child, AnyId id) : Wrapper(std::move(child)), id_(std::move(id)) {}
  const AnyId* explicitId() const override { return &id_; }

 private:
  AnyId id_;
};

class IgnoresSafeAreaElement final : public LayoutWrapper {
 public:
  IgnoresSafeAreaElement(Element child, Edges edges) : LayoutWrapper(std::move(child)), edges_(edges) {}
  void place(Node& node, Rect frame, Proposal p) const override {
    // A view that reaches the edge of the safe area runs on to the edge of the window there (of
    // the sheet or screen it is in).
    Rect r = extendedIntoSafeArea(node, frame, edges_);
    // The node's own frame is widened as well as the content's, so code that asks the node for its
    // frame sees the extended area.
    node.setFrame(r);
    // An unchanged frame keeps the original proposal. An extended one is offered anew at its full
    // size, so that flexible content can grow into the added area.
    placeContent(node, r, r == frame ? p : Proposal::of(r.size()));
  }

 private:
  Edges edges_;
};

class AccessibilityLabelElement final : public Wrapper {
 public:
  AccessibilityLabelElement(Element child, std::string label) : Wrapper(std::move(child)), label_(std::move(label)) {}
  std::string accessibilityLabel() const override { return label_; }
  void accessibility(const Node&, AccessibilityInfo& info) const override { info.label = label_; }

 private:
  std::string label_;
};

class AccessibilityElementModifier final : public Wrapper {
 public:
  AccessibilityElementModifier(Element child, std::function<void(AccessibilityInfo&)> edit)
      : Wrapper(std::move(child)), edit_(std::move(edit)) {}
  void accessibility(const Node&, AccessibilityInfo& info) const override { edit_(info); }

 private:
  std::function<void(AccessibilityInfo&)> edit_;
};

// `.animation(a, value)`: when the value changed in this build, every change below animates with
// `a` for the rest of the update.
struct AnimationScopeData final : NodeData {
  // Holds the value from the last build in type-erased form, so values of different types can
  // share this struct; the comparison comes with the ChangeValue.
  std::any value;
  std::uint64_t round = 0;
};

class AnimationElement final : public Wrapper {
 public:
  AnimationElement(Element child, std::optional<Animation> animation, ChangeValue value)
      : Wrapper(std::move(child)), animation_(std::move(animation)), value_(std::move(value)) {}
  void build(Node& node) const override {
    auto& d = node.data<AnimationScopeData>();
    // The first build only records the value, so a view that has just appeared does not count as
    // changed. A change stamps the current round, and the scope lapses by itself once the tree
    // moves on to another round.
    if (d.value.has_value() && !value_.equal(d.value, value_.value)) d.round = node.tree().round();
    d.value = value_.value;
    node.setChild(child_);
  }
  const std::optional<Animation>* scopedAnimation(const Node& node) const override {
    auto* d = node.existingData<AnimationScopeData>();
    // Null means that this scope is not active in the current round. An active scope without an
    // animation returns a pointer to an empty optional, so callers can tell the two cases apart.
    return d && d->round == node.tree().round() ? &animation_ : nullptr;
  }

 private:
  std::optional<Animation> animation_;
  ChangeValue value_;
};

class TransitionElement final : public Wrapper {
 public:
  TransitionElement(Element child, Transition t) : Wrapper(std::move(child)), t_(std::move(t)) {}
  const Transition* transition() const override { return &t_; }

 private:
  Transition t_;
};

}  // namespace

namespace {
struct EnvCache final : NodeData {
  EnvPtr result;
};
}  // namespace

EnvPtr editedEnvironment(Node& node, const std::function<void(EnvironmentValues&)>& edit) {
  auto& cache = node.data<EnvCache>();
  // Works on a copy, because the node's own environment must not change with the edit.
  EnvironmentValues values = node.env();
  edit(values);
  // The same values as last time are the same environment: the subtree sees no change.
  if (cache.result && *cache.result == values) return cache.result;
  // A new pointer stands for a change: list sections, for example, compare pointers to decide
  // whether to make their row environment again. The edit runs on every call; only its result is
  // reused.
  cache.result = std::make_shared<const EnvironmentValues>(std::move(values));
  return cache.result;
}

namespace modifier {

// The padding becomes part of the element that is returned: a background added afterwards also
// lies behind the padding, while one added before does not.
Element padding(const Element& e, EdgeInsets insets) {
  return Element(std::make_shared<PaddingElement>(e, insets));
}
Element frame(const Element& e, const FixedFrame& f) {
  return Element(std::make_shared<FixedFrameElement>(e, f));
}
Element frame(const Element& e, const FlexFrame& f) {
  return Element(std::make_shared<FlexFrameElement>(e, f));
}
// The last argument puts the decoration behind the main view; overlay passes false for the same
// element.
Element background(const Element& e, const Element& d, Alignment a) {
  return Element(std::make_shared<DecorationElement>(e, d, a, true));
}
Element backgroundStyle(const Element& e, Color color) {
  // The colour alone is extended past the safe area, so the content in front of it keeps its
  // place.
  return background(e, Element(color).ignoresSafeArea(), Alignment::center);
}
Element background(const Element& e, Color color, const Shape& shape) {
  return background(e, shape.fill(color), Alignment::center);
}
Element overlay(const Element& e, const Element& d, Alignment a) {
  return Element(std::make_shared<DecorationElement>(e, d, a, false));
}
Element clipShape(const Element& e, const Shape& shape) {
  return Element(std::make_shared<ClipElement>(e, shape));
}
Element clipped(const Element& e) {
  // A plain rectangle cuts off whatever sticks out of the element's frame, which frame itself does
  // not do.
  return clipShape(e, Rectangle());
}
Element opacity(const Element& e, double v) {
  return Element(std::make_shared<OpacityElement>(e, v));
}
Element offset(const Element& e, double x, double y) {
  return Element(std::make_shared<OffsetElement>(e, x, y));
}
Element scaleEffect(const Element& e, double x, double y, UnitPoint anchor) {
  return Element(std::make_shared<ScaleElement>(e, x, y, anchor));
}
Element proportioned(const Element& e, std::optional<double> ratio, ContentMode mode) {
  return Element(std::make_shared<ProportionElement>(e, ratio, mode));
}
Element environment(const Element& e, std::function<void(EnvironmentValues&)> edit) {
  return Element(std::make_shared<EnvironmentElement>(e, std::move(edit)));
}
Element id(const Element& e, const AnyId& value) {
  return Element(std::make_shared<IdElement>(e, value));
}
Element ignoresSafeArea(const Element& e, Edges edges) {
  return Element(std::make_shared<IgnoresSafeAreaElement>(e, edges));
}
Element accessibilityLabel(const Element& e, std::string label) {
  return Element(std::make_shared<AccessibilityLabelElement>(e, std::move(label)));
}
Element accessibility(const Element& e, std::function<void(AccessibilityInfo&)> edit) {
  return Element(std::make_shared<AccessibilityElementModifier>(e, std::move(edit)));
}
Element animation(const Element& e, std::optional<Animation> a, ChangeValue value) {
  return Element(std::make_shared<AnimationElement>(e, std::move(a), std::move(value)));
}
Element transition(const Element& e, const Transition& t) {
  return Element(std::make_shared<TransitionElement>(e, t));
}

}  // namespace modifier

}  // namespace tavro::ui
