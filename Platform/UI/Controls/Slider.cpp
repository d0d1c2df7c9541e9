/*
 * Draws a horizontal track with a round thumb and turns drags into writes to a binding. The
 * element holds no value of its own: drawing, accessibility and dragging read the binding. A touch
 * on an enabled slider gets its own tracker, which maps finger positions to values through the
 * same track geometry that drawing uses, so thumb and finger agree. The tracker calls the editing
 * handler with true as a drag starts and with false as it ends or is cancelled.
 */
#include "Platform/UI/Controls/Slider.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Platform/UI/Controls/ControlLook.h"
#include "Platform/UI/Drawing/DrawContext.h"
#include "Platform/UI/Drawing/Shape.h"
#include "Platform/UI/Tree/Node.h"
#include "Platform/UI/Tree/ViewTree.h"
#include "Platform/UI/Tree/Wrapper.h"

namespace tavro::ui {

namespace {

// Also the control's height; half of it is left free at each end of the track so the thumb stays
// inside the frame.
constexpr double THUMB = 28;
constexpr double TRACK = 4;
// A drag that starts off the thumb becomes one once it has moved this far sideways.
constexpr double DRAG_SLOP = 4;

struct SliderSetup {
  Binding<double> value;
  double minimum;
  double maximum;
  std::optional<double> step;
  std::function<void(bool)> editing;
  HandlerOwner owner;

  // An empty or reversed range counts as 1, which keeps the divisions by it finite.
  double range() const { return maximum > minimum ? maximum - minimum : 1; }
  double fraction(double v) const { return std::clamp((v - minimum) / range(), 0.0, 1.0); }
  // Steps count from the minimum, not from zero. The second clamp is needed because rounding can
  // pass the end: from 0 to 10 in steps of 4, 10 rounds to 12 and comes back to 10. Ordering the
  // bounds with min and max keeps std::clamp defined when they are reversed.
  double stepped(double v) const {
    v = std::clamp(v, std::min(minimum, maximum), std::max(minimum, maximum));
    if (step && *step > 0) v = minimum + std::round((v - minimum) / *step) * *step;
    return std::clamp(v, std::min(minimum, maximum), std::max(minimum, maximum));
  }
};

// The thumb's centre runs between these x positions of the frame.
double trackStart(Rect f) {
  return f.x + THUMB / 2;
}
// At least 1, since drags divide by it even in a frame narrower than the thumb.
double trackLength(Rect f) {
  return std::max(1.0, f.width - THUMB);
}

class SliderTracker final : public TouchTracker {
 public:
  SliderTracker(Node& node, SliderSetup setup) : node_(&node), token_(node.liveToken()), setup_(std::move(setup)) {}
  bool began(const TouchInfo& info) override {
    if (token_.expired()) return false;
    Rect f = node_->frame();
    double thumbX = trackStart(f) + setup_.fraction(setup_.value.get()) * trackLength(f);
    start_ = setup_.value.get();
    // The grab zone reaches 22 to either side of the thumb's centre. A touch there starts editing
    // at once; elsewhere the tracker waits for sideways movement.
    if (std::abs(info.touch.location.x - thumbX) <= THUMB / 2 + 8) {
      onThumb_ = true;
      begin();
      return true;
    }
    return false;
  }
  bool moved(const TouchInfo& info) override {
    if (token_.expired()) return false;
    Point t = info.translation();
    if (!active_) {
      // Until the drag is mainly sideways it is declined and the value stays put, so a vertical
      // drag across the track changes nothing.
      if (std::abs(t.x) < DRAG_SLOP || std::abs(t.x) < std::abs(t.y)) return false;
      begin();
    }
    Rect f = node_->frame();
    // A grabbed thumb moves by the finger's travel, so it doesn't jump to the finger: over a
    // length of 200 and a range of 1, a travel of 50 adds 0.25. A drag begun elsewhere puts the
    // thumb under the finger instead.
    double v = onThumb_ ? start_ + t.x / trackLength(f) * setup_.range()
                        : setup_.minimum + (info.touch.location.x - trackStart(f)) / trackLength(f) * setup_.range();
    double s = setup_.stepped(v);
    // Movement within one step writes nothing.
    if (s != setup_.value.get()) setup_.value.set(s);
    return true;
  }
  bool ended(const TouchInfo&) override {
    if (!active_) return false;
    finish();
    return true;
  }
  // The value reached so far stays; the handler still gets its closing false.
  void cancelled() override {
    if (active_) finish();
  }

