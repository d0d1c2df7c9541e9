/*
 * Keeps a tree of nodes in step with state, size and input, and draws it. Changes mark the tree
 * and queue a single update; update() then repeats rounds of build, layout and lifecycle handlers
 * until nothing fires or the round limit is reached. Touch, scroll, key and text input bring the
 * tree up to date before choosing a target, and again once handled. Removed nodes are detached at
 * once but destroyed only after their goodbye handlers. Focus, presses and leaving animations pair
 * a raw node pointer with a live token, which must be checked before the pointer is used.
 */
#include "Platform/UI/Tree/ViewTree.h"

#include <algorithm>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/System/Application.h"
#include "Platform/UI/Drawing/DrawContext.h"
#include "Platform/UI/Hosts/PlatformView.h"
#include "Platform/UI/Hosts/UiLog.h"
#include "Platform/UI/Input/TouchRouter.h"
#include "Platform/UI/Layout/Layout.h"
#include "Platform/UI/Navigation/Presentation.h"
#include "Platform/UI/Tree/Node.h"

namespace tavro::ui {

namespace {

// Holds the app's root view, centred in the safe area as a phone's window does, and over it
// whatever is presented.
class RootElement final : public ElementImpl {
 public:
  explicit RootElement(Element content) : content_(std::move(content)) {}
  void build(Node& node) const override {
    std::vector<ChildEntry> entries;
    // The order fixes the indices that place() relies on: child 0 is the content, child 1 the
    // presentations.
    entries.push_back({content_, "content", nullptr});
    entries.push_back({presentationLayer(), "presentations", nullptr});
    node.setChildren(std::move(entries));
  }
  void place(Node& node, Rect frame, Proposal p) const override {
    Node* content = node.child(0);
    // The content is centred at its measured size: 300 wide in a frame of 400 leaves 50 on each
    // side. The presentations ignore that frame and get the full window.
    Size s = measureView(content, p);
    placeView(content, alignedRect(frame, s, Alignment::center), p);
    Rect full = node.tree().fullRect();
    placeView(node.child(1), full, Proposal::of(full.size()));
  }

