/*
 * Lays out a label and a sliding switch in one row and flips a bound flag when a touch is lifted
 * inside that row. The outer element owns the binding and builds the switch from the flag's
 * current value. The switch never writes the flag; it keeps its slide position in node data, so a
 * later build with another value can animate from where the knob stands. Touch and accessibility
 * action both write the opposite of the flag's value at that moment.
 */
#include "Platform/UI/Controls/Toggle.h"

#include "Platform/UI/Controls/ControlLook.h"
#include "Platform/UI/Controls/Text.h"
#include "Platform/UI/Drawing/DrawContext.h"
#include "Platform/UI/Drawing/Shape.h"
#include "Platform/UI/Layout/Spacer.h"
#include "Platform/UI/Layout/Stack.h"
#include "Platform/UI/Tree/Node.h"
#include "Platform/UI/Tree/ViewTree.h"
#include "Platform/UI/Tree/Wrapper.h"

namespace tavro::ui {

namespace {

constexpr double WIDTH = 51;
constexpr double HEIGHT = 31;
constexpr double KNOB = 27;

// The switch's own slide, where no transaction animates it.
std::optional<Animation> slide(const Node& node) {
  // An animation already in force for the node wins over the switch's own spring.
  if (auto a = animationFor(node)) return a;
  if (node.tree().animationsSettled()) return std::nullopt;
  return Animation::spring(0.3, 0);
}

// Slide state kept with the node: 0 is off, 1 is on, and values between are positions on the way.
struct SwitchData final : NodeData {
  bool ready = false;
  Animated<double> on;
};

class SwitchElement final : public ElementImpl {
 public:
  explicit SwitchElement(bool isOn) : isOn_(isOn) {}
  void build(Node& node) const override {
    auto& d = node.data<SwitchData>();
    double target = isOn_ ? 1 : 0;
    // The first build takes its position directly, so a switch that appears already on doesn't
    // slide there.
    if (!d.ready) {
      d.on = Animated<double>(target);
      d.ready = true;
    } else if (d.on.target() != target) {
      // Reached only when the target changes, so a rebuild with the same value leaves a running
      // slide alone.
      d.on.set(target, slide(node), presentationTime(node));
    }
  }
  Size measure(Node&, Proposal) const override { return {WIDTH, HEIGHT}; }
  void draw(Node& node, DrawContext& ctx) const override {
    auto& d = node.data<SwitchData>();
    if (d.on.isRunning(ctx.now)) ctx.keepAnimating();
    // An animation may overshoot; the clamp keeps the knob inside the capsule and the colour
    // between its two ends.
    double p = std::clamp(d.on.at(ctx.now), 0.0, 1.0);
    Rect r = node.shownFrame();
    Color onColor = node.env().tint.value_or(controlLook::switchOn());
    paintWithAlpha(ctx, r.insetBy(-2, -2), node.env().isEnabled ? 1.0 : 0.5, [&] {
      cairo_new_path(ctx.cr);
      Capsule().addPath(ctx.cr, r);
      ctx.setSource(lerp(controlLook::switchOff(), onColor, p));
      cairo_fill(ctx.cr);
      // The knob keeps a margin of 2 at both ends and travels 51 - 27 - 4 = 20, so its left edge
      // runs from 2 to 22.
      double x = r.x + 2 + p * (WIDTH - KNOB - 4);
      Rect knob{x, r.y + 2, KNOB, KNOB};
      cairo_new_path(ctx.cr);
      Circle().addPath(ctx.cr, knob.offsetBy(0, 1));
      cairo_set_source_rgba(ctx.cr, 0, 0, 0, 0.12);
      cairo_fill(ctx.cr);
      cairo_new_path(ctx.cr);
      Circle().addPath(ctx.cr, knob);
      ctx.setSource(controlLook::knob());
      cairo_fill(ctx.cr);
    });
  }

 private:
  bool isOn_;
};

// Acts on release alone: sliding off the row before lifting leaves the flag as it was. The token
// is checked first because the node may be gone by then.
class FlipTracker final : public TouchTracker {
 public:
  FlipTracker(Node& node, Binding<bool> isOn) : node_(&node), token_(node.liveToken()), isOn_(std::move(isOn)) {}
  bool ended(const TouchInfo& info) override {
    if (token_.expired() || !node_->frame().contains(info.touch.location)) return false;
    isOn_.set(!isOn_.get());
    return true;
  }

 private:
  Node* node_;
  std::weak_ptr<bool> token_;
  Binding<bool> isOn_;
};

class ToggleElement final : public ControlElement {
 public:
  ToggleElement(Binding<bool> isOn, Element label) : isOn_(std::move(isOn)), label_(std::move(label)) {}
  Role role() const override { return Role::toggle; }
  void build(Node& node) const override {
    // The spacer sits between label and switch, and since the tracker is given this outer node, a
    // tap on the label or the gap flips the flag too.
    node.setChild(HStack(VerticalAlignment::center, 8,
                         {label_, Spacer(), Element(std::make_shared<SwitchElement>(isOn_.get()))}));
  }
  std::unique_ptr<TouchTracker> track(Node& node, const TouchInfo&) const override {
    if (!node.env().isEnabled) return nullptr;
    return std::make_unique<FlipTracker>(node, isOn_);
  }
  void accessibility(const Node& node, AccessibilityInfo& info) const override {
    // The row is presented as one item, with the value as the text 1 or 0.
    info.children = AccessibilityChildren::combine;
    info.traits = info.traits | AccessibilityTraits::isButton;
    info.value = std::string(1, isOn_.get() ? '1' : '0');
    if (node.env().isEnabled) {
      // The action captures a copy of the binding rather than this element, so it doesn't depend
      // on the element's lifetime. A disabled toggle sets no action, matching its refusal of
      // touches.
      Binding<bool> flag = isOn_;
      info.action = [flag] { flag.set(!flag.get()); };
    }
  }

 private:
  Binding<bool> isOn_;
  Element label_;
};

}  // namespace

Toggle::Toggle(std::string label, Binding<bool> isOn) : Toggle(std::move(isOn), Text(std::move(label))) {}

Toggle::Toggle(Binding<bool> isOn, Element label)
    : Element(std::make_shared<ToggleElement>(std::move(isOn), std::move(label))) {}

}  // namespace tavro::ui
