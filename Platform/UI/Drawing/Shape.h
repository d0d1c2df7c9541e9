#pragma once

#include <cairo.h>

#include "Platform/UI/Drawing/Color.h"
#include "Platform/UI/Tree/Element.h"

namespace tavro::ui {

enum class CornerStyle { continuous, circular };

// An outline that fills whatever frame it is given. As a view it is filled with the foreground
// colour; `fill`, `stroke` and `strokeBorder` paint it otherwise. Shapes also clip and back views
// (`clipShape`, `background(color, shape)`).
class Shape : public Modifiers<Shape> {
 public:
  enum class Kind { rectangle, roundedRectangle, capsule, circle };

  Element fill(Color color) const;
  // A line of `width` centred on the outline.
  Element stroke(Color color, double width = 1) const;
  // A line of `width` inside the outline.
  Element strokeBorder(Color color, double width = 1) const;
  Element toElement() const;
  operator Element() const { return toElement(); }  // NOLINT: shapes stand where views do

  Kind kind() const { return kind_; }
  double cornerRadius() const { return radius_; }
  CornerStyle cornerStyle() const { return style_; }

  // Adds the outline inside `r` to the current path.
  void addPath(cairo_t* cr, Rect r) const;

 protected:
  Shape(Kind kind, double radius = 0, CornerStyle style = CornerStyle::continuous)
      : kind_(kind), radius_(radius), style_(style) {}

 private:
  Kind kind_;
  double radius_;
  CornerStyle style_;
};

class Rectangle : public Shape {
 public:
  Rectangle() : Shape(Kind::rectangle) {}
};

// Corners are continuous by default: the curve eases into the straight edges instead of
// meeting them as a quarter circle.
class RoundedRectangle : public Shape {
 public:
  explicit RoundedRectangle(double cornerRadius, CornerStyle style = CornerStyle::continuous)
      : Shape(Kind::roundedRectangle, cornerRadius, style) {}
};

class Capsule : public Shape {
 public:
  Capsule() : Shape(Kind::capsule) {}
};

class Circle : public Shape {
 public:
  Circle() : Shape(Kind::circle) {}
};

}  // namespace tavro::ui
