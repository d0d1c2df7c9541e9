/*
 * Turns touches on a view into tap, drag and long-press callbacks. A modifier wraps the element;
 * the gesture wrapper's hitTest() makes its whole frame a target, and track() hands out a new
 * tracker unless the view is disabled. A tracker returns true from began(), moved() or ended() to
 * take the touch. It checks the node's live token before using the node, and callbacks run under
 * the HandlerOwner captured when the element was made.
 */
#include "Platform/UI/Gestures.h"

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/UI/Node.h"
#include "Platform/UI/ViewTree.h"
#include "Platform/UI/Wrapper.h"

namespace tavro::ui {

namespace {

// A wrapper whose whole frame takes touches, where its content takes none.
class TouchableWrapper : public Wrapper {
 public:
  using Wrapper::Wrapper;
  // A view that takes touches is one target, whatever its content.
  bool isTransparent(const Node&) const override { return false; }
  // The content is asked first, so a target nested inside wins over this wrapper.
  Node* hitTest(Node& node, Point p) const override {
    if (Node* inner = ElementImpl::hitTest(node, p)) return inner;
    if (!node.env().isEnabled || !node.frame().contains(p)) return nullptr;
    return &node;
  }
};

// Kept on the node because each touch gets a new tracker, and a double tap is counted across two
// of them. A lastTap of -1 means no tap is pending.
struct TapData final : NodeData {
  double lastTap = -1;
  int count = 0;
};

class TapTracker final : public TouchTracker {
 public:
  TapTracker(Node& node, int count, std::function<void()> f, HandlerOwner owner)
      : node_(&node), token_(node.liveToken()), count_(count), f_(std::move(f)), owner_(std::move(owner)) {}
  bool moved(const TouchInfo&) override { return false; }
  bool ended(const TouchInfo& info) override {
    if (token_.expired() || !node_->frame().contains(info.touch.location)) return false;
    if (info.distance() > TAP_SLOP * 3) return false;
    auto& d = node_->data<TapData>();
    double t = info.touch.timestamp;
    // With count_ 2, taps at 1.0 s and 1.2 s count 1 and then 2, which fires; a second tap at 1.5
    // s instead comes too late and counts as 1 again.
    d.count = d.lastTap >= 0 && t - d.lastTap <= DOUBLE_TAP_TIME ? d.count + 1 : 1;
    d.lastTap = t;
    if (d.count < count_) return count_ > 1;  // a first tap of a double tap is taken, and waits
    // Cleared before the handler runs, so a third quick tap starts a new series instead of
    // extending this one.
    d.count = 0;
    d.lastTap = -1;
    NodeScope scope(owner_.get(node_));
    if (f_) f_();
    return true;
  }

 private:
  Node* node_;
  std::weak_ptr<bool> token_;
  int count_;
  std::function<void()> f_;
  HandlerOwner owner_;
};

class OnTapElement final : public TouchableWrapper {
 public:
  OnTapElement(Element child, int count, std::function<void()> f)
      : TouchableWrapper(std::move(child)), count_(std::max(1, count)), f_(std::move(f)) {}
  std::unique_ptr<TouchTracker> track(Node& node, const TouchInfo&) const override {
    if (!node.env().isEnabled) return nullptr;
    return std::make_unique<TapTracker>(node, count_, f_, owner_);
  }

 private:
  int count_;
  std::function<void()> f_;
  HandlerOwner owner_ = HandlerOwner::current();
};

class DragTracker final : public TouchTracker {
 public:
  DragTracker(Node& node, DragGesture g, HandlerOwner owner)
      : node_(&node), token_(node.liveToken()), g_(std::move(g)), owner_(std::move(owner)) {}
  // Only a minimum distance of 0 or less takes the touch as it lands; otherwise moved() decides.
  bool began(const TouchInfo& info) override {
    if (g_.minimumDistance() > 0) return false;
    active_ = true;
    report(info, g_.changed());
    return true;
  }
  // The distance is tested only until the drag starts: with a minimum of 30, 29 points are ignored
  // and 30 begin it, and moving back afterwards does not end it.
  bool moved(const TouchInfo& info) override {
    if (!active_) {
      if (info.distance() < g_.minimumDistance()) return false;
      active_ = true;
    }
    report(info, g_.changed());
    return true;
  }
  bool ended(const TouchInfo& info) override {
    if (!active_) return false;
    report(info, g_.ended());
    return true;
  }

