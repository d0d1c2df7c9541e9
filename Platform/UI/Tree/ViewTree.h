#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <cairo.h>

#include "Platform/Observe/Subject.h"
#include "Platform/UI/Animation/Animation.h"
#include "Platform/UI/Drawing/Color.h"
#include "Platform/UI/Input/Input.h"
#include "Platform/UI/Input/Touch.h"
#include "Platform/UI/Layout/Geometry.h"
#include "Platform/UI/Tree/Element.h"
#include "Platform/UI/Tree/Environment.h"

namespace tavro::ui {

class Node;
class PlatformView;
class PresentationCenter;
class TouchRouter;

// A phone's safe area: the status bar above and the home indicator below.
inline constexpr EdgeInsets PHONE_SAFE_AREA{47, 0, 34, 0};
inline constexpr Size PHONE_SIZE{390, 844};

// The live tree of one window (or of one headless host): builds the root view, keeps its nodes,
// lays them out in points, runs the lifecycle and draws with Cairo. Main thread only.
//
// An update runs rounds until the tree is settled: build what changed, lay out, rebuild what
// depends on its size (geometry readers), then run the lifecycle in a fixed order: every
// disappear of views that left or were hidden, then every appear of views that came or were shown
// again (outer before inner, in tree order), then change handlers. A round's handlers may change
// state, which the next round builds.
//
// Animations: a round's changes animate when they run under a transaction (`withAnimation`) or
// below an implicit animation whose value changed in the round (`.animation(a, value)`, the inner
// one winning). Animated values are functions of time read when the tree is drawn; the tree
// reports whether anything still moves, so the window draws only while something does.
class ViewTree {
 public:
  explicit ViewTree(Element root, Size size = PHONE_SIZE, EdgeInsets safeArea = PHONE_SAFE_AREA);
  ~ViewTree();
  ViewTree(const ViewTree&) = delete;
  ViewTree& operator=(const ViewTree&) = delete;

  // Edits the root environment (environment objects, dismiss, open-URL) and rebuilds everything.
  void setEnvironment(const std::function<void(EnvironmentValues&)>& edit);
  const EnvironmentValues& environment() const { return *rootEnv_; }
  const EnvPtr& environmentPtr() const { return rootEnv_; }

  void setSize(Size size);
  Size size() const { return size_; }
  void setSafeArea(EdgeInsets insets);
  EdgeInsets safeArea() const { return safeArea_; }
  Rect fullRect() const { return {0, 0, size_.width, size_.height}; }
  Rect safeRect() const;
  // Pixels per point of the screen the tree is shown on (never below 1).
  double displayScale() const { return displayScale_; }
  void setDisplayScale(double scale);

  // Brings the tree up to date; does nothing when nothing changed.
  void update();
  bool needsUpdate() const;
  // Whether something changed since the last draw, or still moves.
  bool needsDisplay() const { return needsDisplay_; }
  void setNeedsDisplay();

  // Draws the whole tree into `cr`, whose user space is points.
  void draw(cairo_t* cr, Appearance appearance);
  // The backdrop the window shows behind the views.
  static Color windowBackground();

  Node* root() const { return root_.get(); }

  // ---- animation ----
  // The animation that applies to a change of `node` in the update running now, if any.
  std::optional<Animation> effectiveAnimation(const Node* node) const;
  // The instant animated values are read at: the frame being drawn, else now.
  Instant presentationTime() const;
  // A switch for tests and screenshots: every animation settles at once and new changes jump.
  void setAnimationsSettled(bool settled);
  bool animationsSettled() const { return settled_; }
  // Whether something drawn is still on its way (the window keeps drawing while it is).
  bool isAnimating() const;
  std::uint64_t round() const { return round_; }

  // ---- visibility apart from removal ----
  // Hides a node's subtree (it disappears, keeping its state) or shows it again (it appears).
  void setHidden(Node* node, bool hidden);

