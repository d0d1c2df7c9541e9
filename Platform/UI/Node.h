#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "Platform/Observe/Subject.h"
#include "Platform/UI/Element.h"
#include "Platform/UI/Environment.h"
#include "Platform/UI/State.h"
#include "Platform/UI/StateObject.h"
#include "Platform/UI/Task.h"

namespace tavro::ui {

class ViewTree;

// Data a kind of view keeps in its node between builds (text layouts, scroll offsets, the copy of
// a custom view).
struct NodeData {
  virtual ~NodeData() = default;
};

// One child as a build describes it: the element, its key among its siblings (empty: its
// position) and its environment (null: the parent's).
struct ChildEntry {
  Element element;
  std::string key;
  EnvPtr env;
};

// A view in the live tree. Nodes are created when a view first appears at a place and kept for
// as long as builds find the same view there; they hold state, subscriptions, tasks and the
// results of layout. Main thread only.
class Node {
 public:
  Node(ViewTree& tree, Node* parent, Element element, EnvPtr env, std::string key);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  ViewTree& tree() const { return tree_; }
  Node* parent() const { return parent_; }
  const Element& element() const { return element_; }
  const ElementImpl& impl() const { return element_.impl(); }
  const EnvironmentValues& env() const { return *env_; }
  const EnvPtr& envPtr() const { return env_; }
  const std::string& key() const { return key_; }
  const std::vector<std::unique_ptr<Node>>& children() const { return children_; }
  Node* child(std::size_t i) const { return i < children_.size() ? children_[i].get() : nullptr; }

  // Building.
  void build();
  void update(Element element, EnvPtr env);
  void setChildren(std::vector<ChildEntry> entries);
  // Children keyed by their position, in the parent's environment.
  void setChildren(const Elements& elements);
  void setChild(Element element, EnvPtr env = nullptr);
  bool isDirty() const { return dirty_; }
  // Asks for this node's element to be built again at the next update.
  void markDirty();
  // False once the node has left the tree (it may still exist until the tree lets it go).
  bool isLive() const { return live_; }
  std::weak_ptr<bool> liveToken() const { return token_; }

  // Layout.
  Size measure(Proposal p);
  void place(Rect frame, Proposal p);
  std::optional<double> firstBaseline(Proposal p);
  Rect frame() const { return frame_; }
  // The proposal the node was last placed with.
  Proposal placedProposal() const { return placed_; }
  void setFrame(Rect r) { frame_ = r; }
  // The area the subtree paints, for culling and for opacity groups.
  Rect bounds() const { return bounds_; }
  void setBounds(Rect r) { bounds_ = r; }
  // The children a stack lays out: transparent children (groups, conditionals, lists of items)
  // give theirs instead of themselves; empty views give none.
  std::vector<Node*> layoutChildren();
  bool isTransparent() const { return impl().isTransparent(*this); }
  // The axis of the stack that lays this node out directly, if any (spacers and dividers ask).
  std::optional<Axis> stackAxis;
  void invalidateLayout();

  // Drawing and input.
  void draw(DrawContext& ctx);
  Node* hitTest(Point p) { return impl().hitTest(*this, p); }

  // State of the view this node stands for.
  std::shared_ptr<SlotBase> slot(std::size_t key, const std::type_info& type,
                                 const std::function<std::shared_ptr<SlotBase>()>& make);
  // Rebuilds the node when `object` announces a change.
  void observe(ObservableObject& object);
  // Rebuilds the node when `subject` sends (a published value read during the build).
  template <class T>
  void observe(Subject<T>& subject) {
    if (!live_ || subscriptions_.count(&subject)) return;
    subscriptions_.emplace(&subject, subject.subscribe([this, token = liveToken()](const T&) { wake(token, this); }));
  }
  void keepSubscription(const void* key, Subscription s);

  // Tasks that end with this node.
  void adoptTask(TaskHandle handle);