 private:
  void begin() {
    active_ = true;
    report(true);
  }
  void finish() {
    active_ = false;
    report(false);
  }
  void report(bool editing) {
    if (!setup_.editing) return;
    // The node pointer may be used only while its token lives, so an expired one passes null; the
    // handler is called either way, keeping true and false paired.
    NodeScope scope(setup_.owner.get(token_.expired() ? nullptr : node_));
    setup_.editing(editing);
  }
  Node* node_;
  std::weak_ptr<bool> token_;
  SliderSetup setup_;
  // The value at touch-down, from which a grabbed thumb's travel is measured.
  double start_ = 0;
  bool onThumb_ = false;
  bool active_ = false;
};

class SliderElement final : public ControlElement {
 public:
  explicit SliderElement(SliderSetup setup) : setup_(std::move(setup)) {}
  Role role() const override { return Role::slider; }
  Size measure(Node&, Proposal p) const override {
    // A missing or infinite width proposal falls back to 200.
    return {p.width && std::isfinite(*p.width) ? *p.width : 200.0, THUMB};
  }
  void draw(Node& node, DrawContext& ctx) const override {
    Rect f = node.shownFrame();
    const bool enabled = node.env().isEnabled;
    double p = setup_.fraction(setup_.value.get());
    double cy = f.midY();
    double x0 = trackStart(f), len = trackLength(f);
    double thumbX = x0 + p * len;
    cairo_new_path(ctx.cr);
    Capsule().addPath(ctx.cr, {x0, cy - TRACK / 2, len, TRACK});
    ctx.setSource(controlLook::track());
    cairo_fill(ctx.cr);
    cairo_new_path(ctx.cr);
    // At least as wide as it is high, so the capsule keeps its shape at the minimum, where the
    // thumb covers it.
    Capsule().addPath(ctx.cr, {x0, cy - TRACK / 2, std::max(TRACK, thumbX - x0), TRACK});
    ctx.setSource(enabled ? node.env().tintOrAccent() : controlLook::disabledFill());
    cairo_fill(ctx.cr);
    // The thumb stands on its track's middle: a soft halo all round and a hairline edge let a
    // white thumb show on a white panel without a shadow that hangs it below the track.
    Rect thumb{thumbX - THUMB / 2, cy - THUMB / 2, THUMB, THUMB};
    cairo_new_path(ctx.cr);
    Circle().addPath(ctx.cr, thumb.insetBy(-1, -1));
    cairo_set_source_rgba(ctx.cr, 0, 0, 0, enabled ? 0.08 : 0.04);
    cairo_fill(ctx.cr);
    cairo_new_path(ctx.cr);
    Circle().addPath(ctx.cr, thumb);
    ctx.setSource(controlLook::knob());
    cairo_fill(ctx.cr);
    cairo_new_path(ctx.cr);
    // Inset by half the line width, so the stroke's outer edge meets the thumb's edge.
    Circle().addPath(ctx.cr, thumb.insetBy(0.25, 0.25));
    ctx.setSource(controlLook::knobEdge());
    cairo_set_line_width(ctx.cr, 0.5);
    cairo_stroke(ctx.cr);
  }
  std::unique_ptr<TouchTracker> track(Node& node, const TouchInfo&) const override {
    if (!node.env().isEnabled) return nullptr;
    // The tracker gets its own copy of the setup, so a drag keeps the bounds and step it started
    // with.
    return std::make_unique<SliderTracker>(node, setup_);
  }
  void accessibility(const Node&, AccessibilityInfo& info) const override {
    double v = setup_.value.get();
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    info.value = text;
  }

 private:
  SliderSetup setup_;
};

}  // namespace

Slider::Slider(Binding<double> value, double minimum, double maximum, std::optional<double> step,
               std::function<void(bool)> onEditingChanged)
    : Element(std::make_shared<SliderElement>(SliderSetup{std::move(value), minimum, maximum, step,
                                                         std::move(onEditingChanged), HandlerOwner::current()})) {}

}  // namespace tavro::ui
