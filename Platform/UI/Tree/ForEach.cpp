/*
 * Turns a list of keyed items into children of a transparent node, so the enclosing stack takes
 * them as its own.
 */
#include "Platform/UI/Tree/ForEach.h"

#include "Platform/UI/Tree/Node.h"

namespace tavro::ui {

namespace {

class ForEachImpl final : public ElementImpl {
 public:
  explicit ForEachImpl(std::vector<ForEach::Item> items) : items_(std::move(items)) {}
  bool isTransparent(const Node&) const override { return true; }
  void build(Node& node) const override {
    std::vector<ChildEntry> entries;
    entries.reserve(items_.size());
    // The child is entered under its item's key rather than its position: key 7 gives "id:7"
    // wherever the item stands in the list.
    for (const auto& item : items_) entries.push_back({item.element, "id:" + item.key, nullptr});
    node.setChildren(std::move(entries));
  }

 private:
  std::vector<ForEach::Item> items_;
};

}  // namespace

ForEach::ForEach(std::vector<Item> items) : Element(std::make_shared<ForEachImpl>(std::move(items))) {}

}  // namespace tavro::ui