 private:
  void report(const TouchInfo& info, const std::function<void(const DragValue&)>& f) {
    if (!f || token_.expired()) return;
    // Only the two locations depend on the space. With the frame's origin at (20, 100), a touch at
    // (50, 130) is reported as (30, 30) in local space and unchanged in global; translation and
    // velocity are the same in both.
    Point origin = g_.space() == CoordinateSpace::local ? node_->frame().origin() : Point{};
    DragValue v;
    v.location = {info.touch.location.x - origin.x, info.touch.location.y - origin.y};
    v.startLocation = {info.start.x - origin.x, info.start.y - origin.y};
    v.translation = {info.translation().x, info.translation().y};
    v.velocity = info.velocity;
    v.time = info.touch.timestamp;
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

class LongPressTracker final : public TouchTracker {
 public:
  LongPressTracker(Node& node, double duration, std::function<void()> f, HandlerOwner owner)
      : node_(&node), token_(node.liveToken()), duration_(duration), f_(std::move(f)), owner_(std::move(owner)) {}
  // Starts the timer but returns false, so the touch stays unclaimed until fire() claims it.
  bool began(const TouchInfo&) override {
    timer_ = DispatchQueue::main().timer(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(duration_)),
                                         [this] { fire(); });
    return false;
  }
  bool moved(const TouchInfo& info) override {
    // Exactly 10 points still holds; beyond that the press is over, and moving back does not
    // restart the timer.
    if (info.distance() > TAP_SLOP) timer_.cancel();
    return false;
  }
  bool ended(const TouchInfo&) override {
    timer_.cancel();
    return fired_;
  }
  void cancelled() override { timer_.cancel(); }

 private:
  // Runs from the main queue's timer, not from a touch callback, so it claims the touch itself and
  // updates the tree after the handler. fired_ makes the later ended() report the touch as taken.
  void fire() {
    if (token_.expired()) return;
    fired_ = true;
    claim();
    Node* node = node_;
    ViewTree::runHandler(owner_.get(node), [&] {
      if (f_) f_();
    });
    node->tree().update();
  }

  Node* node_;
  std::weak_ptr<bool> token_;
  double duration_;
  std::function<void()> f_;
  HandlerOwner owner_;
  Timer timer_;
  bool fired_ = false;
};

class LongPressElement final : public TouchableWrapper {
 public:
  LongPressElement(Element child, double duration, std::function<void()> f)
      : TouchableWrapper(std::move(child)), duration_(duration), f_(std::move(f)) {}
  std::unique_ptr<TouchTracker> track(Node& node, const TouchInfo&) const override {
    if (!node.env().isEnabled) return nullptr;
    return std::make_unique<LongPressTracker>(node, duration_, f_, owner_);
  }

 private:
  double duration_;
  std::function<void()> f_;
  HandlerOwner owner_ = HandlerOwner::current();
};

class ContentShapeElement final : public TouchableWrapper {
 public:
  using TouchableWrapper::TouchableWrapper;
};

class HitTestingElement final : public Wrapper {
 public:
  HitTestingElement(Element child, bool enabled) : Wrapper(std::move(child)), enabled_(enabled) {}
  void build(Node& node) const override {
    // Nested settings can only narrow: below an ancestor that turned hit testing off, passing true
    // leaves the environment as it is and does not turn it on again.
    if (enabled_ || !node.env().allowsHitTesting) {
      node.setChild(child_);
      return;
    }
    node.setChild(child_, editedEnvironment(node, [](EnvironmentValues& v) { v.allowsHitTesting = false; }));
  }

 private:
  bool enabled_;
};

}  // namespace

namespace modifier {

Element gesture(const Element& e, const DragGesture& g) {
  return Element(std::make_shared<DragElement>(e, g));
}
Element onTapGesture(const Element& e, int count, std::function<void()> f) {
  return Element(std::make_shared<OnTapElement>(e, count, std::move(f)));
}
Element onLongPressGesture(const Element& e, double duration, std::function<void()> f) {
  return Element(std::make_shared<LongPressElement>(e, duration, std::move(f)));
}
Element contentShape(const Element& e) {
  return Element(std::make_shared<ContentShapeElement>(e));
}
Element allowsHitTesting(const Element& e, bool enabled) {
  return Element(std::make_shared<HitTestingElement>(e, enabled));
}

}  // namespace modifier

}  // namespace tavro::ui
