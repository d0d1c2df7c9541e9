#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <cairo.h>

#include "Platform/Observe/Subject.h"
#include "Platform/UI/Color.h"
#include "Platform/UI/Element.h"
#include "Platform/UI/Environment.h"
#include "Platform/UI/Geometry.h"
#include "Platform/UI/Input.h"

namespace tavro::ui {

class Node;

// A phone's safe area: the status bar above and the home indicator below.
inline constexpr EdgeInsets PHONE_SAFE_AREA{47, 0, 34, 0};
inline constexpr Size PHONE_SIZE{390, 844};

// The live tree of one window (or of one headless host): builds the root view, keeps its nodes,
// lays them out in points, runs the lifecycle and draws with Cairo. Main thread only.
//
// An update runs rounds until the tree is settled: build what changed, lay out, rebuild what
// depends on its size (geometry readers), then run the lifecycle in a fixed order: every
// disappear of views that left, then every appear of views that came (outer before inner, in
// tree order), then change handlers. A round's handlers may change state, which the next round
// builds.
class ViewTree {
 public:
  explicit ViewTree(Element root, Size size = PHONE_SIZE, EdgeInsets safeArea = PHONE_SAFE_AREA);
  ~ViewTree();
  ViewTree(const ViewTree&) = delete;
  ViewTree& operator=(const ViewTree&) = delete;

  // Edits the root environment (environment objects, dismiss, open-URL) and rebuilds everything.
  void setEnvironment(const std::function<void(EnvironmentValues&)>& edit);
  const EnvironmentValues& environment() const { return *rootEnv_; }

  void setSize(Size size);
  Size size() const { return size_; }
  void setSafeArea(EdgeInsets insets);
  EdgeInsets safeArea() const { return safeArea_; }
  Rect fullRect() const { return {0, 0, size_.width, size_.height}; }
  Rect safeRect() const;

  // Brings the tree up to date; does nothing when nothing changed.
  void update();
  bool needsUpdate() const;
  // Whether something changed since the last draw.
  bool needsDisplay() const { return needsDisplay_; }
  void setNeedsDisplay();

  // Draws the whole tree into `cr`, whose user space is points.
  void draw(cairo_t* cr, Appearance appearance);
  // The backdrop the window shows behind the views.
  static Color windowBackground();

  Node* root() const { return root_.get(); }

  // Input, in points. A tap is a press and a release on the same view.
  void pointerDown(Point p);
  bool pointerUp(Point p);
  bool tap(Point p);
  // Scrolls the innermost scroll view under `p` by (dx, dy) points; false when none can move.
  bool scroll(Point p, double dx, double dy);
  bool key(const KeyEvent& event);
  Node* hitTest(Point p);

  // Hooks for nodes.
  void noteDirty(Node* node);
  void noteCreated(Node* node);
  void noteRemoved(std::unique_ptr<Node> node);
  void queueEvent(Node* node, std::function<void()> handler);
  void setNeedsLayout();
  // Runs `f` as a handler of `node`: tasks it starts belong to the node.
  static void runHandler(Node* node, const std::function<void()>& f);

 private:
  struct Event {
    Node* node;
    std::function<void()> handler;
  };

  void scheduleUpdate();
  void buildDirty(Node* node);
  void layout();
  void finishFrames(Node* node);
  bool fireEvents();

  std::unique_ptr<Node> root_;
  Element rootElement_;
  EnvPtr rootEnv_;
  Size size_;
  EdgeInsets safeArea_;
  bool rootDirty_ = true;
  int dirtyCount_ = 0;
  bool needsLayout_ = true;
  bool needsDisplay_ = true;
  bool updating_ = false;
  bool scheduled_ = false;
  std::vector<Node*> created_;
  std::vector<std::unique_ptr<Node>> removed_;
  std::vector<Event> events_;
  std::weak_ptr<bool> pressed_;
  Node* pressedNode_ = nullptr;
  std::weak_ptr<bool> focused_;
  Node* focusedNode_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Subscription scenePhase_;
};

}  // namespace tavro::ui
