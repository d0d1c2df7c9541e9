/*
 * Turns a condition or an index into a transparent wrapper that holds the chosen view and a branch
 * number. Node::setChildren compares the number through sameView, so another branch means a new
 * node with new state.
 */
#include "Platform/UI/Tree/If.h"

#include "Platform/UI/Tree/Node.h"

namespace tavro::ui {

namespace {

class BranchImpl final : public ElementImpl {
 public:
  BranchImpl(int index, Element child) : index_(index), child_(std::move(child)) {}
  int branch() const override { return index_; }
  bool isTransparent(const Node&) const override { return true; }
  void build(Node& node) const override { node.setChild(child_); }

 private:
  int index_;
  Element child_;
};

}  // namespace

// Hiding moves the branch from 0 to -1, which replaces the node.
If::If(bool condition, Element then)
    : Element(std::make_shared<BranchImpl>(condition ? 0 : -1, condition ? std::move(then) : Element())) {}

If::If(bool condition, Element then, Element otherwise)
    : Element(std::make_shared<BranchImpl>(condition ? 0 : 1, condition ? std::move(then) : std::move(otherwise))) {}

// An index out of range is still kept as the branch: with two choices, 5 and 6 both show nothing
// yet count as different views.
Select::Select(int index, Elements choices)
    : Element(std::make_shared<BranchImpl>(
          index, index >= 0 && std::size_t(index) < choices.size() ? choices[std::size_t(index)] : Element())) {}

}  // namespace tavro::ui