 private:
  Element content_;
};

// More rounds than this means handlers keep changing state in a loop.
constexpr int MAX_ROUNDS = 32;

ViewTree* gKeyTree = nullptr;

}  // namespace

ViewTree::ViewTree(Element root, Size size, EdgeInsets safeArea)
    : presentations_(std::make_unique<PresentationCenter>(*this)),
      touches_(std::make_unique<TouchRouter>(*this)),
      rootElement_(std::move(root)),
      size_(size),
      safeArea_(safeArea) {
  auto env = std::make_shared<EnvironmentValues>();
  env->scenePhase = Application::shared().scenePhase();
  rootEnv_ = env;
  // A phase change from another thread is applied later on the main queue, perhaps after this tree
  // is gone. The weak token lets the closure find that out before it uses `this`.
  std::weak_ptr<bool> alive = alive_;
  scenePhase_ = Application::shared().scenePhaseChanged().subscribe([this, alive](const ScenePhase& phase) {
    auto apply = [this, alive, phase] {
      if (alive.expired()) return;
      setEnvironment([phase](EnvironmentValues& v) { v.scenePhase = phase; });
    };
    if (DispatchQueue::isMainThread()) {
      apply();
    } else {
      DispatchQueue::main().async(apply);
    }
  });
}

ViewTree::~ViewTree() {
  if (gKeyTree == this) gKeyTree = nullptr;
  scenePhase_.cancel();
  // Expiring the token first turns closures still waiting on the main queue into no-ops. Touches
  // and the first responder then let go while the nodes still exist.
  alive_.reset();
  touches_->forget();
  if (firstResponder_) firstResponder_->responderLost();
  firstResponder_ = nullptr;
  if (root_) root_->detach();
  root_.reset();
  removed_.clear();
}

ViewTree* ViewTree::keyTree() {
  return gKeyTree;
}

void ViewTree::makeKey() {
  gKeyTree = this;
}

void ViewTree::setEnvironment(const std::function<void(EnvironmentValues&)>& edit) {
  // Edits a copy, so anyone still holding the previous environment sees no change.
  auto env = std::make_shared<EnvironmentValues>(*rootEnv_);
  edit(*env);
  rootEnv_ = env;
  rootDirty_ = true;
  scheduleUpdate();
}

void ViewTree::setSize(Size size) {
  if (size == size_) return;
  size_ = size;
  setNeedsLayout();
}

void ViewTree::setSafeArea(EdgeInsets insets) {
  if (insets == safeArea_) return;
  safeArea_ = insets;
  setNeedsLayout();
}

void ViewTree::setDisplayScale(double scale) {
  displayScale_ = std::max(1.0, scale);
}

Rect ViewTree::safeRect() const {
  // Insets larger than the window give an empty size instead of a negative one: a height of 100
  // with vertical insets of 120 becomes 0.
  return {safeArea_.leading, safeArea_.top, std::max(0.0, size_.width - safeArea_.horizontal()),
          std::max(0.0, size_.height - safeArea_.vertical())};
}

bool ViewTree::needsUpdate() const {
  return rootDirty_ || dirtyCount_ > 0 || needsLayout_ || !events_.empty();
}

void ViewTree::setNeedsDisplay() {
  needsDisplay_ = true;
}

void ViewTree::setNeedsLayout() {
  needsLayout_ = true;
  needsDisplay_ = true;
  scheduleUpdate();
}

void ViewTree::noteDirty(Node*) {
  ++dirtyCount_;
  // The build runs later, outside the transaction, so it is remembered here. The latest one wins,
  // and a change made without a transaction leaves an earlier one in place.
  if (const auto& tx = currentTransaction()) pendingTransaction_ = tx;
  scheduleUpdate();
}

void ViewTree::noteCreated(Node* node) {
  created_.push_back(node);
}

void ViewTree::noteRemoved(std::unique_ptr<Node> node) {
  // Detaching expires the live tokens of the whole subtree, so a focused view inside it no
  // longer takes keys.
  node->detach();
  removed_.push_back(std::move(node));
}

void ViewTree::noteLeaving(Node* node, Node* owner) {
  goodbyes_.push_back(node);
  // An owner is listed once however many of its children are leaving. The token check keeps an
  // expired entry from standing in for a new node at the same address.
  bool known = std::any_of(leavingOwners_.begin(), leavingOwners_.end(),
                           [owner](const Owner& o) { return o.node == owner && !o.token.expired(); });
  if (!known) leavingOwners_.push_back({owner->liveToken(), owner});
  needsDisplay_ = true;
}

void ViewTree::queueEvent(Node* node, std::function<void()> handler) {
  events_.push_back({node, std::move(handler)});
  scheduleUpdate();
}

void ViewTree::scheduleUpdate() {
  // At most one update waits in the queue. During an update none is queued, because the running
  // rounds pick up new marks themselves.
  if (scheduled_ || updating_) return;
  scheduled_ = true;
  std::weak_ptr<bool> alive = alive_;
  DispatchQueue::main().async([this, alive] {
    if (alive.expired()) return;
    scheduled_ = false;
    update();
  });
}

void ViewTree::runHandler(Node* node, const std::function<void()>& f) {
  NodeScope scope(node);
  // A handler that throws a std::exception is logged and does not keep later handlers from
  // running.
  try {
    f();
  } catch (const std::exception& e) {
    uiLog(LogLevel::error, std::string("a view handler threw: ") + e.what());
  }
}

void ViewTree::buildDirty(Node* node) {
  if (node->isDirty()) {
    node->build();
    return;
  }
  // The size is read again at each step, so the loop tolerates a list that changes during a build.
  for (std::size_t i = 0; i < node->children().size(); ++i) buildDirty(node->children()[i].get());
}

// ---- animation ----

std::optional<Animation> ViewTree::effectiveAnimation(const Node* node) const {
  if (settled_) return std::nullopt;
  for (const Node* n = node; n; n = n->parent()) {
    // The nearest scoped animation wins even when it holds no value, which switches animation off
    // below it. The transaction of the round applies only if no ancestor has a scope.
    if (const std::optional<Animation>* scoped = n->impl().scopedAnimation(*n)) return *scoped;
  }
  return roundTransaction_;
}

Instant ViewTree::presentationTime() const {
  // The latest possible instant puts animations past their end. While drawing, the time stays
  // fixed so that the whole frame agrees on it.
  if (settled_) return Instant::max();
  return drawing_ ? drawTime_ : Clock::shared().now();
}

void ViewTree::setAnimationsSettled(bool settled) {
  settled_ = settled;
  needsDisplay_ = true;
  scheduleUpdate();
}

bool ViewTree::isAnimating() const {
  if (settled_) return false;
  return lastDrawAnimating_ || !leavingOwners_.empty();
}

void ViewTree::sweepLeaving() {
  if (leavingOwners_.empty()) return;
  Instant now = presentationTime();
  // The token is tested before the pointer is followed. A live owner stays listed for as long as
  // its own sweep returns true.
  std::erase_if(leavingOwners_, [now](const Owner& o) { return o.token.expired() || !o.node->sweepLeaving(now); });
  needsDisplay_ = true;
}

// ---- update ----

void ViewTree::update() {
  // A nested call from a body or handler returns at once; the outer loop takes up what it changed.
  if (updating_) return;
  updating_ = true;
  // A body that throws (a missing environment object) leaves the tree usable for the next update.
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{updating_};
  sweepLeaving();
  bool changed = false;
  for (int round = 0; round < MAX_ROUNDS; ++round) {
    ++round_;
    // Taken at the start, so transactions noted during this round's builds and handlers collect
    // for the next one.
    roundTransaction_ = std::exchange(pendingTransaction_, std::nullopt);
    bool built = false;
    if (rootDirty_ || !root_) {
      // Both marks are cleared before building, so marks raised during the build survive into the
      // next round.
      rootDirty_ = false;
      dirtyCount_ = 0;
      Element rootEl(std::make_shared<RootElement>(rootElement_));
      if (!root_) {
        root_ = std::make_unique<Node>(*this, nullptr, rootEl, rootEnv_, "root");
        root_->build();
      } else {
        root_->update(rootEl, rootEnv_);
      }
      built = true;
    } else if (dirtyCount_ > 0) {
      dirtyCount_ = 0;
      buildDirty(root_.get());
      built = true;
    }
    if (built || needsLayout_) {
      needsLayout_ = false;
      layout();
      changed = true;
      // Geometry readers that saw a new size asked for a rebuild: build before the lifecycle
      // runs, so handlers see the settled layout.
      if (dirtyCount_ > 0) continue;
    }
    // Handlers may change state, so a round that fired any is followed by another. For example, an
    // appear handler that sets a state in round 1 causes a build and layout in round 2, which ends
    // the loop if that brings no new events.
    if (!fireEvents()) break;
    changed = true;
    if (round == MAX_ROUNDS - 1) uiLog(LogLevel::warning, "view handlers keep changing state; update stopped");
  }
  roundTransaction_.reset();
  if (changed) needsDisplay_ = true;
}

bool ViewTree::fireEvents() {
  if (created_.empty() && removed_.empty() && events_.empty() && goodbyes_.empty()) return false;
  // The lists are moved out first because handlers may add to them; whatever they add waits for
  // the next round.
  auto removed = std::move(removed_);
  auto created = std::move(created_);
  auto events = std::move(events_);
  auto goodbyes = std::move(goodbyes_);
  removed_.clear();
  created_.clear();
  events_.clear();
  goodbyes_.clear();

  // Every view that left (or was covered) says goodbye before any view that came says hello.
  std::function<void(Node*)> goodbye = [&](Node* n) {
    // The flag prevents a second goodbye, as when a view is hidden first and removed later.
    if (n->appeared) runHandler(n, [n] { n->impl().disappeared(*n); });
    n->appeared = false;
    for (auto& c : n->children()) goodbye(c.get());
  };
  for (Node* n : goodbyes) goodbye(n);
  for (auto& n : removed) goodbye(n.get());
  for (Node* n : created) {
    // Skips nodes that left before their turn, were already greeted or are off screen. Hidden ones
    // are queued again by setHidden() when they are shown.
    if (!n->isLive() || n->appeared || !n->isOnScreen()) continue;
    n->appeared = true;
    n->everAppeared = true;
    runHandler(n, [n] { n->impl().appeared(*n); });
  }
  for (auto& e : events) {
    if (e.node->isLive()) runHandler(e.node, e.handler);
  }
  // Removed subtrees go only now, so a disappear handler may still use its view's state.
  removed.clear();
  return true;
}

void ViewTree::setHidden(Node* node, bool hidden) {
  if (!node || node->hidden_ == hidden) return;
  node->hidden_ = hidden;
  // Hiding queues just the top node, because the goodbye walks its subtree. Created nodes are
  // greeted singly, so showing has to queue each of them.
  if (hidden) {
    goodbyes_.push_back(node);
  } else {
    // Outer before inner, in tree order; nodes under another hidden node stay as they are.
    std::function<void(Node*)> queue = [&](Node* n) {
      if (n != node && n->hidden_) return;
      created_.push_back(n);
      for (auto& c : n->children()) queue(c.get());
    };
    queue(node);
  }
  needsDisplay_ = true;
  scheduleUpdate();
}

void ViewTree::layout() {
  if (!root_) return;
  Rect safe = safeRect();
  // Placing must come before finishFrames(), which works from the children up because the frame
  // and bounds of a wrapper derive from theirs.
  root_->place(safe, Proposal::of(safe.size()));
  finishFrames(root_.get(), presentationTime());
}

void ViewTree::finishFrames(Node* node, Instant now) {
  if (node->framePlaced_) {
    std::optional<Animation> animation;
    // A first placement has no earlier frame to move from, so it never animates.
    if (node->placedOnce_ && node->frame_ != node->lastFrame_) animation = effectiveAnimation(node);
    node->noteFramePlaced(animation, now);
  }
  Rect b = node->frame();
  bool first = true;
  Rect kids;
  for (auto& c : node->children()) {
    finishFrames(c.get(), now);
    // An empty child is left out, or its position alone could stretch the union.
    if (c->frame().width <= 0 && c->frame().height <= 0 && c->bounds().width <= 0) continue;
    // The first child replaces the default rectangle instead of joining it, so a lone child
    // spanning x 50 to 80 yields exactly that and is not stretched towards the origin.
    kids = first ? c->bounds() : kids.united(c->bounds());
    if (node->isTransparent()) {
      Rect f = c->frame();
      b = first ? f : b.united(f);
    }
    first = false;
  }
  // Departing children widen the bounds, so they can still be painted, but do not count towards
  // the frame.
  for (auto& l : node->leaving_) {
    kids = first ? l.node->bounds() : kids.united(l.node->bounds());
    first = false;
  }
  // A transparent node covers the union of its children's frames: x 0 to 10 and 20 to 30 give 0 to
  // 30. With no child that counts, its frame is empty.
  if (node->isTransparent()) {
    node->setFrame(first ? Rect{} : b);
  } else if (node->impl().passesFrameThrough() && node->child(0)) {
    node->setFrame(node->child(0)->frame());
  }
  Rect all = first ? node->frame() : node->frame().united(kids);
  // A view on its way somewhere paints along the way.
  if (node->frameAnimation_ && node->frameAnimation_->isRunning(now)) all = all.united(node->shownFrame());
  node->setBounds(node->impl().paintBounds(*node, all));
}

Color ViewTree::windowBackground() {
  return Color::dynamic(0xFFFFFF, 0x000000);
}

void ViewTree::draw(cairo_t* cr, Appearance appearance) {
  bool animating = false;
  drawTime_ = settled_ ? Instant::max() : Clock::shared().now();
  drawing_ = true;
  DrawContext ctx{cr, appearance, fullRect(), drawTime_, &animating};
  ctx.setSource(windowBackground());
  cairo_rectangle(cr, 0, 0, size_.width, size_.height);
  cairo_fill(cr);
  if (root_) root_->draw(ctx);
  drawing_ = false;
  lastDrawAnimating_ = animating && !settled_;
  // The display stays marked only while something moves, so redrawing stops once the tree is at
  // rest.
  needsDisplay_ = isAnimating();
}

// ---- input ----

Node* ViewTree::hitTest(Point p) {
  return root_ ? root_->hitTest(p) : nullptr;
}

void ViewTree::touch(const Touch& t) {
  update();
  Node* handled = touches_->handle(t);
  // Focus moves only when a touch ends on a node that handled it; the token later shows whether
  // that node is still there.
  if (handled && t.phase == TouchPhase::ended) {
    focusedNode_ = handled;
    focused_ = handled->liveToken();
  }
  update();
}

void ViewTree::cancelTouches() {
  touches_->cancelAll();
  update();
}

void ViewTree::pointerDown(Point p) {
  touch({0, p, Clock::shared().now(), TouchPhase::began});
}

bool ViewTree::pointerUp(Point p) {
  // The pointer is always touch 0. If that touch is no longer tracked, for example after a cancel,
  // there is nothing to release.
  if (!touches_->isTracking(0)) return false;
  update();
  Node* handled = touches_->handle({0, p, Clock::shared().now(), TouchPhase::ended});
  if (handled) {
    focusedNode_ = handled;
    focused_ = handled->liveToken();
  }
  update();
  return handled != nullptr;
}

bool ViewTree::tap(Point p) {
  pointerDown(p);
  return pointerUp(p);
}

bool ViewTree::innermostTaking(Point p, const std::function<bool(Node&)>& takes) {
  update();
  std::vector<Node*> path;
  std::function<void(Node*)> walk = [&](Node* n) {
    // Pruning uses bounds, since children may reach outside their parent's frame; the frame itself
    // is tested below.
    if (n->isHidden() || !n->bounds().contains(p)) return;
    path.push_back(n);
    for (auto& c : n->children()) walk(c.get());
  };
  if (root_) walk(root_.get());
  // Parents were recorded before children, so the reverse order tries the deepest nodes first and,
  // among overlapping siblings, the later one.
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    Node* n = *it;
    if (!n->frame().contains(p)) continue;
    if (takes(*n)) {
      update();
      return true;
    }
  }
  return false;
}

