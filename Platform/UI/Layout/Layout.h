#pragma once

#include <optional>
#include <vector>

#include "Platform/UI/Layout/Alignment.h"
#include "Platform/UI/Layout/Geometry.h"

namespace tavro::ui {

class Node;

// The spacing a stack uses when none is given.
inline constexpr double DEFAULT_SPACING = 8;

// Two-pass layout of a row or a column: the stack offers its children the space left, least
// flexible first, so fixed-size children keep their size and flexible ones share the rest.
struct StackLayout {
  Axis axis = Axis::vertical;
  double spacing = DEFAULT_SPACING;
  HorizontalAlignment columnAlignment = HorizontalAlignment::center;  // a column's children
  VerticalAlignment rowAlignment = VerticalAlignment::center;         // a row's children

  Size measure(const std::vector<Node*>& children, Proposal p) const;
  // `p` is the proposal the stack's own size came from.
  void place(const std::vector<Node*>& children, Rect frame, Proposal p) const;
  std::optional<double> firstBaseline(const std::vector<Node*>& children, Proposal p) const;

 private:
  struct Plan {
    std::vector<Size> sizes;
    std::vector<Proposal> proposals;
    std::vector<std::optional<double>> baselines;
    Size total;
    double baselineAbove = 0;  // rows aligned on the first baseline
  };
  Plan plan(const std::vector<Node*>& children, Proposal p) const;
};

// Children laid over each other, each aligned in the union of their sizes.
struct OverlayLayout {
  Alignment alignment = Alignment::center;
  Size measure(const std::vector<Node*>& children, Proposal p) const;
  void place(const std::vector<Node*>& children, Rect frame, Proposal p) const;
  std::optional<double> firstBaseline(const std::vector<Node*>& children, Proposal p) const;
};

// The one content child of a wrapper (a modifier, a custom view), laid out in the wrapper's
// space. A transparent child with several views is laid out as a column.
Size measureContent(Node& node, Proposal p);
void placeContent(Node& node, Rect frame, Proposal p);
std::optional<double> baselineContent(Node& node, Proposal p);
// The same for any one child node.
Size measureView(Node* child, Proposal p);
void placeView(Node* child, Rect frame, Proposal p);
std::optional<double> baselineView(Node* child, Proposal p);

// The area a container (a navigation level, a sheet) gives the views in it to measure their safe
// area against: `full` is what a background may fill, `safe` what content keeps to.
struct ContainerGeometry {
  Rect full;
  Rect safe;
};

// `frame` run on to the edge of the full area on every edge in `edges` where it reaches the edge
// of the safe area (a background under the status bar and the home indicator).
Rect extendedIntoSafeArea(const Node& node, Rect frame, Edges edges);

// Where a child of `size` goes inside `outer` for `alignment`.
Rect alignedRect(Rect outer, Size size, Alignment alignment);

}  // namespace tavro::ui
