/*
 * Connects platform views, which keep their own state, to the element tree. EmbedBase finds the
 * view held in a node's data and forwards measuring, placing, drawing, hit testing and wheel
 * events to it, while a RawTracker carries each finger's touches. Requests go the other way: a
 * layer climbs to its topmost layer, whose view passes the redraw to the tree. A view reaches the
 * tree only between attach and detach, and layout and redraw requests also need its node's token
 * to be alive.
 */
#include "Platform/UI/Hosts/PlatformView.h"

#include <algorithm>

#include "Platform/UI/Tree/Node.h"
#include "Platform/UI/Tree/ViewTree.h"

namespace tavro::ui {

// ---- layers ----

Layer::~Layer() {
  // Sublayers are shared and may outlive this layer, so their raw back pointers are cleared;
  // hostView would otherwise follow them into freed memory.
  for (auto& s : sublayers_) s->superlayer_ = nullptr;
}

void Layer::setFrame(Rect r) {
  if (r == frame_) return;
  frame_ = r;
  setNeedsDisplay();
}

void Layer::setBackgroundColor(Color c) {
  background_ = c;
  setNeedsDisplay();
}

// The layer leaves its old parent first, so it is never in two lists. Adding a layer that is
// already a child moves it to the end, where it is drawn over its siblings.
void Layer::addSublayer(std::shared_ptr<Layer> layer) {
  if (!layer || layer.get() == this) return;
  layer->removeFromSuperlayer();
  layer->superlayer_ = this;
  sublayers_.push_back(std::move(layer));
  setNeedsDisplay();
}

void Layer::removeFromSuperlayer() {
  Layer* parent = superlayer_;
  if (!parent) return;
  superlayer_ = nullptr;
  // The parent may hold the last reference: keep this layer alive until the call returns.
  std::shared_ptr<Layer> keep;
  auto& list = parent->sublayers_;
  auto it = std::find_if(list.begin(), list.end(), [this](const auto& s) { return s.get() == this; });
  if (it != list.end()) {
    keep = *it;
    list.erase(it);
  }
  // The redraw is asked for through the parent, because this layer has lost its link to the view.
  parent->setNeedsDisplay();
}

// Only the topmost layer's view_ counts. The result is null for layers not hung under a view's own
// layer, and their redraw requests then do nothing.
PlatformView* Layer::hostView() const {
  const Layer* l = this;
  while (l->superlayer_) l = l->superlayer_;
  return l->view_;
}

void Layer::setNeedsDisplay() {
  if (PlatformView* v = hostView()) v->setNeedsDisplay();
}

// The frame is taken relative to the superlayer: with origin (100, 200) and a frame at (10, 5) the
// layer is drawn at (110, 205), and a sublayer at (4, 4) lands at (114, 209). Sublayers are not
// clipped here.
void Layer::render(DrawContext& ctx, Point origin) {
  Rect r{origin.x + frame_.x, origin.y + frame_.y, frame_.width, frame_.height};
  if (!background_.isClear()) {
    ctx.setSource(background_);
    cairo_rectangle(ctx.cr, r.x, r.y, r.width, r.height);
    cairo_fill(ctx.cr);
  }
  drawContent(ctx, r);
  for (auto& s : sublayers_) s->render(ctx, r.origin());
}

void Layer::drawContent(DrawContext&, Rect) {}

// ---- platform views ----

PlatformView::PlatformView() : layer_(std::make_shared<Layer>()) {
  layer_->view_ = this;
}

// Others may still hold the shared layer, so its pointer to this view is cleared; later redraw
// requests from it then find no view.
PlatformView::~PlatformView() {
  detach();
  layer_->view_ = nullptr;
}

double PlatformView::density() const {
  return tree_ ? std::max(1.0, tree_->displayScale()) : 1.0;
}

void PlatformView::setAlpha(double a) {
  alpha_ = std::clamp(a, 0.0, 1.0);
  setNeedsDisplay();
}

// The flag is set even without a tree, so the layout is done at the next placement.
void PlatformView::setNeedsLayout() {
  needsLayout_ = true;
  if (tree_ && !token_.expired()) tree_->setNeedsLayout();
}

void PlatformView::setNeedsDisplay() {
  if (tree_ && !token_.expired()) tree_->setNeedsDisplay();
}

void PlatformView::draw(DrawContext&, Rect) {}

// A missing or infinite dimension becomes 0: a proposal of width 320 and no height gives 320 by 0.
Size PlatformView::sizeThatFits(Proposal p) const {
  auto finite = [](std::optional<double> v) { return v && std::isfinite(*v) ? *v : 0.0; };
  return {finite(p.width), finite(p.height)};
}

bool PlatformView::becomeFirstResponder() {
  if (!canBecomeFirstResponder() || !tree_) return false;
  return tree_->setFirstResponder(this);
}

bool PlatformView::resignFirstResponder() {
  if (tree_ && isFirstResponder()) tree_->resignFirstResponder(this);
  return true;
}

bool PlatformView::isFirstResponder() const {
  return tree_ && tree_->firstResponder() == this;
}

void PlatformView::attach(ViewTree* tree, Node* node) {
  tree_ = tree;
  node_ = node;
  token_ = node ? node->liveToken() : std::weak_ptr<bool>();
  needsLayout_ = true;
}

// Resigning needs tree_, so it comes before the pointers are cleared. Repeated calls return at
// once, which matters because the element, the node data and the destructor each call this.
void PlatformView::detach() {
  if (!tree_) return;
  resignFirstResponder();
  tree_ = nullptr;
  node_ = nullptr;
  token_.reset();
  active_.clear();
}

// Layout depends on the size alone, since bounds start at 0: moving a 100 by 50 view down by 80
// needs no new layout. The layer's frame is written directly, which skips the redraw request in
// Layer::setFrame.
void PlatformView::setFrame(Rect frame) {
  if (frame == frame_) return;
  bool resized = frame.size() != frame_.size();
  frame_ = frame;
  layer_->frame_ = bounds();
  if (resized) needsLayout_ = true;
}

void PlatformView::layoutIfNeeded() {
  if (!needsLayout_) return;
  // Cleared before the call, so that a setNeedsLayout made inside layoutSubviews is kept for the
  // next pass.
  needsLayout_ = false;
  layoutSubviews();
}

// The touch is recorded before the handler runs and, for a lifted or cancelled finger, erased only
// after it. Inside touchesEnded, activeTouches() therefore still includes the finger that is
// lifting.
void PlatformView::deliver(const Touch& touch) {
  std::vector<Touch> one{touch};
  switch (touch.phase) {
    case TouchPhase::began:
      active_[touch.id] = touch;
      touchesBegan(one);
      break;
    case TouchPhase::moved:
      active_[touch.id] = touch;
      touchesMoved(one);
      break;
    case TouchPhase::ended:
      active_[touch.id] = touch;
      touchesEnded(one);
      active_.erase(touch.id);
      break;
    case TouchPhase::cancelled:
      active_[touch.id] = touch;
      touchesCancelled(one);
      active_.erase(touch.id);
      break;
  }
}

// ---- embedding ----

namespace detail {

void attachView(Node& node, PlatformView& view) {
  view.attach(&node.tree(), &node);
}

// Null before the first build has stored a view, and also when makeView returned none, so callers
// check the result.
PlatformView* EmbedBase::viewOf(const Node& node) {
  auto* d = node.existingData<EmbedDataBase>();
  return d ? d->view.get() : nullptr;
}

Size EmbedBase::measure(Node& node, Proposal p) const {
  PlatformView* v = viewOf(node);
  return v ? v->sizeThatFits(p) : Size{};
}

// The frame is set first so that layoutSubviews sees the new bounds.
void EmbedBase::place(Node& node, Rect frame, Proposal) const {
  if (PlatformView* v = viewOf(node)) {
    v->setFrame(frame);
    v->layoutIfNeeded();
  }
}

// The view's own drawing and its layers share one alpha, with the layers on top. Drawing uses the
// shown frame, whereas hitTest uses the node's frame.
void EmbedBase::draw(Node& node, DrawContext& ctx) const {
  PlatformView* v = viewOf(node);
  if (!v) return;
  Rect r = node.shownFrame();
  paintWithAlpha(ctx, r, v->alpha(), [&] {
    v->draw(ctx, r);
    v->layer().render(ctx, r.origin());
  });
}

// A view at alpha 0.01 or below is treated as invisible and takes no touches.
Node* EmbedBase::hitTest(Node& node, Point p) const {
  PlatformView* v = viewOf(node);
  if (!v || !v->userInteractionEnabled || v->alpha() <= 0.01 || !node.frame().contains(p)) return nullptr;
  return &node;
}

namespace {

// Hands a finger's events to the platform view it landed on, in the view's coordinates. The view
// owns the finger from the landing on.
class RawTracker final : public TouchTracker {
 public:
  explicit RawTracker(Node& node) : node_(&node), token_(node.liveToken()) {}
  bool began(const TouchInfo& info) override {
    send(info.touch);
    return true;
  }
  bool moved(const TouchInfo& info) override {
    send(info.touch);
    return true;
  }
  bool ended(const TouchInfo& info) override {
    send(info.touch);
    return true;
  }
  // No touch comes with a cancel, so the last one sent is repeated with its phase changed.
  void cancelled() override {
    Touch t = last_;
    t.phase = TouchPhase::cancelled;
    send(t);
  }
  bool isExclusive() const override {
    PlatformView* v = token_.expired() ? nullptr : EmbedBase::viewOf(*node_);
    return v && v->exclusiveTouch;
  }

