#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Dispatch/Clock.h"
#include "Platform/UI/Drawing/RenderedImage.h"
#include "Platform/UI/Input/Accessibility.h"
#include "Platform/UI/Input/Input.h"
#include "Platform/UI/Tree/Element.h"
#include "Platform/UI/Tree/NodeRef.h"
#include "Platform/UI/Tree/ViewTree.h"

namespace tavro::ui {

// A view tree without a window, for tests: build a view over fakes, look for nodes, tap them,
// move the virtual clock, and draw the tree to a PNG, with no display anywhere.
//
//   test::ScopedVirtualClock clock;
//   HeadlessHost host(RootView());
//   host.environmentObject(session);
//   host.tap(Query::byText("Try again"));
//   host.advance(std::chrono::seconds(5));
//   EXPECT_TRUE(host.find(Query::byText("Searching")));
class HeadlessHost {
 public:
  explicit HeadlessHost(Element root, Size size = PHONE_SIZE, EdgeInsets safeArea = PHONE_SAFE_AREA);

  template <class T>
  HeadlessHost& environmentObject(T& object) {
    tree_.setEnvironment([&object](EnvironmentValues& v) { v.setObject(object); });
    return *this;
  }
  HeadlessHost& environment(const std::function<void(EnvironmentValues&)>& edit);

  ViewTree& tree() { return tree_; }
  Node* root() { return tree_.root(); }

  // Builds what changed and runs the lifecycle.
  void update();
  void setSize(Size size);

  std::optional<NodeRef> find(const Query& q);
  std::vector<NodeRef> findAll(const Query& q);
  // The first match; throws when there is none, naming the query.
  NodeRef get(const Query& q);

  // Taps the middle of the node (through hit testing, so whatever lies on top gets the tap).
  bool tap(const Query& q);
  bool tap(const NodeRef& node);
  bool tap(Point p);
  bool scroll(const Query& q, double dx, double dy);
  // The mouse wheel over the node's middle, or at a point.
  bool wheel(const Query& q, const WheelEvent& wheel);
  bool wheel(Point p, const WheelEvent& wheel);
  bool key(const KeyEvent& event);

  // Touch: one finger's event now (time stamps from the shared clock).
  void touch(TouchId id, Point p, TouchPhase phase);
  // Drags a finger from the middle of the node by `by` in `steps` moves spread over `over`
  // (the virtual clock moves along, so a flick has a speed).
  bool drag(const Query& q, Size by, Duration over = std::chrono::milliseconds(200), int steps = 8);
  bool drag(Point from, Point to, Duration over = std::chrono::milliseconds(200), int steps = 8);
  // Presses the node's middle and holds it for `hold` before lifting.
  bool longPress(const Query& q, Duration hold = std::chrono::milliseconds(600));
  // Text for the first responder, as the keyboard types it; Return as its key.
  bool typeText(const std::string& utf8);
  bool pressReturn();
  // Closes the topmost presentation as a swipe down or a tap outside would; false when there is
  // none.
  bool dismissPresentation();
  bool hasPresentation();

  // What assistive technologies see, and their default action on the element labelled `label`.
  std::vector<AccessibilityElement> accessibilityElements();
  std::optional<AccessibilityElement> accessibilityElement(const std::string& label);
  bool activate(const std::string& label);

  // Settles every animation at once from now on (tests that look at end states, screenshots).
  void settleAnimations(bool settled = true);

  // Moves the shared virtual clock (a test::ScopedVirtualClock must be installed), firing timers
  // and tasks on the way, then updates.
  void advance(Duration d);

  RenderedImage render(Appearance appearance = Appearance::light, double scale = 2);
  // Lays the tree out at `size` first (and keeps that size).
  RenderedImage render(Size size, Appearance appearance, double scale);
  bool writePng(const std::filesystem::path& path, Appearance appearance = Appearance::light, double scale = 2);

  // The tree as indented lines (role, text, frame), for failure messages.
  std::string dump();

 private:
  ViewTree tree_;
};

}  // namespace tavro::ui
