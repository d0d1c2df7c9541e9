/*
 * Implements the views that only structure others: they report themselves as transparent and draw
 * nothing. Group and ForEach turn their elements into child specs when built, while If and Select
 * settle on one child at construction and keep a branch number beside it. The number tells one
 * choice from another even where the child elements look alike.
 */
#include "Platform/UI/Group.h"

#include "Platform/UI/Node.h"

namespace tavro::ui {

class EmptyView::Impl final : public ElementImpl {
 public:
  bool isTransparent(const Node&) const override { return true; }
  Size measure(Node&, Proposal) const override { return {}; }
  void place(Node&, Rect, Proposal) const override {}
  std::optional<double> firstBaseline(Node&, Proposal) const override { return std::nullopt; }
};

// Stands here because the cast needs the complete EmptyView::Impl; an element without an
// implementation gives false.
bool Element::isEmptyView() const { return dynamic_cast<const EmptyView::Impl*>(impl_.get()) != nullptr; }

// Made on the first call and then shared by all callers, which works because the object holds no
// state.
const std::shared_ptr<const ElementImpl>& EmptyView::shared() {
  static const std::shared_ptr<const ElementImpl> empty = std::make_shared<Impl>();
  return empty;
}

namespace {

class GroupImpl final : public ElementImpl {
 public:
  explicit GroupImpl(Elements children) : children_(std::move(children)) {}
  bool isTransparent(const Node&) const override { return true; }
  void build(Node& node) const override {
    std::vector<ChildSpec> specs;
    specs.reserve(children_.size());
    for (const auto& c : children_) specs.push_back({c, {}, nullptr});
    node.setChildren(std::move(specs));
  }

 private:
  Elements children_;
};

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

class ForEachImpl final : public ElementImpl {
 public:
  explicit ForEachImpl(std::vector<ForEach::Item> items) : items_(std::move(items)) {}
  bool isTransparent(const Node&) const override { return true; }
  void build(Node& node) const override {
    std::vector<ChildSpec> specs;
    specs.reserve(items_.size());
    // The key comes from the item, not its position: an item with key "a" is "id:a" wherever it
    // moves in the list.
    for (const auto& item : items_) specs.push_back({item.element, "id:" + item.key, nullptr});
    node.setChildren(std::move(specs));
  }

 private:
  std::vector<ForEach::Item> items_;
};

}  // namespace

Group::Group(Elements children) : Element(std::make_shared<GroupImpl>(std::move(children))) {}

// Hidden is branch -1, not 0, so showing or hiding changes the branch number as well as the child.
If::If(bool condition, Element then)
    : Element(std::make_shared<BranchImpl>(condition ? 0 : -1, condition ? std::move(then) : Element())) {}

If::If(bool condition, Element then, Element otherwise)
    : Element(std::make_shared<BranchImpl>(condition ? 0 : 1, condition ? std::move(then) : std::move(otherwise))) {}

// An index outside the choices keeps its own number: with three choices, index 5 gives branch 5
// and a default Element.
Select::Select(int index, Elements choices)
    : Element(std::make_shared<BranchImpl>(
          index, index >= 0 && std::size_t(index) < choices.size() ? choices[std::size_t(index)] : Element())) {}

ForEach::ForEach(std::vector<Item> items) : Element(std::make_shared<ForEachImpl>(std::move(items))) {}

}  // namespace tavro::ui
