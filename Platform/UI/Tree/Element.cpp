/*
 * The behaviour an element inherits when it overrides nothing: layout and baseline questions go to
 * the node's content, drawing and touches go to its children, and building and the lifecycle hooks
 * do nothing.
 */
#include "Platform/UI/Tree/Element.h"

#include "Platform/UI/Drawing/DrawContext.h"
#include "Platform/UI/Layout/Layout.h"
#include "Platform/UI/Tree/Group.h"
#include "Platform/UI/Tree/Node.h"
#include "Platform/UI/Tree/Wrapper.h"

namespace tavro::ui {

void ElementImpl::build(Node&) const {}

bool ElementImpl::isTransparent(const Node&) const {
  return false;
}

Size ElementImpl::measure(Node& node, Proposal p) const {
  return measureContent(node, p);
}

void ElementImpl::place(Node& node, Rect frame, Proposal p) const {
  placeContent(node, frame, p);
}

std::optional<double> ElementImpl::firstBaseline(Node& node, Proposal p) const {
  return baselineContent(node, p);
}

void ElementImpl::draw(Node& node, DrawContext& ctx) const {
  // Children on their way out are drawn too, where they stood.
  node.drawChildren(ctx);
}

Node* ElementImpl::hitTest(Node& node, Point p) const {
  const auto& kids = node.children();
  for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
    if (Node* hit = (*it)->hitTest(p)) return hit;
  }
  return nullptr;
}

// A control takes the touch itself without asking its children, so a label inside it is never the
// hit node. When disabled it answers null, and the search moves on to what lies behind.
Node* ControlElement::hitTest(Node& node, Point p) const {
  if (!node.env().isEnabled || !node.frame().contains(p)) return nullptr;
  return &node;
}

void ElementImpl::appeared(Node&) const {}
void ElementImpl::disappeared(Node&) const {}
void ElementImpl::detached(Node&) const {}

// The shared empty view stands in for a null pointer, because impl() dereferences without a check.
Element::Element() : impl_(EmptyView::shared()) {}

}  // namespace tavro::ui
