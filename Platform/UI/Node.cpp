/*
 * Keeps the live tree of views in step with the elements that builds produce. A build describes a
 * node's children, `setChildren` matches them to the existing nodes by key and view identity, and
 * matched nodes are updated while the rest are created or handed to the tree for removal. Changes
 * in state or observed objects come back through `markDirty`, which notes the node with the tree
 * for another build. Each build also invalidates the layout up to the root, which outdates the
 * cached measurements. Thread-local scopes tell fields and handlers which node they belong to.
 */
#include "Platform/UI/Node.h"

#include <unordered_map>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/UI/DrawContext.h"
#include "Platform/UI/Layout.h"
#include "Platform/UI/ViewTree.h"

namespace tavro::ui {

namespace {

thread_local Node* tCurrentNode = nullptr;
thread_local MountScope* tMountScope = nullptr;

// Compares identity and not content: kind, branch and explicit id. Two views without an id match,
// equal ids match, and a view with an id never matches one without.
bool sameView(const Element& a, const Element& b) {
  const ElementImpl& x = a.impl();
  const ElementImpl& y = b.impl();
  if (x.kind() != y.kind() || x.branch() != y.branch()) return false;
  const AnyId* ix = x.explicitId();
  const AnyId* iy = y.explicitId();
  if (!ix || !iy) return ix == iy;
  return *ix == *iy;
}

}  // namespace

Node* currentNode() {
  return tCurrentNode;
}

// Scopes nest: each restores the node it found, so they must end in the reverse order of their
// start.
NodeScope::NodeScope(Node* node) : previous_(tCurrentNode) {
  tCurrentNode = node;
}
NodeScope::~NodeScope() {
  tCurrentNode = previous_;
}

MountScope::MountScope(Node& node, const void* base, std::size_t size)
    : node_(node), base_(base), size_(size), previous_(tMountScope) {
  tMountScope = this;
}

MountScope::~MountScope() {
  tMountScope = previous_;
}

// Finds the view that a field lies in by its address, from the innermost scope outward. With a
// base of 1000 and a size of 48, a field at 1047 is inside and one at 1048 isn't. Null means the
// field is in no view being mounted.
MountScope* MountScope::containing(const void* field) {
  for (MountScope* s = tMountScope; s; s = s->previous_) {
    auto* f = static_cast<const char*>(field);
    auto* b = static_cast<const char*>(s->base_);
    if (f >= b && f < b + s->size_) return s;
  }
  return nullptr;
}

// The owner is null once the node has left, so a late write reaches no node.
void SlotBase::changed() const {
  if (owner) owner->markDirty();
}

std::shared_ptr<SlotBase> nodeSlot(Node& node, std::size_t offset, const std::type_info& type,
                                   const std::function<std::shared_ptr<SlotBase>()>& make) {
  return node.slot(offset, type, make);
}

Node::Node(ViewTree& tree, Node* parent, Element element, EnvPtr env, std::string key)
    : tree_(tree), parent_(parent), element_(std::move(element)), env_(std::move(env)), key_(std::move(key)) {}

Node::~Node() {
  // Children first: their state may refer to this node's view.
  children_.clear();
  data_.reset();
  // Others may share the slots and outlive the node, so their pointer back to it is cut.
  for (auto& [_, s] : slots_) s->owner = nullptr;
}

void Node::build() {
  // Noted before building, so a parent is noted before the children its build creates.
  tree_.noteCreated(this);
  buildSelf();
}

void Node::update(Element element, EnvPtr env) {
  element_ = std::move(element);
  env_ = std::move(env);
  buildSelf();
}

void Node::buildSelf() {
  // Cleared before the build: a change made during it can then mark the node dirty again, where
  // `markDirty` would otherwise return early.
  dirty_ = false;
  invalidateLayout();
  impl().build(*this);
}

void Node::markDirty() {
  if (!live_ || dirty_) return;
  dirty_ = true;
  tree_.noteDirty(this);
}

// The token is tested on the main thread just before the node is touched. Off the main thread the
// test has to wait for the queued block, since the node may go in the meantime.
void Node::wake(const std::weak_ptr<bool>& token, Node* node) {
  if (DispatchQueue::isMainThread()) {
    if (!token.expired()) node->markDirty();
    return;
  }
  DispatchQueue::main().async([token, node] {
    if (!token.expired()) node->markDirty();
  });
}

void Node::setChild(Element element, EnvPtr env) {
  std::vector<ChildEntry> entries;
  entries.push_back({std::move(element), {}, std::move(env)});
  setChildren(std::move(entries));
}

void Node::setChildren(const Elements& elements) {
  std::vector<ChildEntry> entries;
  entries.reserve(elements.size());
  for (const Element& e : elements) entries.push_back({e, {}, nullptr});
  setChildren(std::move(entries));
}

// Old keys a, b, c and new keys c, a move two nodes into the new order and leave b to be removed.
// A key can match only once: a second entry with the same key finds the old slot emptied and gets
// a fresh node.
void Node::setChildren(std::vector<ChildEntry> entries) {
  std::vector<std::unique_ptr<Node>> old = std::move(children_);
  children_.clear();
  children_.reserve(entries.size());
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < old.size(); ++i) index.emplace(old[i]->key_, i);

