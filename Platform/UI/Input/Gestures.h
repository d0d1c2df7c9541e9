#pragma once

#include <functional>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/UI/Animation/Animation.h"
#include "Platform/UI/Tree/Element.h"

namespace tavro::ui {

// Where a gesture reports its locations: in the view it is attached to, or in the window.
enum class CoordinateSpace { local, global };

// A drag as a gesture reports it.
struct DragValue {
  Point location;
  Point startLocation;
  Size translation;
  Point velocity;   // points per second
  double time = 0;  // the touch's time stamp, seconds
};

// A drag that begins once the finger has travelled `minimumDistance` points (0: as it lands).
// While it is under way the drag owns the touch: buttons under the finger let it go.
//
//   .gesture(DragGesture(30).onEnded([this](const DragValue& v) { swipe(v.translation.width); }))
class DragGesture {
 public:
  explicit DragGesture(double minimumDistance = 10, CoordinateSpace space = CoordinateSpace::local)
      : minimumDistance_(minimumDistance), space_(space) {}
  DragGesture onChanged(std::function<void(const DragValue&)> f) const {
    DragGesture g = *this;
    g.changed_ = std::move(f);
    return g;
  }
  DragGesture onEnded(std::function<void(const DragValue&)> f) const {
    DragGesture g = *this;
    g.ended_ = std::move(f);
    return g;
  }
  // A drag under way that the system takes away (focus lost, the view gone) ends without
  // `onEnded`; what it held (a key, a repeat) is let go here.
  DragGesture onCancelled(std::function<void()> f) const {
    DragGesture g = *this;
    g.cancelled_ = std::move(f);
    return g;
  }

  double minimumDistance() const { return minimumDistance_; }
  CoordinateSpace space() const { return space_; }
  const std::function<void(const DragValue&)>& changed() const { return changed_; }
  const std::function<void(const DragValue&)>& ended() const { return ended_; }
  const std::function<void()>& cancelled() const { return cancelled_; }

 private:
  double minimumDistance_;
  CoordinateSpace space_;
  std::function<void(const DragValue&)> changed_;
  std::function<void(const DragValue&)> ended_;
  std::function<void()> cancelled_;
};

namespace modifier {
Element gesture(const Element& e, const DragGesture& g);
// Makes the whole frame of the view take touches, also where it draws nothing.
Element contentShape(const Element& e);
}  // namespace modifier

// How far a touch may travel and still be a tap or a long press.
inline constexpr double TAP_SLOP = 10;
// Two taps this close in time (seconds) are a double tap.
inline constexpr double DOUBLE_TAP_TIME = 0.3;
// How long a press rests before it is a long press (seconds).
inline constexpr double LONG_PRESS_TIME = 0.5;

// A press that must rest `duration` seconds without moving away: when its time is up it claims the
// touch and calls `fire` with its node; a press that lifts or moves away first does nothing. The
// lift after a long press counts as acted on, so the pressed view keeps the keys.
class LongPressTracker : public TouchTracker {
 public:
  LongPressTracker(Node& node, double duration, std::function<void(Node&)> fire);
  bool began(const TouchInfo& info) override;
  bool moved(const TouchInfo& info) override;
  bool ended(const TouchInfo& info) override;
  void cancelled() override;

 protected:
  bool fired() const { return fired_; }
  Node* node() const { return token_.expired() ? nullptr : node_; }

 private:
  void fire();
  Node* node_;
  std::weak_ptr<bool> token_;
  double duration_;
  std::function<void(Node&)> fire_;
  Timer timer_;
  bool fired_ = false;
};

// A drag along one axis (towards larger x or y) that moves something with the finger and, let
// go far enough or fast enough, finishes it; otherwise it springs back. Swiping a screen off its
// stack and a sheet down use it.
class SwipeTracker : public TouchTracker {
 public:
  SwipeTracker(Node& node, Axis axis, double finishFraction, double finishSpeed);
  bool moved(const TouchInfo& info) override;
  bool ended(const TouchInfo& info) override;
  void cancelled() override;

 protected:
  // The offset the finger has moved it by, and its spring back (both kept in the node's data).
  virtual double& offset(Node& node) = 0;
  virtual Animated<double>& snap(Node& node) = 0;
  // The length the fraction is of.
  virtual double length(Node& node) = 0;
  // Let go far or fast enough.
  virtual void finish(Node& node) = 0;

 private:
  void snapBack(Node& node);
  Node* node_;
  std::weak_ptr<bool> token_;
  Axis axis_;
  double fraction_;
  double speed_;
  bool active_ = false;
};

}  // namespace tavro::ui
