#pragma once

#include <functional>

#include "Platform/UI/Element.h"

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

  double minimumDistance() const { return minimumDistance_; }
  CoordinateSpace space() const { return space_; }
  const std::function<void(const DragValue&)>& changed() const { return changed_; }
  const std::function<void(const DragValue&)>& ended() const { return ended_; }

 private:
  double minimumDistance_;
  CoordinateSpace space_;
  std::function<void(const DragValue&)> changed_;
  std::function<void(const DragValue&)> ended_;
};

namespace modifier {
Element gesture(const Element& e, const DragGesture& g);
Element onTapGesture(const Element& e, int count, std::function<void()> action);
Element onLongPressGesture(const Element& e, double minimumDuration, std::function<void()> action);
// Makes the whole frame of the view take touches, also where it draws nothing.
Element contentShape(const Element& e);
Element allowsHitTesting(const Element& e, bool enabled);
}  // namespace modifier

// How far a touch may travel and still be a tap or a long press.
inline constexpr double TAP_SLOP = 10;
// Two taps this close in time (seconds) are a double tap.
inline constexpr double DOUBLE_TAP_TIME = 0.3;

}  // namespace tavro::ui