 private:
  void send(Touch t) {
    if (token_.expired()) return;
    PlatformView* v = EmbedBase::viewOf(*node_);
    if (!v) return;
    // Kept in window coordinates, before the conversion below. A cancel passes through here again
    // and would otherwise have the view's origin subtracted twice. For a view at (20, 100), a
    // touch at (50, 130) is delivered as (30, 30).
    last_ = t;
    Rect f = v->frame();
    t.location = {t.location.x - f.x, t.location.y - f.y};
    v->deliver(t);
  }
  Node* node_;
  std::weak_ptr<bool> token_;
  Touch last_;
};

}  // namespace

std::unique_ptr<TouchTracker> EmbedBase::track(Node& node, const TouchInfo&) const {
  PlatformView* v = viewOf(node);
  if (!v || !v->userInteractionEnabled) return nullptr;
  // Without multiple touch a view follows one finger at a time.
  if (!v->multipleTouchEnabled && !v->activeTouches().empty()) return nullptr;
  return std::make_unique<RawTracker>(node);
}

bool EmbedBase::wheeled(Node& node, const WheelEvent& wheel) const {
  PlatformView* v = viewOf(node);
  return v && v->userInteractionEnabled && v->wheel(wheel);
}

// The view only overrides what it sets: hidden is never turned back to false, and an empty label
// leaves the existing one in place.
void EmbedBase::accessibility(const Node& node, AccessibilityInfo& info) const {
  PlatformView* v = viewOf(node);
  if (!v) return;
  if (v->accessibilityHidden) info.hidden = true;
  if (!v->accessibilityLabel.empty()) info.label = v->accessibilityLabel;
}

}  // namespace detail

PlatformView* platformViewOf(const Node& node) {
  return detail::EmbedBase::viewOf(node);
}

}  // namespace tavro::ui