  // Data of the node's kind of view (created on first use).
  template <class T>
  T& data() {
    if (!data_) data_ = std::make_unique<T>();
    return static_cast<T&>(*data_);
  }
  bool hasData() const { return static_cast<bool>(data_); }

  bool appeared = false;

  // Marks the node dirty from any thread: on the main thread at once, else through the main queue.
  static void wake(const std::weak_ptr<bool>& token, Node* node);
  // Ends subscriptions and tasks and marks the subtree as gone.
  void detach();

 private:
  void buildSelf();

  ViewTree& tree_;
  Node* parent_;
  Element element_;
  EnvPtr env_;
  std::string key_;
  std::vector<std::unique_ptr<Node>> children_;
  std::unique_ptr<NodeData> data_;
  std::map<std::size_t, std::shared_ptr<SlotBase>> slots_;
  std::map<const void*, Subscription> subscriptions_;
  std::vector<TaskHandle> tasks_;
  std::shared_ptr<bool> token_ = std::make_shared<bool>(true);
  Rect frame_;
  Rect bounds_;
  Proposal placed_;
  std::uint64_t layoutVersion_ = 1;
  std::uint64_t cacheVersion_ = 0;
  std::vector<std::pair<Proposal, Size>> measureCache_;
  bool dirty_ = false;
  bool live_ = true;
};

// ---- field wrappers that need Node ----

template <class V, V EnvironmentValues::*Member>
Environment<Member>::Environment() {
  if (auto* scope = MountScope::containing(this)) node_ = &scope->node();
}

template <class V, V EnvironmentValues::*Member>
Environment<Member>::Environment(const Environment& other) : node_(other.node_) {
  if (auto* scope = MountScope::containing(this)) node_ = &scope->node();
}

template <class V, V EnvironmentValues::*Member>
const V& Environment<Member>::get() const {
  static const EnvironmentValues defaults;
  Node* n = node_ ? node_ : currentNode();
  return n ? n->env().*Member : defaults.*Member;
}

template <class T>
EnvironmentObject<T>::EnvironmentObject() {
  if (auto* scope = MountScope::containing(this)) node_ = &scope->node();
}

template <class T>
EnvironmentObject<T>::EnvironmentObject(const EnvironmentObject& other) : node_(other.node_) {
  if (auto* scope = MountScope::containing(this)) node_ = &scope->node();
}

template <class T>
T& EnvironmentObject<T>::get() const {
  Node* n = node_ ? node_ : currentNode();
  const EnvironmentValues::Object* o = n ? n->env().template object<T>() : nullptr;
  if (!o) throw std::logic_error(std::string("no environment object of type ") + typeid(T).name());
  if (o->observable) n->observe(*o->observable);
  return *static_cast<T*>(o->pointer);
}

template <class T>
T& ObservedObject<T>::get() const {
  if (!object_) throw std::logic_error(std::string("observed object not set: ") + typeid(T).name());
  if constexpr (std::is_base_of_v<ObservableObject, T>) {
    if (Node* n = currentNode()) n->observe(*object_);
  }
  return *object_;
}

template <class T>
T read(Published<T>& value) {
  if (Node* n = currentNode()) n->observe(value.changes());
  return value.get();
}

template <class T>
void StateObject<T>::bindOrShare(const StateObject& other) {
  if (auto* scope = MountScope::containing(this)) {
    auto make = make_;
    auto s = scope->node().slot(scope->offsetOf(this), typeid(Slot), [&make] {
      auto slot = std::make_shared<Slot>();
      slot->object = make();
      return slot;
    });
    slot_ = std::static_pointer_cast<Slot>(s);
    bound_ = true;
    if constexpr (std::is_base_of_v<ObservableObject, T>) scope->node().observe(*slot_->object);
  } else {
    slot_ = other.slot_;
  }
}

template <class T>
T& StateObject<T>::get() const {
  if (!slot_) {
    slot_ = std::make_shared<Slot>();
    slot_->object = make_();
  }
  return *slot_->object;
}

}  // namespace tavro::ui
