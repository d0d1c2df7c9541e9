#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Dispatch/Clock.h"
#include "Platform/UI/Element.h"
#include "Platform/UI/Input.h"
#include "Platform/UI/NodeRef.h"
#include "Platform/UI/RenderedImage.h"
#include "Platform/UI/ViewTree.h"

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
  bool key(const KeyEvent& event);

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
