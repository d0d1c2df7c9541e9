/*
 * Shows a row of equal segments with a highlight behind the selected one, and reports which
 * segment a tap lifts on. The element holds the selection it was given and never changes it: a tap
 * only calls select, and the highlight moves once the caller builds the picker again with a new
 * index. The highlight's position lives in the node's data, so it carries over from one build to
 * the next; build sets its target and draw reads it at the current time.
 */
#include "Platform/UI/Controls/SegmentedPicker.h"

#include <algorithm>
#include <cmath>

#include "Platform/UI/Controls/ControlLook.h"
#include "Platform/UI/Controls/Text.h"
#include "Platform/UI/Drawing/DrawContext.h"
#include "Platform/UI/Drawing/Shape.h"
#include "Platform/UI/Layout/Layout.h"
#include "Platform/UI/Tree/Node.h"
#include "Platform/UI/Tree/ViewTree.h"
#include "Platform/UI/Tree/Wrapper.h"

namespace tavro::ui {

namespace {

constexpr double HEIGHT = 32;
constexpr double RADIUS = 9;
constexpr double INSET = 2;

struct PickerData final : NodeData {
  // False until the first build, which puts the highlight in place without sliding it in.
  bool ready = false;
  Animated<double> at;  // the selection's position, in segments
};

class PickTracker final : public TouchTracker {
 public:
  PickTracker(Node& node, std::size_t count, std::function<void(std::size_t)> select, HandlerOwner owner)
      : node_(&node), token_(node.liveToken()), count_(count), select_(std::move(select)), owner_(std::move(owner)) {}
  // Only the lift counts, so a finger may land on one segment and choose another. Tapping the
  // segment already selected reports it again.
  bool ended(const TouchInfo& info) override {
    if (token_.expired() || count_ == 0) return false;
    Rect f = node_->frame();
    if (!f.contains(info.touch.location)) return false;
    // In a picker 300 wide with 3 segments, x = 150 gives 1.5 and so segment 1. The clamp keeps a
    // lift on the far edge from giving 3, one past the last.
    auto i = std::size_t(std::clamp((info.touch.location.x - f.x) / f.width * double(count_), 0.0, double(count_ - 1)));
    NodeScope scope(owner_.get(node_));
    select_(i);
    return true;
  }

 private:
  Node* node_;
  std::weak_ptr<bool> token_;
  std::size_t count_;
  std::function<void(std::size_t)> select_;
  HandlerOwner owner_;
};

class PickerElement final : public ControlElement {
 public:
  PickerElement(std::string title, std::vector<std::string> labels, int selected,
                std::function<void(std::size_t)> select)
      : title_(std::move(title)), labels_(std::move(labels)), selected_(selected), select_(std::move(select)) {}

  Role role() const override { return Role::picker; }
  std::string accessibilityLabel() const override { return title_; }

  void build(Node& node) const override {
    auto& d = node.data<PickerData>();
    double target = selected_;
    if (!d.ready) {
      d.at = Animated<double>(target);
      d.ready = true;
    } else if (d.at.target() != target) {
      auto a = animationFor(node);
      // A change made outside an animation still slides, with a short spring, unless the tree
      // wants its animations settled.
      if (!a && !node.tree().animationsSettled()) a = Animation::spring(0.3, 0);
      d.at.set(target, a, presentationTime(node));
    }
    Elements texts;
    for (std::size_t i = 0; i < labels_.size(); ++i) {
      texts.push_back(Text(labels_[i])
                          .font(Font::system(13, int(i) == selected_ ? FontWeight::semibold : FontWeight::medium))
                          .lineLimit(1)
                          .minimumScaleFactor(0.7));
    }
    node.setChildren(texts);
  }

  Size measure(Node& node, Proposal p) const override {
    double widest = 0;
    for (auto& c : node.children()) widest = std::max(widest, c->measure(Proposal::ideal()).width);
    // All segments are as wide as the widest label plus 16: with a widest label of 44 and three
    // segments, 60 * 3 = 180.
    double ideal = (widest + 16) * double(std::max<std::size_t>(1, labels_.size()));
    return {p.width && std::isfinite(*p.width) ? *p.width : ideal, HEIGHT};
  }

  void place(Node& node, Rect frame, Proposal) const override {
    const std::size_t n = node.children().size();
    if (n == 0) return;
    double w = frame.width / double(n);
    for (std::size_t i = 0; i < n; ++i) {
      Rect cell{frame.x + w * double(i), frame.y, w, frame.height};
      // Leaves 4 free on each side of a label. The lower bound of 0 keeps very narrow segments
      // from offering a negative width.
      Proposal q{std::max(0.0, w - 8), std::nullopt};
      Size s = node.child(i)->measure(q);
      node.child(i)->place(alignedRect(cell, s, Alignment::center), q);
    }
  }

  std::optional<double> firstBaseline(Node&, Proposal) const override { return std::nullopt; }

  void draw(Node& node, DrawContext& ctx) const override {
    auto& d = node.data<PickerData>();
    Rect f = node.shownFrame();
    const std::size_t n = std::max<std::size_t>(1, labels_.size());
    const double w = f.width / double(n);
    // Track, highlight and labels are painted as one group, so a disabled picker fades as a whole.
    paintWithAlpha(ctx, f, node.env().isEnabled ? 1.0 : 0.5, [&] {
      cairo_new_path(ctx.cr);
      RoundedRectangle(RADIUS).addPath(ctx.cr, f);
      ctx.setSource(controlLook::segmentTrack());
      cairo_fill(ctx.cr);
      // A negative selection shows no highlight once any movement towards it has ended.
      if (selected_ >= 0 || d.at.isRunning(ctx.now)) {
        if (d.at.isRunning(ctx.now)) ctx.keepAnimating();
        // The position is a fraction of segments while sliding: 0.5 is halfway between the first
        // and the second.
        double at = d.at.at(ctx.now);
        Rect sel{f.x + w * at + INSET, f.y + INSET, w - 2 * INSET, f.height - 2 * INSET};
        cairo_new_path(ctx.cr);
        // A faint copy half a unit lower serves as the shadow and must be painted before the
        // highlight that covers it. Taking the inset off the radius, 9 - 2 = 7, keeps its corners
        // parallel to the track's.
        RoundedRectangle(RADIUS - INSET).addPath(ctx.cr, sel.offsetBy(0, 0.5));
        cairo_set_source_rgba(ctx.cr, 0, 0, 0, 0.08);
        cairo_fill(ctx.cr);
        cairo_new_path(ctx.cr);
        RoundedRectangle(RADIUS - INSET).addPath(ctx.cr, sel);
        ctx.setSource(controlLook::segmentSelected());
        cairo_fill(ctx.cr);
      }
      // The labels come last, or the highlight would hide the selected one.
      node.drawChildren(ctx);
    });
  }

  std::unique_ptr<TouchTracker> track(Node& node, const TouchInfo&) const override {
    if (!node.env().isEnabled) return nullptr;
    // The tracker gets its own copies of the count, callback and owner, so it does not depend on
    // this element staying in place during the touch.
    return std::make_unique<PickTracker>(node, labels_.size(), select_, owner_);
  }

 private:
  std::string title_;
  std::vector<std::string> labels_;
  int selected_;
  std::function<void(std::size_t)> select_;
  HandlerOwner owner_ = HandlerOwner::current();
};

}  // namespace

SegmentedPicker::SegmentedPicker(std::string title, std::vector<std::string> labels, int selected,
                                 std::function<void(std::size_t)> select)
    : Element(std::make_shared<PickerElement>(std::move(title), std::move(labels), selected, std::move(select))) {}

}  // namespace tavro::ui
