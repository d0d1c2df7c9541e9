#pragma once

#include "Platform/UI/Tree/Element.h"
#include "Platform/UI/Tree/Node.h"

namespace tavro::ui {

// The environment a modifier hands its content: `edit` applied to the node's own. When the values
// come out as they did in the build before, the content gets the very same environment.
EnvPtr editedEnvironment(Node& node, const std::function<void(EnvironmentValues&)>& edit);

// A modifier with one content view that adds nothing to layout (an id, environment values,
// handlers): it joins a stack the way its content does and reports its content's frame.
class Wrapper : public ElementImpl {
 public:
  explicit Wrapper(Element child) : child_(std::move(child)) {}
  void build(Node& node) const override { node.setChild(child_); }
  bool passesFrameThrough() const override { return true; }
  bool isTransparent(const Node& node) const override {
    const Node* c = node.child(0);
    return c && c->isTransparent();
  }

 protected:
  Element child_;
};

// A control: the whole of its frame takes touches while it is enabled, whatever it draws.
class ControlElement : public ElementImpl {
 public:
  Node* hitTest(Node& node, Point p) const override;
};

// A modifier that changes layout or drawing: it is one view whatever its content is.
class LayoutWrapper : public Wrapper {
 public:
  using Wrapper::Wrapper;
  bool isTransparent(const Node&) const override { return false; }
  bool passesFrameThrough() const override { return false; }
};

}  // namespace tavro::ui
