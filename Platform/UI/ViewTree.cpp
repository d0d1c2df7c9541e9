/*
 * Keeps a node tree in step with changing state: change notes set flags or fill lists and queue an
 * update on the main queue. An update builds, lays out and then runs handlers, repeating until a
 * round leaves nothing to handle or the round limit is reached. Pointer, scroll and key input
 * first bring the tree up to date, so hit testing sees current frames, and update again once a
 * view has taken the input. Removed nodes stay owned by the tree until the handler pass, and live
 * tokens tell whether a remembered node may still be used.
 */
#include "Platform/UI/ViewTree.h"

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/System/Application.h"
#include "Platform/UI/DrawContext.h"
#include "Platform/UI/Layout.h"
#include "Platform/UI/Node.h"
#include "Platform/UI/UiLog.h"

namespace tavro::ui {

namespace {

// Holds the app's root view and centres it in the safe area, as a phone's window does.
class RootElement final : public ElementImpl {
 public:
  explicit RootElement(Element content) : content_(std::move(content)) {}
  void build(Node& node) const override { node.setChild(content_); }
  void place(Node& node, Rect frame, Proposal p) const override {
    // Content measuring 100 by 50 in a safe area of 390 by 763 at y 47 lands at x 145, y 403.5.
    Size s = measureContent(node, p);
    placeContent(node, alignedRect(frame, s, Alignment::center), p);
  }

