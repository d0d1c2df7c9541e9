#pragma once

#include <functional>

#include "Platform/UI/Tree/Element.h"

namespace tavro::ui {

// What a geometry reader knows about the space it was given.
struct GeometryProxy {
  Size size;
  // Its frame in the window, in points.
  Rect frame;
};

// Takes all the space offered and builds its content for that size; the content is rebuilt
// whenever the size changes (before the lifecycle runs, so handlers see the settled size).
// The content starts at the top leading corner.
class GeometryReader : public Element {
 public:
  explicit GeometryReader(std::function<Element(const GeometryProxy&)> content);
};

}  // namespace tavro::ui
