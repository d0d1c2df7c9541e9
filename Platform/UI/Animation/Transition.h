#pragma once

#include <vector>

#include "Platform/UI/Layout/Geometry.h"

namespace tavro::ui {

// One edge of a rectangle (moves, toolbar placements).
enum class Edge { top, leading, bottom, trailing };

// How a view comes in and goes out when it is inserted or removed under an animation. Without an
// animation views come and go at once, whatever their transition.
//
//   Transition::move(Edge::bottom).combined(Transition::opacity())
//   Transition::asymmetric(Transition::move(Edge::trailing), Transition::move(Edge::leading))
class Transition {
 public:
  // One effect, as it stands when the view is fully out.
  struct Effect {
    // `custom`: no effect of its own; the view reads its progress and draws its way in itself.
    enum class Kind { opacity, scale, move, custom } kind = Kind::opacity;
    double amount = 0;  // scale: the size when out
    UnitPoint anchor = UnitPoint::center();
    Edge edge = Edge::bottom;
  };

  // A view that comes and goes at once (no effect of its own).
  static Transition identity();
  static Transition opacity();
  static Transition scale(double amount = 0, UnitPoint anchor = UnitPoint::center());
  // Slides in from (and out to) an edge, by the view's own size.
  static Transition move(Edge edge);
  static Transition asymmetric(const Transition& insertion, const Transition& removal);
  // A way in and out that the view draws itself (presentations).
  static Transition custom();

  Transition combined(const Transition& other) const;

  const std::vector<Effect>& insertion() const { return insertion_; }
  const std::vector<Effect>& removal() const { return removal_; }

 private:
  // The same effect both ways.
  static Transition both(const Effect& e);
  std::vector<Effect> insertion_;
  std::vector<Effect> removal_;
};

// What a transition does to a view at one point of its way: `progress` 1 is the view in place,
// 0 fully out.
struct TransitionLook {
  double alpha = 1;
  double scale = 1;
  UnitPoint anchor = UnitPoint::center();
  double dx = 0, dy = 0;

  static TransitionLook of(const std::vector<Transition::Effect>& effects, double progress, Size size);
  bool isIdentity() const { return alpha >= 1 && scale == 1 && dx == 0 && dy == 0; }
};

// How the content of one view (a text, a symbol) changes under an animation.
enum class ContentTransition {
  identity,      // the new content replaces the old at once
  opacity,       // the old content fades out while the new fades in
  numericText,   // the same, with the old figures rolling up and the new ones rising in
  symbolReplace  // the same, with the old symbol shrinking and the new one growing
};

}  // namespace tavro::ui