  for (std::size_t i = 0; i < entries.size(); ++i) {
    ChildEntry& entry = entries[i];
    // Without a key, state follows position: put a view in front of others of its kind and it
    // takes over the node at "#0".
    std::string key = entry.key.empty() ? "#" + std::to_string(i) : entry.key;
    EnvPtr env = entry.env ? entry.env : env_;
    auto it = index.find(key);
    if (it != index.end() && old[it->second] && sameView(old[it->second]->element_, entry.element)) {
      std::unique_ptr<Node> reused = std::move(old[it->second]);
      Node* raw = reused.get();
      children_.push_back(std::move(reused));
      raw->update(std::move(entry.element), std::move(env));
    } else {
      auto fresh = std::make_unique<Node>(tree_, this, std::move(entry.element), std::move(env), key);
      Node* raw = fresh.get();
      children_.push_back(std::move(fresh));
      raw->build();
    }
  }
  for (auto& gone : old) {
    if (gone) tree_.noteRemoved(std::move(gone));
  }
}

void Node::detach() {
  if (!live_) return;
  // Set first, so that handlers run below can't mark the node dirty, subscribe or leave a task
  // running. Resetting the token stops wakes already queued.
  live_ = false;
  token_.reset();
  for (auto& c : children_) c->detach();
  impl().detached(*this);
  subscriptions_.clear();
  for (auto& t : tasks_) t.cancel();
  tasks_.clear();
  for (auto& [_, s] : slots_) s->owner = nullptr;
}

void Node::invalidateLayout() {
  // An ancestor's size may depend on this node, so each one's cache goes stale; siblings keep
  // theirs.
  for (Node* n = this; n; n = n->parent_) ++n->layoutVersion_;
  tree_.setNeedsLayout();
}

Size Node::measure(Proposal p) {
  if (cacheVersion_ != layoutVersion_) {
    measureCache_.clear();
    cacheVersion_ = layoutVersion_;
  }
  for (const auto& [q, s] : measureCache_) {
    if (q == p) return s;
  }
  Size s = impl().measure(*this, p);
  // Holds eight sizes; a ninth proposal pushes out the oldest.
  if (measureCache_.size() >= 8) measureCache_.erase(measureCache_.begin());
  measureCache_.emplace_back(p, s);
  return s;
}

void Node::place(Rect frame, Proposal p) {
  frame_ = frame;
  placed_ = p;
  impl().place(*this, frame, p);
}

std::optional<double> Node::firstBaseline(Proposal p) {
  return impl().firstBaseline(*this, p);
}

// For A, a group of B and C, and D, the result is A, B, C, D; nested groups are flattened too.
std::vector<Node*> Node::layoutChildren() {
  std::vector<Node*> out;
  for (auto& c : children_) {
    if (c->isTransparent()) {
      auto inner = c->layoutChildren();
      out.insert(out.end(), inner.begin(), inner.end());
    } else {
      out.push_back(c.get());
    }
  }
  return out;
}

void Node::draw(DrawContext& ctx) {
  if (!bounds_.intersects(ctx.clip)) return;
  impl().draw(*this, ctx);
}

std::shared_ptr<SlotBase> Node::slot(std::size_t key, const std::type_info& type,
                                     const std::function<std::shared_ptr<SlotBase>()>& make) {
  auto it = slots_.find(key);
  // A slot of another type at the same key is replaced by a new one, so callers can cast the
  // result to the type they asked for.
  if (it != slots_.end() && typeid(*it->second) == type) return it->second;
  auto s = make();
  s->owner = live_ ? this : nullptr;
  slots_[key] = s;
  return s;
}

void Node::observe(ObservableObject& object) {
  // Keyed by address, so reading an object many times subscribes once, and the subscription lasts
  // across builds until `detach`.
  if (!live_ || subscriptions_.count(&object)) return;
  subscriptions_.emplace(
      &object, object.objectChanged().subscribe([this, token = liveToken()](const Unit&) { wake(token, this); }));
}

void Node::keepSubscription(const void* key, Subscription s) {
  if (!live_) return;
  subscriptions_[key] = std::move(s);
}

void Node::adoptTask(TaskHandle handle) {
  // Finished tasks are dropped whenever a new one comes, which keeps the list short. A node that
  // has left cancels the task at once.
  std::erase_if(tasks_, [](const TaskHandle& t) { return !t.isRunning(); });
  if (!live_) {
    handle.cancel();
    return;
  }
  tasks_.push_back(std::move(handle));
}

}  // namespace tavro::ui