 private:
  Element content_;
};

// More rounds than this means handlers keep changing state in a loop.
constexpr int MAX_ROUNDS = 32;

}  // namespace

ViewTree::ViewTree(Element root, Size size, EdgeInsets safeArea)
    : rootElement_(std::move(root)), size_(size), safeArea_(safeArea) {
  auto env = std::make_shared<EnvironmentValues>();
  env->scenePhase = Application::shared().scenePhase();
  rootEnv_ = env;
  // A phase change may arrive off the main thread, so its block can run after the tree is gone;
  // the expired token stops it before it touches this.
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
  scenePhase_.cancel();
  alive_.reset();
  if (root_) root_->detach();
  root_.reset();
  removed_.clear();
}

void ViewTree::setEnvironment(const std::function<void(EnvironmentValues&)>& edit) {
  // The edit works on a copy, so holders of the earlier environment keep the values they were
  // built with.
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

Rect ViewTree::safeRect() const {
  // With the phone defaults this gives x 0, y 47, 390 by 763 (844 - 47 - 34). Insets larger than
  // the window give a zero size, not a negative one.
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
  // The count only says that something is dirty; buildDirty finds the nodes by their own flags.
  ++dirtyCount_;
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

void ViewTree::queueEvent(Node* node, std::function<void()> handler) {
  events_.push_back({node, std::move(handler)});
  scheduleUpdate();
}

void ViewTree::scheduleUpdate() {
  // Many changes share one queued block. Changes made during an update queue nothing, because its
  // loop picks them up in the next round.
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
  // The scope must be open while the handler runs, so that tasks it starts belong to this node. A
  // std::exception ends this handler alone and the remaining ones still run.
  NodeScope scope(node);
  try {
    f();
  } catch (const std::exception& e) {
    uiLog(LogLevel::error, std::string("a view handler threw: ") + e.what());
  }
}

void ViewTree::buildDirty(Node* node) {
  // The walk stops at a dirty node and leaves its subtree to that node's build.
  if (node->isDirty()) {
    node->build();
    return;
  }
  for (std::size_t i = 0; i < node->children().size(); ++i) buildDirty(node->children()[i].get());
}

void ViewTree::update() {
  if (updating_) return;
  updating_ = true;
  // A body that throws (a missing environment object) leaves the tree usable for the next update.
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{updating_};
  bool changed = false;
  for (int round = 0; round < MAX_ROUNDS; ++round) {
    bool built = false;
    if (rootDirty_ || !root_) {
      // Flags are cleared before building, so a change raised during the build counts as new work
      // instead of being lost.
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
    if (!fireEvents()) break;
    changed = true;
    if (round == MAX_ROUNDS - 1) uiLog(LogLevel::warning, "view handlers keep changing state; update stopped");
  }
  if (changed) needsDisplay_ = true;
}

bool ViewTree::fireEvents() {
  if (created_.empty() && removed_.empty() && events_.empty()) return false;
  // The lists are moved out first: handlers may add to the members while these loops run, and
  // those additions wait for the next round.
  auto removed = std::move(removed_);
  auto created = std::move(created_);
  auto events = std::move(events_);
  removed_.clear();
  created_.clear();
  events_.clear();

  // Every view that left says goodbye before any view that came says hello.
  std::function<void(Node*)> goodbye = [&](Node* n) {
    // Outer views go before inner ones, and a view that never appeared gets no disappear call.
    if (n->appeared) runHandler(n, [n] { n->impl().disappeared(*n); });
    n->appeared = false;
    for (auto& c : n->children()) goodbye(c.get());
  };
  for (auto& n : removed) goodbye(n.get());
  for (Node* n : created) {
    // A view created and removed before this pass is no longer live, so it gets neither appear nor
    // disappear. Its pointer is still valid here because the removed list owns it.
    if (!n->isLive() || n->appeared) continue;
    n->appeared = true;
    runHandler(n, [n] { n->impl().appeared(*n); });
  }
  for (auto& e : events) {
    if (e.node->isLive()) runHandler(e.node, e.handler);
  }
  // Removed subtrees go only now, so a disappear handler may still use its view's state.
  removed.clear();
  return true;
}

void ViewTree::layout() {
  if (!root_) return;
  Rect safe = safeRect();
  root_->place(safe, Proposal::of(safe.size()));
  finishFrames(root_.get());
}

// Works bottom-up after placement, since a node's final frame and bounds depend on those its
// children have settled on.
void ViewTree::finishFrames(Node* node) {
  Rect b = node->frame();
  bool first = true;
  Rect kids;
  for (auto& c : node->children()) {
    finishFrames(c.get());
    // Empty children are left out, or their origin would stretch the union.
    if (c->frame().width <= 0 && c->frame().height <= 0 && c->bounds().width <= 0) continue;
    kids = first ? c->bounds() : kids.united(c->bounds());
    if (node->isTransparent()) {
      Rect f = c->frame();
      b = first ? f : b.united(f);
    }
    first = false;
  }
  if (node->isTransparent()) {
    // A transparent node covers its children: frames 100 by 20 at y 0 and 50 by 20 at y 30, both
    // at x 0, give 100 by 50. With no child counted it becomes empty.
    node->setFrame(first ? Rect{} : b);
  } else if (node->impl().passesFrameThrough() && node->child(0)) {
    node->setFrame(node->child(0)->frame());
  }
  // Bounds also take in children that reach outside the frame, which scroll relies on to find
  // them.
  Rect all = first ? node->frame() : node->frame().united(kids);
  node->setBounds(node->impl().paintBounds(*node, all));
}

Color ViewTree::windowBackground() {
  return Color::dynamic(0xFFFFFF, 0x000000);
}

void ViewTree::draw(cairo_t* cr, Appearance appearance) {
  DrawContext ctx{cr, appearance, fullRect()};
  ctx.setSource(windowBackground());
  cairo_rectangle(cr, 0, 0, size_.width, size_.height);
  cairo_fill(cr);
  if (root_) root_->draw(ctx);
  needsDisplay_ = false;
}

Node* ViewTree::hitTest(Point p) {
  return root_ ? root_->hitTest(p) : nullptr;
}

void ViewTree::pointerDown(Point p) {
  update();
  Node* hit = hitTest(p);
  pressedNode_ = hit;
  pressed_ = hit ? hit->liveToken() : std::weak_ptr<bool>();
}

bool ViewTree::pointerUp(Point p) {
  update();
  Node* hit = hitTest(p);
  // The token is checked before the raw pointer is used, as an update since the press may have
  // destroyed the node. A release elsewhere is no tap and leaves the key focus as it was.
  Node* pressed = pressed_.expired() ? nullptr : pressedNode_;
  pressedNode_ = nullptr;
  pressed_.reset();
  if (!hit || hit != pressed) return false;
  focusedNode_ = hit;
  focused_ = hit->liveToken();
  runHandler(hit, [hit] { hit->impl().tapped(*hit); });
  update();
  return true;
}

bool ViewTree::tap(Point p) {
  pointerDown(p);
  return pointerUp(p);
}

bool ViewTree::scroll(Point p, double dx, double dy) {
  update();
  // The innermost scroll view under the point that can still move that way takes the scroll.
  std::vector<Node*> path;
  std::function<void(Node*)> walk = [&](Node* n) {
    if (!n->bounds().contains(p)) return;
    path.push_back(n);
    for (auto& c : n->children()) walk(c.get());
  };
  if (root_) walk(root_.get());
  // The path lists parents before children, so going backwards asks the deepest view first.
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    Node* n = *it;
    if (!n->frame().contains(p)) continue;
    if (n->impl().scrolled(*n, dx, dy)) {
      update();
      return true;
    }
  }
  return false;
}

bool ViewTree::key(const KeyEvent& event) {
  update();
  Node* n = focused_.expired() ? nullptr : focusedNode_;
  // Without a live focused view, keys go straight to the root.
  if (!n) n = root_.get();
  for (; n; n = n->parent()) {
    bool handled = false;
    // A handler that throws leaves handled false, so the key moves on to the parent.
    runHandler(n, [&] { handled = n->impl().keyPressed(*n, event); });
    if (handled) {
      update();
      return true;
    }
  }
  return false;
}

}  // namespace tavro::ui