bool ViewTree::scroll(Point p, double dx, double dy) {
  // The innermost scroll view under the point that can still move that way takes the scroll.
  return innermostTaking(p, [&](Node& n) { return n.impl().scrolled(n, dx, dy); });
}

bool ViewTree::wheel(Point p, const WheelEvent& wheel) {
  return innermostTaking(p, [&](Node& n) { return n.impl().wheeled(n, wheel); });
}

bool ViewTree::key(const KeyEvent& event) {
  update();
  if (firstResponder_ && firstResponder_->handleKey(event)) {
    update();
    return true;
  }
  // If the focused node has left, only the root is offered the key.
  Node* n = focused_.expired() ? nullptr : focusedNode_;
  if (!n) n = root_.get();
  for (; n; n = n->parent()) {
    // Stays false if the handler throws, so the key passes on to the parent.
    bool handled = false;
    runHandler(n, [&] { handled = n->impl().keyPressed(*n, event); });
    if (handled) {
      update();
      return true;
    }
  }
  return false;
}

bool ViewTree::textInput(const std::string& utf8) {
  update();
  if (!firstResponder_) return false;
  firstResponder_->handleText(utf8);
  update();
  return true;
}

PlatformView* ViewTree::firstResponder() const {
  return firstResponder_;
}

bool ViewTree::setFirstResponder(PlatformView* view) {
  if (firstResponder_ == view) return true;
  PlatformView* previous = firstResponder_;
  // Stored before the old responder is told, so a resign call made from responderLost() finds it
  // is no longer current and does nothing.
  firstResponder_ = view;
  if (previous) previous->responderLost();
  // The hook reports only changes between none and some: moving from one view to another is
  // silent.
  if (textInputHook_ && (previous == nullptr) != (view == nullptr)) textInputHook_(view != nullptr);
  return true;
}

void ViewTree::resignFirstResponder(PlatformView* view) {
  if (firstResponder_ != view) return;
  firstResponder_ = nullptr;
  if (textInputHook_) textInputHook_(false);
}

void ViewTree::setTextInputHook(std::function<void(bool)> hook) {
  textInputHook_ = std::move(hook);
  // A hook installed late learns at once that a responder is already active.
  if (textInputHook_ && firstResponder_) textInputHook_(true);
}

void ViewTree::setPressed(Node* node, bool pressed) {
  // Removing the old entry first avoids duplicates on a press and is all that a release needs.
  std::erase_if(pressed_, [node](const Owner& o) { return o.node == node || o.token.expired(); });
  if (pressed) pressed_.push_back({node->liveToken(), node});
  needsDisplay_ = true;
}

bool ViewTree::hasPressedInside(const Node* ancestor) const {
  for (const auto& o : pressed_) {
    if (o.token.expired()) continue;
    // The walk starts at the pressed node, so a pressed `ancestor` counts as well.
    for (const Node* n = o.node; n; n = n->parent()) {
      if (n == ancestor) return true;
    }
  }
  return false;
}

}  // namespace tavro::ui
