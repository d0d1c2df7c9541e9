/*
 * GoogleTest finds these overloads by argument-dependent lookup in the types' own namespace, so a
 * failed comparison prints coordinates and sizes rather than raw bytes.
 */
#pragma once

#include <ostream>

#include "Platform/UI/Layout/Geometry.h"

namespace tavro::ui {

// Readable values in failure messages.
inline void PrintTo(const Rect& r, std::ostream* os) {
  *os << "{" << r.x << ", " << r.y << ", " << r.width << " x " << r.height << "}";
}
inline void PrintTo(const Size& s, std::ostream* os) {
  *os << "{" << s.width << " x " << s.height << "}";
}
inline void PrintTo(const Point& p, std::ostream* os) {
  *os << "(" << p.x << ", " << p.y << ")";
}

}  // namespace tavro::ui
