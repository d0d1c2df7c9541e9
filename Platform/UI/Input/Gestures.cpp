/*
 * Turns touches into taps, drags, long presses and swipes. A modifier wraps a view in an element
 * that widens the hit area to the whole frame and, for taps and drags, makes a tracker for each
 * touch; the tracker then follows that touch from landing to lift or cancel. Trackers hold a bare
 * node pointer together with a weak token of the node's life, and the token is checked before the
 * node is used. Long presses also depend on a main-queue timer, and swipes keep their offset and
 * return animation per node.
 */
#include "Platform/UI/Input/Gestures.h"

#include <cmath>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/UI/Tree/Node.h"
#include "Platform/UI/Tree/ViewTree.h"
#include "Platform/UI/Tree/Wrapper.h"

namespace tavro::ui {

namespace {

// A wrapper whose whole frame takes touches, where its content takes none.
class TouchableWrapper : public Wrapper {
 public:
  using Wrapper::Wrapper;
  // A view that takes touches is one target, whatever its content.
  bool isTransparent(const Node&) const override { return false; }
  Node* hitTest(Node& node, Point p) const override {
    // The content is asked first, so a nested target wins over this wrapper; the frame only
    // catches what the content leaves.
    if (Node* inner = ElementImpl::hitTest(node, p)) return inner;
    if (!node.env().isEnabled || !node.frame().contains(p)) return nullptr;
    return &node;
  }
};

// A tap: the touch lifts inside the view, not far from where it landed.
class TapTracker final : public TouchTracker {
 public:
  TapTracker(Node& node, std::function<void()> f, HandlerOwner owner)
      : node_(&node), token_(node.liveToken()), f_(std::move(f)), owner_(std::move(owner)) {}
  bool ended(const TouchInfo& info) override {
    // The token comes first: once it has expired, node_ must not be read.
    if (token_.expired() || !node_->frame().contains(info.touch.location)) return false;
    if (info.distance() > TAP_SLOP * 3) return false;
    // The handler runs in the scope of the owner captured when the element was built, not of
    // whatever is current at the lift.
    NodeScope scope(owner_.get(node_));
    if (f_) f_();
    return true;
  }

 private:
  Node* node_;
  std::weak_ptr<bool> token_;
  std::function<void()> f_;
  HandlerOwner owner_;
};

class OnTapElement final : public TouchableWrapper {
 public:
  OnTapElement(Element child, std::function<void()> f) : TouchableWrapper(std::move(child)), f_(std::move(f)) {}
  std::unique_ptr<TouchTracker> track(Node& node, const TouchInfo&) const override {
    if (!node.env().isEnabled) return nullptr;
    // The tracker gets its own copy of the handler, so it does not depend on this element staying
    // alive during the touch.
    return std::make_unique<TapTracker>(node, f_, owner_);
  }

 private:
  std::function<void()> f_;
  HandlerOwner owner_ = HandlerOwner::current();
};

class DragTracker final : public TouchTracker {
 public:
  DragTracker(Node& node, DragGesture g, HandlerOwner owner)
      : node_(&node), token_(node.liveToken()), g_(std::move(g)), owner_(std::move(owner)) {}
  bool began(const TouchInfo& info) override {
    // A minimum distance above 0 leaves the start to moved(); with 0 the drag is active, and
    // reported, from the landing.
    if (g_.minimumDistance() > 0) return false;
    active_ = true;
    report(info, g_.changed());
    return true;
  }
  bool moved(const TouchInfo& info) override {
    if (!active_) {
      // With a minimum of 10, a move of 6 is not reported and one of 12 starts the drag. The first
      // report then carries the full 12, since the minimum is not subtracted.
      if (info.distance() < g_.minimumDistance()) return false;
      active_ = true;
    }
    report(info, g_.changed());
    return true;
  }
  bool ended(const TouchInfo& info) override {
    // A touch that never became a drag ends without calling the handler.
    if (!active_) return false;
    active_ = false;
    report(info, g_.ended());
    return true;
  }
  void cancelled() override {
    if (!active_) return;
    // Cleared before the handler runs, so a cancelled drag cannot report an end afterwards.
    active_ = false;
    if (!g_.cancelled() || token_.expired()) return;
    NodeScope scope(owner_.get(node_));
    g_.cancelled()();
  }

 private:
  void report(const TouchInfo& info, const std::function<void(const DragValue&)>& f) {
    if (!f || token_.expired()) return;
    // The origin is read anew for each report. With the frame at (20, 50), a touch at (30, 70) is
    // (10, 20) in local space; otherwise it is passed on unshifted. The translation does not
    // depend on the origin.
    Point origin = g_.space() == CoordinateSpace::local ? node_->frame().origin() : Point{};
    DragValue v;
    v.location = {info.touch.location.x - origin.x, info.touch.location.y - origin.y};
    v.startLocation = {info.start.x - origin.x, info.start.y - origin.y};
    v.translation = {info.translation().x, info.translation().y};
    v.velocity = info.velocity;
    v.time = info.touch.seconds();
    NodeScope scope(owner_.get(node_));
    f(v);
  }

