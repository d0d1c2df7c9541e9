#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "Platform/UI/Tree/Binding.h"

namespace tavro::ui {

class Node;

// Storage that a node keeps for one state field, one state object or one stored preference of
// its view. The owner is cleared when the node leaves the tree, so writes from late closures
// land in the box but rebuild nothing.
struct SlotBase {
  virtual ~SlotBase() = default;
  Node* owner = nullptr;
  void changed() const;
};

template <class T>
struct StateBox final : SlotBase {
  explicit StateBox(T v) : value(std::move(v)) {}
  T value;
};

// While a node copies its view into the storage it keeps for the view's whole life, the fields
// being constructed find their node here and bind to the storage the node keeps for them, keyed
// by their offset inside the view (the same for every value of one view type).
class MountScope {
 public:
  MountScope(Node& node, const void* base, std::size_t size);
  ~MountScope();
  MountScope(const MountScope&) = delete;
  MountScope& operator=(const MountScope&) = delete;

  // The scope binding `field` (an address inside the view being mounted), or null.
  static MountScope* containing(const void* field);
  // Whether a view is being mounted on this thread now.
  static bool active();
  Node& node() const { return node_; }
  std::size_t offsetOf(const void* field) const {
    return std::size_t(static_cast<const char*>(field) - static_cast<const char*>(base_));
  }

 private:
  Node& node_;
  const void* base_;
  std::size_t size_;
  MountScope* previous_;
};

// A state field copied during a mount but not inside the view being mounted: it lives in a
// container or on the heap, where no node keeps it, so it would start afresh at every rebuild.
// Reported at once (logged, and thrown as std::logic_error).
[[noreturn]] void reportStrayState(const char* kind, const std::type_info& type);

// Finds or makes the slot of a field; defined with Node.
std::shared_ptr<SlotBase> nodeSlot(Node& node, std::size_t offset, const std::type_info& type,
                                   const std::function<std::shared_ptr<SlotBase>()>& make);

// Marks an initial value that is computed only when the state is first created for a node.
template <class F>
struct Lazy {
  F make;
};
template <class F>
Lazy<F> lazy(F make) {
  return Lazy<F>{std::move(make)};
}

// A state field of a view. The value lives in the tree: it survives every rebuild of the same
// view at the same place and starts afresh when the view is created anew. Copies of a State (in
// closures, in bindings) share the same value, so they stay safe after the view has gone.
template <class T>
class State {
 public:
  State() : State(T{}) {}
  explicit State(T initial) : init_([v = std::move(initial)] { return v; }) {}
  template <class F>
  explicit State(Lazy<F> initial) : init_(std::move(initial.make)) {}

  State(const State& other) : init_(other.init_) { bindOrShare(other); }
  State(State&& other) : init_(other.init_) { bindOrShare(other); }
  // A rebuilt view hands over its fields: a bound state keeps its own value.
  State& operator=(const State& other) {
    if (!bound_) {
      init_ = other.init_;
      box_ = other.box_;
      attached_ = other.attached_;
    }
    return *this;
  }
  State& operator=(State&& other) { return *this = static_cast<const State&>(other); }

  const T& get() const { return box().value; }
  const T& operator*() const { return get(); }
  const T* operator->() const { return &get(); }
  operator const T&() const { return get(); }  // NOLINT: state reads like its value

  // Views are values, so their fields are written through const access, as closures see them.
  void set(T value) const {
    auto& b = box();
    if constexpr (std::equality_comparable<T>) {
      if (b.value == value) return;
    }
    b.value = std::move(value);
    b.changed();
  }
  const State& operator=(T value) const {
    set(std::move(value));
    return *this;
  }
  // Edits the value in place (append to a list, toggle a flag).
  template <class F>
  void modify(F&& edit) const {
    auto& b = box();
    edit(b.value);
    b.changed();
  }

  Binding<T> binding() const {
    auto b = shared();
    return Binding<T>([b] { return b->value; },
                      [b](T v) {
                        if constexpr (std::equality_comparable<T>) {
                          if (b->value == v) return;
                        }
                        b->value = std::move(v);
                        b->changed();
                      });
  }

 private:
  using Box = StateBox<T>;

  void bindOrShare(const State& other) {
    if (auto* scope = MountScope::containing(this)) {
      // A field of the view being mounted: the node keeps its value.
      auto init = init_;
      auto slot = nodeSlot(scope->node(), scope->offsetOf(this), typeid(Box),
                           [&init] { return std::make_shared<Box>(init()); });
      box_ = std::static_pointer_cast<Box>(slot);
      bound_ = true;
      attached_ = true;
    } else if (MountScope::active() && !other.attached_) {
      // A fresh state copied during a mount but outside the view: in a container or on the heap.
      reportStrayState("State", typeid(T));
    } else {
      // A copy of a node's state (captured by a closure, handed on in a binding): the same value.
      box_ = other.box_;
      attached_ = other.attached_;
    }
  }
  Box& box() const { return *shared(); }
  const std::shared_ptr<Box>& shared() const {
    if (!box_) box_ = std::make_shared<Box>(init_());
    return box_;
  }

  std::function<T()> init_;
  mutable std::shared_ptr<Box> box_;
  bool bound_ = false;
  bool attached_ = false;  // the value is a node's (bound here or where it was copied from)
};

}  // namespace tavro::ui
