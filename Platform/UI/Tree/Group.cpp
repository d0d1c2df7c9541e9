/*
 * Provides two views that take no place of their own: both report themselves transparent, so
 * Node::layoutChildren passes through them to the children they hold, which for the empty view are
 * none.
 */
#include "Platform/UI/Tree/Group.h"

#include "Platform/UI/Tree/Node.h"

namespace tavro::ui {

class EmptyView::Impl final : public ElementImpl {
 public:
  bool isTransparent(const Node&) const override { return true; }
};

const std::shared_ptr<const ElementImpl>& EmptyView::shared() {
  // Made on the first call and handed out again by later ones.
  static const std::shared_ptr<const ElementImpl> empty = std::make_shared<Impl>();
  return empty;
}

namespace {

class GroupImpl final : public ElementImpl {
 public:
  explicit GroupImpl(Elements children) : children_(std::move(children)) {}
  bool isTransparent(const Node&) const override { return true; }
  void build(Node& node) const override { node.setChildren(children_); }

 private:
  Elements children_;
};

}  // namespace

Group::Group(Elements children) : Element(std::make_shared<GroupImpl>(std::move(children))) {}

}  // namespace tavro::ui