  Node* node_;
  std::weak_ptr<bool> token_;
  DragGesture g_;
  HandlerOwner owner_;
  bool active_ = false;
};

class DragElement final : public TouchableWrapper {
 public:
  DragElement(Element child, DragGesture g) : TouchableWrapper(std::move(child)), g_(std::move(g)) {}
  std::unique_ptr<TouchTracker> track(Node& node, const TouchInfo&) const override {
    if (!node.env().isEnabled) return nullptr;
    return std::make_unique<DragTracker>(node, g_, owner_);
  }

 private:
  DragGesture g_;
  HandlerOwner owner_ = HandlerOwner::current();
};

// Adds no tracker of its own; the inherited hit test alone makes the gaps in the content
// touchable.
class ContentShapeElement final : public TouchableWrapper {
 public:
  using TouchableWrapper::TouchableWrapper;
};

}  // namespace

LongPressTracker::LongPressTracker(Node& node, double duration, std::function<void(Node&)> fire)
    : node_(&node), token_(node.liveToken()), duration_(duration), fire_(std::move(fire)) {}

// Returns false because nothing is recognised yet: the press claims the touch only when the timer
// fires.
bool LongPressTracker::began(const TouchInfo&) {
  timer_ = DispatchQueue::main().timer(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(duration_)),
                                       [this] { fire(); });
  return false;
}

bool LongPressTracker::moved(const TouchInfo& info) {
  // Straying too far gives up the press for good; coming back does not restart the timer.
  if (info.distance() > TAP_SLOP) timer_.cancel();
  return false;
}

bool LongPressTracker::ended(const TouchInfo&) {
  timer_.cancel();
  // True only after the press has fired, so a shorter touch is left to other trackers.
  return fired_;
}

void LongPressTracker::cancelled() {
  timer_.cancel();
}

void LongPressTracker::fire() {
  if (token_.expired()) return;
  fired_ = true;
  claim();
  // After the handler only this local copy is used, none of the tracker's own members.
  Node* n = node_;
  if (fire_) fire_(*n);
  // The press comes from a timer and not from a touch event, so the tree is updated here.
  n->tree().update();
}

SwipeTracker::SwipeTracker(Node& node, Axis axis, double finishFraction, double finishSpeed)
    : node_(&node), token_(node.liveToken()), axis_(axis), fraction_(finishFraction), speed_(finishSpeed) {}

bool SwipeTracker::moved(const TouchInfo& info) {
  if (token_.expired()) return false;
  Point t = info.translation();
  double along = axis_ == Axis::horizontal ? t.x : t.y;
  double across = axis_ == Axis::horizontal ? t.y : t.x;
  if (!active_) {
    // Only a move in the positive direction that is at least as long as its sideways part starts a
    // swipe: 30 along and 40 across does not.
    if (along < TAP_SLOP || std::abs(along) < std::abs(across)) return false;
    active_ = true;
  }
  // Once active, dragging back past the start holds the offset at 0.
  offset(*node_) = std::max(0.0, along);
  // Replacing the animation drops any spring still running, so the view follows the finger.
  snap(*node_) = Animated<double>(offset(*node_));
  node_->tree().setNeedsDisplay();
  return true;
}

bool SwipeTracker::ended(const TouchInfo& info) {
  if (!active_ || token_.expired()) return false;
  double v = axis_ == Axis::horizontal ? info.velocity.x : info.velocity.y;
  // Distance or speed is enough. With a length of 400 and a fraction of 0.5 the offset must pass
  // 200, unless the speed exceeds its limit. Taking the length as at least 1 keeps the threshold
  // above 0 for a view without extent.
  if (offset(*node_) > std::max(1.0, length(*node_)) * fraction_ || v > speed_) {
    finish(*node_);
  } else {
    snapBack(*node_);
  }
  return true;
}

void SwipeTracker::cancelled() {
  if (active_ && !token_.expired()) snapBack(*node_);
}

void SwipeTracker::snapBack(Node& node) {
  Animated<double>& s = snap(node);
  // The spring has to take its start from the offset before that is set to 0 below; from then on
  // only the animation carries the remaining distance.
  s = Animated<double>(offset(node));
  s.set(0.0, Animation::spring(0.35, 0), node.tree().presentationTime());
  offset(node) = 0;
  node.tree().setNeedsDisplay();
}

namespace modifier {

Element gesture(const Element& e, const DragGesture& g) {
  return Element(std::make_shared<DragElement>(e, g));
}
Element onTapGesture(const Element& e, std::function<void()> f) {
  return Element(std::make_shared<OnTapElement>(e, std::move(f)));
}
Element contentShape(const Element& e) {
  return Element(std::make_shared<ContentShapeElement>(e));
}

}  // namespace modifier

}  // namespace tavro::ui
