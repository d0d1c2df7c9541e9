#pragma once

#include <cairo.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "Platform/Observe/Subject.h"
#include "Platform/UI/Animation/Animation.h"
#include "Platform/UI/Animation/Transition.h"
#include "Platform/UI/Tree/Element.h"
#include "Platform/UI/Tree/Environment.h"
#include "Platform/UI/Tree/State.h"
#include "Platform/UI/Tree/StateObject.h"
#include "Platform/UI/Tree/Task.h"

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

// A view that comes in or goes out under an animation: the effects of its transition and how far
// it is on its way (1 in place, 0 fully out).
struct TransitionState {
  std::vector<Transition::Effect> effects;
  Animated<double> progress{1.0};
  bool removal = false;
};

// A view in the live tree. Nodes are created when a view first appears at a place and kept for
// as long as builds find the same view there; they hold state, subscriptions, tasks and the
// results of layout. Main thread only.
//
// Three things happen to a node apart from rebuilding. It can be hidden (a screen covered by a
// pushed one): it disappears and draws nothing, but keeps its state, tasks and subscriptions,
// and appears again when it is shown. It can leave under an animation: it disappears and is
// detached at once, and goes on drawing its way out until its transition ends. And it can be
// removed: detached and gone.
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
  // Whether the node was there before the build that is running now.
  bool wasBuiltBefore() const { return builtBefore_; }

  // Visibility apart from removal (see above). A hidden node's subtree is not drawn, takes no
  // input, and does not appear until it is shown.
  bool isHidden() const { return hidden_; }
  // Live, and neither it nor an ancestor hidden.
  bool isOnScreen() const;

  // Layout.
  Size measure(Proposal p);
  void place(Rect frame, Proposal p);
  std::optional<double> firstBaseline(Proposal p);
  // Where layout put the node (the end of any animation on the way there).
  Rect frame() const { return frame_; }
  // Where it is drawn now: its frame, or on the way there while an animation moves it.
  Rect shownFrame() const;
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
  // After layout: starts, redirects or drops the animation of the frame (the tree calls it).
  void noteFramePlaced(const std::optional<Animation>& animation, Instant now);

  // Drawing and input.
  void draw(DrawContext& ctx);
  // Draws a hidden node all the same (a covered screen while the one over it slides in).
  void drawIgnoringHidden(DrawContext& ctx);
  // The children and the children on their way out, in their order.
  void drawChildren(DrawContext& ctx);
  // Only the children on their way out (containers that draw their children themselves).
  void drawLeaving(DrawContext& ctx);
  // One place among the children: the children that left from it, then the child there now
  // (containers that draw their children in an order of their own).
  void drawPlace(DrawContext& ctx, std::size_t index);
  Node* hitTest(Point p);

  // Transitions.
  const TransitionState* transition() const { return transition_.get(); }
  // Starts the node's way in (`removal` false) or out, from `startProgress`.
  void beginTransition(const std::vector<Transition::Effect>& effects, bool removal, const Animation& animation,
                       Instant now, double startProgress);
  // How far the node is on its way in or out now (1 without a transition).
  double transitionProgress() const;
  // The point a removal starts from, when something already moved the node part of the way out
  // (a screen swiped off its stack). Consumed by the next removal.
  double removalStart = 1;
  bool hasLeavingChildren() const { return !leaving_.empty(); }
  // Drops children whose way out has ended; true when any remain.
  bool sweepLeaving(Instant now);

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
  // The data if the node has any yet (read-only callers).
  template <class T>
  T* existingData() const {
    return data_ ? static_cast<T*>(data_.get()) : nullptr;
  }

  bool appeared = false;
  // Whether the node has appeared at least once (change handlers start counting then).
  bool everAppeared = false;

  // Marks the node dirty from any thread: on the main thread at once, else through the main queue.
  static void wake(const std::weak_ptr<bool>& token, Node* node);
  // Ends subscriptions and tasks and marks the subtree as gone.
  void detach();

 private:
  friend class ViewTree;
  void buildSelf();
  // Draws the node as its transition shows it now; `combine` is how its layer meets what is
  // drawn beneath it.
  void drawSelf(DrawContext& ctx, cairo_operator_t combine = CAIRO_OPERATOR_OVER);
  void drawPlace(DrawContext& ctx, std::size_t from, std::size_t to, Node* child);
  // Whether its transition makes it see-through now.
  bool fadesAt(Instant now) const;
  void sortLeaving();
  void leave(std::unique_ptr<Node> child, std::size_t index);

  struct Leaving {
    std::unique_ptr<Node> node;
    std::size_t index;
  };

  ViewTree& tree_;
  Node* parent_;
  Element element_;
  EnvPtr env_;
  std::string key_;
  std::vector<std::unique_ptr<Node>> children_;
  std::vector<Leaving> leaving_;
  std::unique_ptr<NodeData> data_;
  std::map<std::size_t, std::shared_ptr<SlotBase>> slots_;
  std::map<const void*, Subscription> subscriptions_;
  std::vector<TaskHandle> tasks_;
  std::shared_ptr<bool> token_ = std::make_shared<bool>(true);
  Rect frame_;
  Rect bounds_;
  Proposal placed_;
  std::unique_ptr<Animated<Rect>> frameAnimation_;
  std::unique_ptr<TransitionState> transition_;
  std::uint64_t layoutVersion_ = 1;
  std::uint64_t cacheVersion_ = 0;
  std::vector<std::pair<Proposal, Size>> measureCache_;
  bool dirty_ = false;
  bool live_ = true;
  bool hidden_ = false;
  bool builtBefore_ = false;
  bool placedOnce_ = false;
  bool framePlaced_ = false;  // placed in the layout running now
  Rect lastFrame_;
};

// The view whose body made a handler (a button's action, a tap, a presentation's content).
// Handlers run as that view: tasks they start belong to it and end with it, not with the button
// or the sheet row that ran them (a row that closes its own sheet must not take the toast timer
// of the screen beneath with it). Made outside any body, a handler runs as its own node.
class HandlerOwner {
 public:
  HandlerOwner() = default;
  // The view whose body (or whose handler) is running now.
  static HandlerOwner current();
  // The owner while it is in the tree, else `fallback`.
  Node* get(Node* fallback) const { return node_ && !token_.expired() ? node_ : fallback; }

 private:
  Node* node_ = nullptr;
  std::weak_ptr<bool> token_;
};

// The animation in effect for a change of `node` now, and the instant animated values are read at.
std::optional<Animation> animationFor(const Node& node);
Instant presentationTime(const Node& node);

// Moves an animated property of `node` to `value`, under the animation in effect for the node (at
// once on its first build, or without one).
template <class T>
void animateTo(Node& node, Animated<T>& property, bool& ready, const T& value) {
  if (!ready) {
    property = Animated<T>(value);
    ready = true;
  } else if (!(property.target() == value)) {
    property.set(value, animationFor(node), presentationTime(node));
  }
}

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
    attached_ = true;
    if constexpr (std::is_base_of_v<ObservableObject, T>) scope->node().observe(*slot_->object);
  } else if (MountScope::active() && !other.attached_) {
    reportStrayState("StateObject", typeid(T));
  } else {
    slot_ = other.slot_;
    attached_ = other.attached_;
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
