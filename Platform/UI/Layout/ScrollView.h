#pragma once

#include "Platform/UI/Tree/Element.h"

namespace tavro::ui {

// Content as long (or wide) as it likes, shown through a viewport that takes the space offered;
// the wheel moves it, and so do the arrow, page, Home and End keys while the view tapped last is
// inside it. Its offset is kept across rebuilds.
class ScrollView : public Element {
 public:
  explicit ScrollView(Element content, Axes axes = Axes::vertical, bool showsIndicators = true);
};

// The scroll offset of a scroll view node, in points (tests).
Point scrollOffset(const Node& node);

}  // namespace tavro::ui
