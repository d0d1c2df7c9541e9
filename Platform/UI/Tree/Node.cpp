/*
 * Keeps the tree of live views in step with the elements that builds produce, and carries the
 * views through layout, drawing and removal. Building or updating a node runs its element's build,
 * which hands the children to setChildren; there old nodes are reused for the same views and new
 * ones made for the rest. Nodes left over go to the tree at once, or stay in leaving_ while their
 * way out is drawn. Dirty marks and layout changes are reported to the tree. Callbacks that may
 * come late hold a weak token, which expires when the node is detached.
 */
#include "Platform/UI/Tree/Node.h"

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_map>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/UI/Drawing/DrawContext.h"
#include "Platform/UI/Hosts/UiLog.h"
#include "Platform/UI/Layout/Layout.h"
#include "Platform/UI/Tree/ViewTree.h"

namespace tavro::ui {

namespace {

thread_local Node* tCurrentNode = nullptr;
thread_local MountScope* tMountScope = nullptr;

// Decides whether an old node may take the new element and keep its state. Keys are matched
// separately, in setChildren.
bool sameView(const Element& a, const Element& b) {
  const ElementImpl& x = a.impl();
  const ElementImpl& y = b.impl();
  if (x.kind() != y.kind() || x.branch() != y.branch()) return false;
  const AnyId* ix = x.explicitId();
  const AnyId* iy = y.explicitId();
  // Without ids both pointers are null and the views match; an id on one side only makes them
  // differ.
  if (!ix || !iy) return ix == iy;
  return *ix == *iy;
}

}  // namespace

Node* currentNode() {
  return tCurrentNode;
}

NodeScope::NodeScope(Node* node) : previous_(tCurrentNode) {
  tCurrentNode = node;
}
NodeScope::~NodeScope() {
  tCurrentNode = previous_;
}

// Scopes are linked through previous_, so they have to end in the reverse order of their creation.
MountScope::MountScope(Node& node, const void* base, std::size_t size)
    : node_(node), base_(base), size_(size), previous_(tMountScope) {
  tMountScope = this;
}

MountScope::~MountScope() {
  tMountScope = previous_;
}

// Searches from the innermost scope outwards for the view whose memory holds the field. With a
// base at 1000 and a size of 64, a field at 1040 is inside and one at 1064 is not.
MountScope* MountScope::containing(const void* field) {
  for (MountScope* s = tMountScope; s; s = s->previous_) {
    auto* f = static_cast<const char*>(field);
    auto* b = static_cast<const char*>(s->base_);
    if (f >= b && f < b + s->size_) return s;
  }
  return nullptr;
}

bool MountScope::active() {
  return tMountScope != nullptr;
}

void reportStrayState(const char* kind, const std::type_info& type) {
  std::string message = std::string("a ") + kind + " of " + type.name() +
                        " outside its view (in a container or on the heap) would start afresh at every rebuild; "
                        "make it a field of the view";
  uiLog(LogLevel::error, message);
  throw std::logic_error(message);
}

void SlotBase::changed() const {
  // The owner is cleared when the node is detached, so state that is still held elsewhere can
  // change without touching the node.
  if (owner) owner->markDirty();
}

std::shared_ptr<SlotBase> nodeSlot(Node& node, std::size_t offset, const std::type_info& type,
                                   const std::function<std::shared_ptr<SlotBase>()>& make) {
  return node.slot(offset, type, make);
}

HandlerOwner HandlerOwner::current() {
  HandlerOwner o;
  if (Node* n = currentNode()) {
    o.node_ = n;
    // The token is kept beside the plain pointer so that get can tell whether the node is still in
    // the tree.
    o.token_ = n->liveToken();
  }
  return o;
}

std::optional<Animation> animationFor(const Node& node) {
  return node.tree().effectiveAnimation(&node);
}

Instant presentationTime(const Node& node) {
  return node.tree().presentationTime();
}

Node::Node(ViewTree& tree, Node* parent, Element element, EnvPtr env, std::string key)
    : tree_(tree), parent_(parent), element_(std::move(element)), env_(std::move(env)), key_(std::move(key)) {}

Node::~Node() {
  // Children first: their state may refer to this node's view.
  leaving_.clear();
  children_.clear();
  data_.reset();
  // Slots are shared and can outlive the node, so their pointer back to it must be cut.
  for (auto& [_, s] : slots_) s->owner = nullptr;
}

void Node::build() {
  tree_.noteCreated(this);
  buildSelf();
  // Set after the first build, so that setChildren finds it false during that build and animates
  // no insertions.
  builtBefore_ = true;
}

void Node::update(Element element, EnvPtr env) {
  element_ = std::move(element);
  env_ = std::move(env);
  buildSelf();
}

void Node::buildSelf() {
  // Cleared before the element's build runs, so that a change made during the build can mark the
  // node again.
  dirty_ = false;
  invalidateLayout();
  impl().build(*this);
}

void Node::markDirty() {
  // A node already marked is not reported to the tree a second time, and a detached one not at
  // all.
  if (!live_ || dirty_) return;
  dirty_ = true;
  tree_.noteDirty(this);
}

// Both paths test the token on the main thread, where nodes are detached, before they use the
// plain pointer.
void Node::wake(const std::weak_ptr<bool>& token, Node* node) {
  if (DispatchQueue::isMainThread()) {
    if (!token.expired()) node->markDirty();
    return;
  }
  DispatchQueue::main().async([token, node] {
    if (!token.expired()) node->markDirty();
  });
}

bool Node::isOnScreen() const {
  for (const Node* n = this; n; n = n->parent_) {
    if (n->hidden_) return false;
  }
  return live_;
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

namespace {

// The transition a view comes and goes with: the first one set on it or on the single views it
// wraps; a view that names none fades.
const Transition* transitionOf(const Node* n) {
  for (;;) {
    if (const Transition* t = n->impl().transition()) return t;
    Role r = n->impl().role();
    // A container ends the search even with a single child, so a transition set on that child does
    // not apply to the whole container.
    if (n->children().size() != 1 || r == Role::stack || r == Role::scroll || r == Role::list) return nullptr;
    n = n->child(0);
  }
}

// A transition set outside the place where a view was replaced: `.id(page).transition(t)` gives
// the view under the id its transition from the modifier around it.
const Transition* transitionAbove(const Node* n) {
  // The climb ends at a node with several children, where a transition no longer concerns one view
  // alone.
  for (; n && n->children().size() <= 1; n = n->parent()) {
    // Asked before the role is checked, so a transition set on the container itself still counts.
    if (const Transition* t = n->impl().transition()) return t;
    Role r = n->impl().role();
    if (r == Role::stack || r == Role::scroll || r == Role::list || r == Role::navigation || r == Role::presentation ||
        r == Role::section) {
      break;
    }
  }
  return nullptr;
}

const Transition& fade() {
  static const Transition t = Transition::opacity();
  return t;
}

}  // namespace

// Matches entries with old children first by key and then by sameView. A reused node is moved out
// of `old`, so what remains there at the end are the views that have gone.
void Node::setChildren(std::vector<ChildEntry> entries) {
  std::vector<std::unique_ptr<Node>> old = std::move(children_);
  children_.clear();
  children_.reserve(entries.size());
  // Where each key first appears among the old children. Most views have a few children, and for
  // them a look along the list costs less than a table made anew on every build.
  constexpr std::size_t FEW = 8;
  std::array<const std::string*, FEW> fewKeys{};
  std::unordered_map<std::string, std::size_t> index;
  if (old.size() <= FEW) {
    // The strings belong to the nodes, which keep their address when their owning pointers move to
    // children_, so these pointers stay valid while the entries are matched.
    for (std::size_t i = 0; i < old.size(); ++i) fewKeys[i] = &old[i]->key_;
  } else {
    // For duplicate keys emplace keeps the first index, which is also what the search through a
    // short list finds.
    for (std::size_t i = 0; i < old.size(); ++i) index.emplace(old[i]->key_, i);
  }
  auto oldWithKey = [&](const std::string& key) -> std::size_t {
    if (old.size() <= FEW) {
      for (std::size_t j = 0; j < old.size(); ++j) {
        if (*fewKeys[j] == key) return j;
      }
      return old.size();
    }
    auto it = index.find(key);
    return it == index.end() ? old.size() : it->second;
  };
  // Insertions and removals animate only in a view that was there before this build, and only
  // when the change runs under an animation.
  std::optional<Animation> animation;
  if (builtBefore_) animation = tree_.effectiveAnimation(this);
  if (animation) animation = animation->singleRun();

  for (std::size_t i = 0; i < entries.size(); ++i) {
    ChildEntry& entry = entries[i];
    // An entry without a key is known by its position: the third one becomes "#2".
    std::string key = entry.key.empty() ? "#" + std::to_string(i) : std::move(entry.key);
    EnvPtr env = entry.env ? entry.env : env_;
    const std::size_t at = oldWithKey(key);
    // The slot is empty if an earlier entry with the same key already took the node; the second of
    // two equal keys therefore gets a fresh node.
    if (at < old.size() && old[at] && sameView(old[at]->element_, entry.element)) {
      std::unique_ptr<Node> reused = std::move(old[at]);
      Node* raw = reused.get();
      children_.push_back(std::move(reused));
      raw->update(std::move(entry.element), std::move(env));
    } else {
      auto fresh = std::make_unique<Node>(tree_, this, std::move(entry.element), std::move(env), key);
      Node* raw = fresh.get();
      // Stored before it is built, so the parent already holds the child while that build runs.
      children_.push_back(std::move(fresh));
      raw->build();
      if (animation) {
        const Transition* t = transitionOf(raw);
        if (!t) t = transitionAbove(this);
        const auto& effects = (t ? *t : fade()).insertion();
        if (!effects.empty()) raw->beginTransition(effects, false, *animation, tree_.presentationTime(), 0);
      }
    }
  }
  for (std::size_t i = 0; i < old.size(); ++i) {
    auto& gone = old[i];
    if (!gone) continue;
    const Transition* t = animation ? transitionOf(gone.get()) : nullptr;
    if (animation && !t) t = transitionAbove(this);
    const auto* effects = animation ? &(t ? *t : fade()).removal() : nullptr;
    // Only a view that was laid out has a way out to be drawn along.
    bool laidOut = gone->frame_.width > 0 || gone->frame_.height > 0;
    if (effects && !effects->empty() && laidOut) {
      // A view still on its way in turns back from where it is.
      double start = std::min(gone->removalStart, gone->transitionProgress());
      gone->beginTransition(*effects, true, *animation, tree_.presentationTime(), start);
      leave(std::move(gone), i);
    } else {
      tree_.noteRemoved(std::move(gone));
    }
  }
}

void Node::leave(std::unique_ptr<Node> child, std::size_t index) {
  // It says goodbye now, before anything inserted by the same update says hello; it only goes
  // on being drawn.
  child->detach();
  tree_.noteLeaving(child.get(), this);
  // The index is the child's former position, by which drawChildren finds the place to draw it.
  leaving_.push_back({std::move(child), index});
}

bool Node::sweepLeaving(Instant now) {
  // A node without a transition is dropped too, as it would have no end to wait for.
  std::erase_if(leaving_,
                [now](const Leaving& l) { return !l.node->transition_ || l.node->transition_->progress.end() <= now; });
  return !leaving_.empty();
}

void Node::beginTransition(const std::vector<Transition::Effect>& effects, bool removal, const Animation& animation,
                           Instant now, double startProgress) {
  auto t = std::make_unique<TransitionState>();
  t->effects = effects;
  t->removal = removal;
  // An insertion runs up to 1 and a removal down to 0, so a view that turns back at 0.4 only
  // covers the way from 0.4 to 0.
  t->progress.run(startProgress, removal ? 0.0 : 1.0, animation, now);
  transition_ = std::move(t);
  removalStart = 1;
}

double Node::transitionProgress() const {
  if (!transition_) return 1;
  return transition_->progress.at(tree_.presentationTime());
}

void Node::detach() {
  // A second call does nothing, so the detached hook runs once for a node.
  if (!live_) return;
  // This and the token go first, so that nothing set off by the steps below can mark the node
  // dirty again.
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
  // A change here can alter the size of the ancestors as well, so their versions rise too and
  // their cached sizes lapse.
  for (Node* n = this; n; n = n->parent_) ++n->layoutVersion_;
  tree_.setNeedsLayout();
}

Size Node::measure(Proposal p) {
  // Differing versions mean that something in this subtree has changed since the sizes were
  // stored.
  if (cacheVersion_ != layoutVersion_) {
    measureCache_.clear();
    cacheVersion_ = layoutVersion_;
  }
  for (const auto& [q, s] : measureCache_) {
    if (q == p) return s;
  }
  Size s = impl().measure(*this, p);
  // At most eight sizes are kept; a ninth proposal pushes out the oldest.
  if (measureCache_.size() >= 8) measureCache_.erase(measureCache_.begin());
  measureCache_.emplace_back(p, s);
  return s;
}

void Node::place(Rect frame, Proposal p) {
  frame_ = frame;
  placed_ = p;
  // Stays set until noteFramePlaced clears it after layout.
  framePlaced_ = true;
  impl().place(*this, frame, p);
}

void Node::noteFramePlaced(const std::optional<Animation>& animation, Instant now) {
  framePlaced_ = false;
  // The first placement has no earlier frame to move from, so it is only recorded.
  if (!placedOnce_) {
    placedOnce_ = true;
    lastFrame_ = frame_;
    return;
  }
  // An unchanged target leaves a running animation alone.
  if (frame_ == lastFrame_) return;
  if (animation) {
    // Only a new animation starts from lastFrame_; one that exists already is redirected to the
    // new frame.
    if (!frameAnimation_) frameAnimation_ = std::make_unique<Animated<Rect>>(lastFrame_);
    frameAnimation_->set(frame_, animation, now);
  } else {
    // Without an animation the node jumps to its frame, and any motion still under way is dropped.
    frameAnimation_.reset();
  }
  lastFrame_ = frame_;
}

Rect Node::shownFrame() const {
  if (!frameAnimation_) return frame_;
  return frameAnimation_->at(tree_.presentationTime());
}

std::optional<double> Node::firstBaseline(Proposal p) {
  return impl().firstBaseline(*this, p);
}

// Flattens transparent children at any depth and keeps their order: A, Group(B, EmptyView), C
// gives A, B, C.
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
  if (hidden_) return;
  drawSelf(ctx);
}

void Node::drawIgnoringHidden(DrawContext& ctx) {
  drawSelf(ctx);
}

// Does not look at hidden_, which is why draw tests it first and drawIgnoringHidden can come
// straight here.
void Node::drawSelf(DrawContext& ctx, cairo_operator_t combine) {
  if (!bounds_.intersects(ctx.clip)) return;
  if (frameAnimation_ && frameAnimation_->isRunning(ctx.now)) ctx.keepAnimating();
  if (transition_) {
    double p = transition_->progress.at(ctx.now);
    // A finished insertion gives up its transition and is drawn plainly from then on. A finished
    // removal keeps it, so the view stays out until sweepLeaving drops the node.
    if (transition_->progress.isRunning(ctx.now)) {
      ctx.keepAnimating();
    } else if (!transition_->removal) {
      transition_.reset();  // in place for good
    }
    if (transition_) {
      TransitionLook look = TransitionLook::of(transition_->effects, p, frame_.size());
      if (!look.isIdentity()) {
        // Nothing would be visible, and a scale of 0 would be a divisor in the clip below.
        if (look.alpha <= 0 || look.scale <= 0) return;
        Rect f = shownFrame();
        cairo_save(ctx.cr);
        cairo_translate(ctx.cr, look.dx, look.dy);
        double ax = f.x + look.anchor.x * f.width;
        double ay = f.y + look.anchor.y * f.height;
        // Scales about the anchor by moving it to the origin and back. With ax at 100 and a scale
        // of 0.5, a point at x 140 is drawn at 120, before the shift by dx.
        cairo_translate(ctx.cr, ax, ay);
        cairo_scale(ctx.cr, look.scale, look.scale);
        cairo_translate(ctx.cr, -ax, -ay);
        // The visible area as the moved and scaled view sees it.
        DrawContext inner = ctx;
        const Rect& c = ctx.clip;
        // Reverses that mapping: with ax at 100, a scale of 0.5 and no shift, a clip at x 60 that
        // is 80 wide becomes one at x 20 that is 160 wide.
        inner.clip = {ax + (c.x - look.dx - ax) / look.scale, ay + (c.y - look.dy - ay) / look.scale,
                      c.width / look.scale, c.height / look.scale};
        paintWithAlpha(
            ctx, bounds_, look.alpha, [&] { impl().draw(*this, inner); }, combine);
        cairo_restore(ctx.cr);
        return;
      }
    }
  }
  if (combine == CAIRO_OPERATOR_OVER) {
    impl().draw(*this, ctx);
  } else {
    // The operator is meant for the view's layer as a whole, so even a view at full alpha goes
    // through paintWithAlpha here.
    paintWithAlpha(
        ctx, bounds_, 1, [&] { impl().draw(*this, ctx); }, combine);
  }
}

bool Node::fadesAt(Instant now) const {
  if (!transition_) return false;
  return TransitionLook::of(transition_->effects, transition_->progress.at(now), frame_.size()).alpha < 1;
}

void Node::drawPlace(DrawContext& ctx, std::size_t from, std::size_t to, Node* child) {
  // A view fading in where others fade out is a cross-fade: the two are mixed by their fades into
  // one layer, which is then drawn. Drawn one over the other, halfway each would show only half
  // of what lies beneath it, and what lies behind both would show through them.
  bool crossFade = from < to && child && !child->hidden_ && child->transition_ && !child->transition_->removal &&
                   child->fadesAt(ctx.now);
  // One leaving view that does not fade, such as one that slides out at full alpha, sends the
  // whole place back to plain drawing.
  for (std::size_t i = from; crossFade && i < to; ++i) crossFade = leaving_[i].node->fadesAt(ctx.now);
  if (!crossFade) {
    for (std::size_t i = from; i < to; ++i) leaving_[i].node->drawSelf(ctx);
    if (child) child->draw(ctx);
    return;
  }
  cairo_save(ctx.cr);
  cairo_push_group(ctx.cr);
  // The group starts out transparent and the layers add up in it: two opaque views at half alpha
  // give 0.5 + 0.5 = 1, where drawing one over the other would give 0.75.
  for (std::size_t i = from; i < to; ++i) leaving_[i].node->drawSelf(ctx, CAIRO_OPERATOR_ADD);
  child->drawSelf(ctx, CAIRO_OPERATOR_ADD);
  cairo_pop_group_to_source(ctx.cr);
  cairo_paint(ctx.cr);
  cairo_restore(ctx.cr);
}

void Node::sortLeaving() {
  if (leaving_.size() < 2) return;
  // A stable sort keeps views that left from the same place in the order in which they left.
  std::stable_sort(leaving_.begin(), leaving_.end(),
                   [](const Leaving& a, const Leaving& b) { return a.index < b.index; });
}

void Node::drawChildren(DrawContext& ctx) {
  if (leaving_.empty()) {
    for (auto& c : children_) c->draw(ctx);
    return;
  }
  // The walk below goes through leaving_ once and needs it in order of index.
  sortLeaving();
  std::size_t next = 0;
  for (std::size_t i = 0; i < children_.size(); ++i) {
    // Views that left from places before this one were drawn there; those that left from this
    // place are drawn beneath the view that stands here now.
    std::size_t from = next;
    while (next < leaving_.size() && leaving_[next].index < i) ++next;
    for (std::size_t j = from; j < next; ++j) leaving_[j].node->drawSelf(ctx);
    from = next;
    while (next < leaving_.size() && leaving_[next].index == i) ++next;
    drawPlace(ctx, from, next, children_[i].get());
  }
  // These left from places beyond the present children: with two children now, a view that left
  // from index 4 is drawn here, on top.
  for (; next < leaving_.size(); ++next) leaving_[next].node->drawSelf(ctx);
}

void Node::drawLeaving(DrawContext& ctx) {
  for (auto& l : leaving_) l.node->drawSelf(ctx);
}

void Node::drawPlace(DrawContext& ctx, std::size_t index) {
  sortLeaving();
  std::size_t from = 0;
  while (from < leaving_.size() && leaving_[from].index < index) ++from;
  std::size_t to = from;
  while (to < leaving_.size() && leaving_[to].index == index) ++to;
  // The range is empty when nothing left from this place, and the child is null past the end, so
  // either part may be missing.
  drawPlace(ctx, from, to, child(index));
}

Node* Node::hitTest(Point p) {
  if (hidden_) return nullptr;
  return impl().hitTest(*this, p);
}

std::shared_ptr<SlotBase> Node::slot(std::size_t key, const std::type_info& type,
                                     const std::function<std::shared_ptr<SlotBase>()>& make) {
  auto it = slots_.find(key);
  if (it != slots_.end()) {
    const SlotBase& existing = *it->second;
    // A slot of another type under the same key is not reused; a new one takes its place in the
    // map.
    if (typeid(existing) == type) return it->second;
  }
  auto s = make();
  // A detached node still hands out a slot, but one without an owner, so changing it marks nothing
  // dirty.
  s->owner = live_ ? this : nullptr;
  slots_[key] = s;
  return s;
}

void Node::observe(ObservableObject& object) {
  // The object's address is the key, so reading it many times, in one build or in several,
  // subscribes once.
  if (!live_ || subscriptions_.count(&object)) return;
  subscriptions_.emplace(
      &object, object.objectChanged().subscribe([this, token = liveToken()](const Unit&) { wake(token, this); }));
}

void Node::keepSubscription(const void* key, Subscription s) {
  // detach has already cleared the subscriptions by then, and one added later would stay until the
  // node is destroyed.
  if (!live_) return;
  subscriptions_[key] = std::move(s);
}

void Node::adoptTask(TaskHandle handle) {
  // Finished tasks are swept out when a new one arrives, which keeps the list from growing with
  // every task started.
  std::erase_if(tasks_, [](const TaskHandle& t) { return !t.isRunning(); });
  if (!live_) {
    // detach has already run and will not cancel this task, so it has to be ended here.
    handle.cancel();
    return;
  }
  tasks_.push_back(std::move(handle));
}

}  // namespace tavro::ui
