/*
 * Value types for layout in points: positions, sizes, rectangles, insets, edge sets and the
 * proposals a parent offers its children. The helpers that read or build a value along and across
 * an axis let one stack routine serve both rows and columns. Rectangles store an origin and a
 * length in each direction, with y growing downwards, and work out their far edges on demand.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace tavro::ui {

// Lengths are points: the window and the PNG renderer multiply by their scale factor only when
// they rasterise, so layout never depends on the pixel density.
inline constexpr double infinity = std::numeric_limits<double>::infinity();

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double minX() const { return x; }
  double minY() const { return y; }
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  double midX() const { return x + width / 2; }
  double midY() const { return y + height / 2; }
  Point origin() const { return {x, y}; }
  Size size() const { return {width, height}; }
  Point center() const { return {midX(), midY()}; }
  // The near edges count as inside and the far edges do not, so a point on the border of two
  // adjoining rectangles belongs to one of them. With x 0 and width 10, x = 10 is outside.
  bool contains(Point p) const { return p.x >= x && p.x < maxX() && p.y >= y && p.y < maxY(); }
  // Strict comparisons: rectangles that only touch along an edge do not intersect.
  bool intersects(const Rect& o) const { return x < o.maxX() && o.x < maxX() && y < o.maxY() && o.y < maxY(); }
  // An empty rectangle still counts with its origin: {10, 10, 5, 5} united with a default
  // rectangle gives {0, 0, 15, 15}.
  Rect united(const Rect& o) const {
    double nx = std::min(x, o.x);
    double ny = std::min(y, o.y);
    return {nx, ny, std::max(maxX(), o.maxX()) - nx, std::max(maxY(), o.maxY()) - ny};
  }
  // Without an overlap the lengths are held at zero instead of going negative, so the result is
  // empty and contains no point.
  Rect intersected(const Rect& o) const {
    double nx = std::max(x, o.x);
    double ny = std::max(y, o.y);
    return {nx, ny, std::max(0.0, std::min(maxX(), o.maxX()) - nx), std::max(0.0, std::min(maxY(), o.maxY()) - ny)};
  }
  Rect offsetBy(double dx, double dy) const { return {x + dx, y + dy, width, height}; }
  // Takes dx off both sides, so the width shrinks by twice dx and turns negative once dx is more
  // than half of it. Negative arguments grow the rectangle.
  Rect insetBy(double dx, double dy) const { return {x + dx, y + dy, width - 2 * dx, height - 2 * dy}; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// Edges as a set, for padding and safe areas.
enum class Edges : unsigned {
  none = 0,
  top = 1,
  leading = 2,
  bottom = 4,
  trailing = 8,
  horizontal = leading | trailing,
  vertical = top | bottom,
  all = top | leading | bottom | trailing,
};
constexpr Edges operator|(Edges a, Edges b) {
  return Edges(unsigned(a) | unsigned(b));
}
// True when the two sets share at least one edge, so a query for horizontal also succeeds on a set
// that holds only leading.
constexpr bool has(Edges set, Edges e) {
  return (unsigned(set) & unsigned(e)) != 0;
}

struct EdgeInsets {
  double top = 0;
  double leading = 0;
  double bottom = 0;
  double trailing = 0;

  static EdgeInsets all(double v) { return {v, v, v, v}; }
  static EdgeInsets on(Edges edges, double v) {
    return {has(edges, Edges::top) ? v : 0, has(edges, Edges::leading) ? v : 0, has(edges, Edges::bottom) ? v : 0,
            has(edges, Edges::trailing) ? v : 0};
  }
  double horizontal() const { return leading + trailing; }
  double vertical() const { return top + bottom; }
  friend bool operator==(const EdgeInsets&, const EdgeInsets&) = default;
};

enum class Axis { horizontal, vertical };

enum class Axes : unsigned { horizontal = 1, vertical = 2, both = 3 };
constexpr bool has(Axes set, Axes a) {
  return (unsigned(set) & unsigned(a)) != 0;
}

// What a parent offers a child in each dimension: a length, infinity ("as much as you like") or
// nothing ("your ideal size").
struct Proposal {
  std::optional<double> width;
  std::optional<double> height;

  static Proposal ideal() { return {}; }
  static Proposal of(Size s) { return {s.width, s.height}; }
  std::optional<double> along(Axis a) const { return a == Axis::horizontal ? width : height; }
  std::optional<double> across(Axis a) const { return a == Axis::horizontal ? height : width; }
  // The inverse of along and across: for a vertical axis the along value becomes the height.
  static Proposal make(Axis a, std::optional<double> along, std::optional<double> across) {
    return a == Axis::horizontal ? Proposal{along, across} : Proposal{across, along};
  }
  friend bool operator==(const Proposal&, const Proposal&) = default;
};

inline double along(Size s, Axis a) {
  return a == Axis::horizontal ? s.width : s.height;
}
inline double across(Size s, Axis a) {
  return a == Axis::horizontal ? s.height : s.width;
}
inline Size makeSize(Axis a, double along, double across) {
  return a == Axis::horizontal ? Size{along, across} : Size{across, along};
}

// A point inside a rectangle in unit coordinates: (0, 0) is the top leading corner.
struct UnitPoint {
  double x = 0.5;
  double y = 0.5;
  static constexpr UnitPoint center() { return {0.5, 0.5}; }
  static constexpr UnitPoint top() { return {0.5, 0}; }
  static constexpr UnitPoint bottom() { return {0.5, 1}; }
  static constexpr UnitPoint topLeading() { return {0, 0}; }
};

}  // namespace tavro::ui
