/*
 * Takes the length offered along the enclosing stack's axis and nothing across it; outside a stack
 * it grows both ways.
 */
#include "Platform/UI/Layout/Spacer.h"

#include <algorithm>

#include "Platform/UI/Layout/Layout.h"
#include "Platform/UI/Tree/Node.h"

namespace tavro::ui {

namespace {

class SpacerElement final : public ElementImpl {
 public:
  explicit SpacerElement(double minLength) : min_(minLength) {}
  Role role() const override { return Role::spacer; }
  Size measure(Node& node, Proposal p) const override {
    // With a minimum of 8, an offer of 3 gives 8, an offer of 50 gives 50, and no offer gives 8.
    auto grow = [this](std::optional<double> v) { return v ? std::max(min_, *v) : min_; };
    if (!node.stackAxis) return {grow(p.width), grow(p.height)};
    Axis a = *node.stackAxis;
    return makeSize(a, grow(p.along(a)), 0);
  }

 private:
  double min_;
};

}  // namespace

Spacer::Spacer(std::optional<double> minLength)
    : Element(std::make_shared<SpacerElement>(minLength.value_or(DEFAULT_SPACING))) {}

}  // namespace tavro::ui
