/*
 * Turns a list of children plus a layout value into vertical, horizontal and overlaid stacks. The
 * public constructors fill in a default alignment and spacing, then create a shared element that
 * holds the layout and the children. At build the children go to the node; measuring, placing and
 * the baseline then hand the node's own children to the layout.
 */
#include "Platform/UI/Layout/Stack.h"

#include "Platform/UI/Drawing/DrawContext.h"
#include "Platform/UI/Layout/Layout.h"
#include "Platform/UI/Tree/Node.h"

namespace tavro::ui {

namespace {

// Rows, columns and overlays differ only in how they lay out their children.
template <class Layout>
class StackElement final : public ElementImpl {
 public:
  StackElement(Layout layout, Elements children) : layout_(layout), children_(std::move(children)) {}
  Role role() const override { return Role::stack; }
  void build(Node& node) const override { node.setChildren(children_); }
  // Works on the node's layout children, not on `children_`, so build() has to run before there is
  // anything to measure or place.
  Size measure(Node& node, Proposal p) const override { return layout_.measure(node.layoutChildren(), p); }
  void place(Node& node, Rect frame, Proposal p) const override { layout_.place(node.layoutChildren(), frame, p); }
  std::optional<double> firstBaseline(Node& node, Proposal p) const override {
    return layout_.firstBaseline(node.layoutChildren(), p);
  }

 private:
  Layout layout_;
  Elements children_;
};

StackLayout column(HorizontalAlignment a, std::optional<double> spacing) {
  StackLayout l;
  l.axis = Axis::vertical;
  l.columnAlignment = a;
  // An explicit 0 is kept, so neighbours touch; the default stands in just for a missing value.
  l.spacing = spacing.value_or(DEFAULT_SPACING);
  return l;
}

StackLayout row(VerticalAlignment a, std::optional<double> spacing) {
  StackLayout l;
  l.axis = Axis::horizontal;
  l.rowAlignment = a;
  l.spacing = spacing.value_or(DEFAULT_SPACING);
  return l;
}

}  // namespace

VStack::VStack(Elements children) : VStack(HorizontalAlignment::center, std::nullopt, std::move(children)) {}
VStack::VStack(std::optional<double> spacing, Elements children)
    : VStack(HorizontalAlignment::center, spacing, std::move(children)) {}
// The shorter constructors delegate here, so the layout is made in one place.
VStack::VStack(HorizontalAlignment a, std::optional<double> spacing, Elements children)
    : Element(std::make_shared<StackElement<StackLayout>>(column(a, spacing), std::move(children))) {}

HStack::HStack(Elements children) : HStack(VerticalAlignment::center, std::nullopt, std::move(children)) {}
HStack::HStack(std::optional<double> spacing, Elements children)
    : HStack(VerticalAlignment::center, spacing, std::move(children)) {}
HStack::HStack(VerticalAlignment a, std::optional<double> spacing, Elements children)
    : Element(std::make_shared<StackElement<StackLayout>>(row(a, spacing), std::move(children))) {}

ZStack::ZStack(Elements children) : ZStack(Alignment::center, std::move(children)) {}
// Overlaid children need no spacing, so the alignment is the whole configuration.
ZStack::ZStack(Alignment a, Elements children)
    : Element(std::make_shared<StackElement<OverlayLayout>>(OverlayLayout{a}, std::move(children))) {}

}  // namespace tavro::ui