  // ---- input, in points ----
  void touch(const Touch& touch);
  // Ends every touch in progress (the window lost focus): each view that follows one is told.
  void cancelTouches();
  // Finger 0 (the mouse). A tap is a press and a release on the same view.
  void pointerDown(Point p);
  bool pointerUp(Point p);
  bool tap(Point p);
  // Scrolls the innermost scroll view under `p` by (dx, dy) points; false when none can move.
  bool scroll(Point p, double dx, double dy);
  // The mouse wheel at `p`: the innermost view under it that takes the wheel (a platform view of
  // its own, or a scroll view that can still move that way); false when none does.
  bool wheel(Point p, const WheelEvent& wheel);
  // Keys go to the first responder, else to the view tapped last and its ancestors.
  bool key(const KeyEvent& event);
  // Typed text (the window's text input) for the first responder.
  bool textInput(const std::string& utf8);
  Node* hitTest(Point p);
  TouchRouter& touches() { return *touches_; }

  // The platform view that takes typed text, if any.
  PlatformView* firstResponder() const;
  // Views become and resign first responder through these.
  bool setFirstResponder(PlatformView* view);
  void resignFirstResponder(PlatformView* view);
  // Told whenever typed text starts or stops being wanted (the window starts the system's input).
  void setTextInputHook(std::function<void(bool wanted)> hook);

  // Buttons held down now, so a list can light the row they stand in.
  void setPressed(Node* node, bool pressed);
  bool hasPressedInside(const Node* ancestor) const;

  // ---- presentations (sheets, covers, alerts, dialogs, menus) ----
  PresentationCenter& presentations() { return *presentations_; }
  // A selectable text selected all of itself: whoever offers the copy for it (the presentation
  // layer, which sets the hook when it is made) is told here.
  void setTextSelectionHook(std::function<void(Node& text)> hook) { textSelectionHook_ = std::move(hook); }
  void textSelected(Node& text) {
    if (textSelectionHook_) textSelectionHook_(text);
  }
  // The tree of the app's window, where presentations of nobody's go (the cast viewer).
  static ViewTree* keyTree();
  void makeKey();

  // Hooks for nodes.
  void noteDirty(Node* node);
  void noteCreated(Node* node);
  void noteRemoved(std::unique_ptr<Node> node);
  void noteLeaving(Node* node, Node* owner);
  void queueEvent(Node* node, std::function<void()> handler);
  void setNeedsLayout();
  // Runs `f` as a handler of `node`: tasks it starts belong to the node.
  static void runHandler(Node* node, const std::function<void()>& f);

 private:
  // Offers an input to the views under `p`, innermost first, until one takes it.
  bool innermostTaking(Point p, const std::function<bool(Node&)>& takes);

  struct Event {
    Node* node;
    std::function<void()> handler;
  };
  struct Owner {
    std::weak_ptr<bool> token;
    Node* node;
  };

  void scheduleUpdate();
  void buildDirty(Node* node);
  void layout();
  void finishFrames(Node* node, Instant now);
  bool fireEvents();
  void sweepLeaving();

  std::function<void(Node&)> textSelectionHook_;
  std::unique_ptr<PresentationCenter> presentations_;
  std::unique_ptr<TouchRouter> touches_;
  std::unique_ptr<Node> root_;
  Element rootElement_;
  EnvPtr rootEnv_;
  Size size_;
  EdgeInsets safeArea_;
  double displayScale_ = 2;
  bool rootDirty_ = true;
  int dirtyCount_ = 0;
  bool needsLayout_ = true;
  bool needsDisplay_ = true;
  bool updating_ = false;
  bool scheduled_ = false;
  bool settled_ = false;
  bool drawing_ = false;
  bool lastDrawAnimating_ = false;
  Instant drawTime_{};
  std::uint64_t round_ = 0;
  std::optional<Animation> pendingTransaction_;
  std::optional<Animation> roundTransaction_;
  std::vector<Node*> created_;
  std::vector<std::unique_ptr<Node>> removed_;
  std::vector<Node*> goodbyes_;  // hidden or leaving: not owned here
  std::vector<Owner> leavingOwners_;
  std::vector<Event> events_;
  std::vector<Owner> pressed_;
  std::weak_ptr<bool> focused_;
  Node* focusedNode_ = nullptr;
  PlatformView* firstResponder_ = nullptr;
  std::function<void(bool)> textInputHook_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Subscription scenePhase_;
};

}  // namespace tavro::ui
