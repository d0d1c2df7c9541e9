#pragma once

#include <new>
#include <utility>

#include "Platform/UI/Tree/Element.h"
#include "Platform/UI/Tree/Node.h"

namespace tavro::ui {

// The base of a custom view: a copyable value with a `body()` that returns its content.
//
//   struct Badge : View<Badge> {
//     std::string label;
//     State<bool> lit{false};
//     Element body() const { return Text(label).padding(4).onTapGesture([this] { lit = !lit; }); }
//   };
//
// Its node keeps one copy of the value at a fixed address for as long as the view stays in the
// tree, so closures in the body may capture `this`; each rebuild by the parent replaces the
// copy's inputs in place while its state fields keep their values.
template <class D>
class View : public Modifiers<D> {
 public:
  Element toElement() const { return Element(static_cast<const D&>(*this)); }
};

template <class V>
struct ViewStorage final : NodeData {
  V* view = nullptr;
  void* memory = nullptr;
  ~ViewStorage() override { clear(); }
  void clear() {
    if (view) view->~V();
    view = nullptr;
    if (memory) ::operator delete(memory, std::align_val_t(alignof(V)));
    memory = nullptr;
  }
};

template <class V>
class ViewElement final : public ElementImpl {
 public:
  explicit ViewElement(V value) : value_(std::move(value)) {}

  Role role() const override { return Role::view; }
  bool passesFrameThrough() const override { return true; }

  void build(Node& node) const override {
    auto& storage = node.data<ViewStorage<V>>();
    if (!storage.memory) storage.memory = ::operator new(sizeof(V), std::align_val_t(alignof(V)));
    if (storage.view) {
      storage.view->~V();
      storage.view = nullptr;
    }
    {
      // Copying under the scope binds every state field to the node's storage by its offset,
      // the same for the first mount and every later rebuild.
      MountScope scope(node, storage.memory, sizeof(V));
      storage.view = new (storage.memory) V(value_);
    }
    Element content;
    {
      NodeScope scope(&node);
      content = storage.view->body();
    }
    node.setChild(std::move(content));
  }

  bool isTransparent(const Node& node) const override {
    const Node* c = node.child(0);
    return c && c->isTransparent();
  }

  const V& value() const { return value_; }

 private:
  V value_;
};

}  // namespace tavro::ui
