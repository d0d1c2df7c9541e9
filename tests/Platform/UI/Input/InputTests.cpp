#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/UI/Hosts/HeadlessHost.h"
#include "Platform/UI/UI.h"
#include "TestClock.h"
#include "UiTestSupport.h"

namespace tavro::ui {
namespace {

using Log = std::vector<std::string>;

Element target(const std::string& name, Log& log) {
  return Element(Color::black()).frame(100, 100).id(name).onTapGesture([&log, name] { log.push_back(name); });
}

TEST(UiInput, ATapGoesToTheTopmostViewThatTakesTaps) {
  struct Case {
    const char* name;
    std::function<Element(Element)> cover;  // what is laid over the "under" view
    Log expected;
  };
  const std::vector<Case> cases = {
      {"a view on top", [](Element e) { return e; }, {"cover"}},
      {"disabled on top", [](Element e) { return e.disabled(true); }, {"under"}},
      {"invisible on top", [](Element e) { return e.opacity(0); }, {"under"}},
      {"half size on top", [](Element e) { return e.scaleEffect(0.5); }, {"cover", "under"}},
  };
  test::ScopedVirtualClock clock;
  for (const auto& c : cases) {
    Log log;
    HeadlessHost host(ZStack({target("under", log), c.cover(target("cover", log))}));
    Rect f = host.get(Query::byId("under")).frame();
    host.tap(f.center());
    host.tap({f.x + 5, f.y + 5});  // outside a cover shrunk about its centre
    Log want = c.expected.size() == 1 ? Log{c.expected[0], c.expected[0]} : c.expected;
    EXPECT_EQ(log, want) << c.name;
  }
}

TEST(UiInput, APressThatEndsOnAnotherViewIsNoTap) {
  test::ScopedVirtualClock clock;
  Log log;
  HeadlessHost host(VStack({target("a", log), target("b", log)}));
  host.tree().pointerDown(host.get(Query::byId("a")).frame().center());
  EXPECT_FALSE(host.tree().pointerUp(host.get(Query::byId("b")).frame().center()));
  EXPECT_TRUE(log.empty());
  EXPECT_FALSE(host.get(Query::byId("a")).isEnabled() == false);
  HeadlessHost off(VStack({target("a", log)}).disabled(true));
  EXPECT_FALSE(off.get(Query::byId("a")).isEnabled());
  EXPECT_FALSE(off.tap(Query::byId("a")));
  EXPECT_TRUE(log.empty());
}

struct LongList : View<LongList> {
  Log* log = nullptr;
  State<int> rebuilds{0};
  explicit LongList(Log& l) : log(&l) {}
  Element body() const {
    Elements rows;
    for (int i = 0; i < 30; ++i) {
      rows.push_back(Text("row " + std::to_string(i))
                         .frame(FlexFrame{.maxWidth = infinity, .minHeight = 44})
                         .id("row " + std::to_string(i))
                         .onTapGesture([this, i] { log->push_back("row " + std::to_string(i)); }));
    }
    rows.push_back(ScrollView(HStack(0, {Element(Color::black()).frame(600, 40)}), Axes::horizontal).id("strip"));
    rows.push_back(Text("rebuild").onTapGesture([this] { rebuilds = *rebuilds + 1; }));
    return ScrollView(VStack(0, rows)).id("list");
  }
};

TEST(UiInput, TheWheelScrollsTheInnermostScrollViewThatCanMove) {
  test::ScopedVirtualClock clock;
  Log log;
  HeadlessHost host{LongList(log)};
  const double top = 47;
  EXPECT_DOUBLE_EQ(host.get(Query::byId("row 0")).frame().y, top);
  EXPECT_TRUE(host.scroll(Query::byId("list"), 0, 100));
  EXPECT_DOUBLE_EQ(host.get(Query::byId("row 0")).frame().y, top - 100);
  // A tap lands on what is under the finger now.
  host.tap({195, top + 10});
  EXPECT_EQ(log, (Log{"row 2"}));

  // Far past the end it stops with the last row at the bottom of the viewport.
  host.scroll(Query::byId("list"), 0, 100000);
  Rect list = host.get(Query::byId("list")).frame();
  Rect last = host.get(Query::byText("rebuild")).frame();
  EXPECT_NEAR(last.maxY(), list.maxY(), 1e-9);
  EXPECT_FALSE(host.scroll(Query::byId("list"), 0, 10));

  // Over the horizontal strip a vertical scroll moves the list; a sideways one moves the strip.
  Rect strip = host.get(Query::byId("strip")).frame();
  EXPECT_TRUE(host.tree().scroll(strip.center(), 0, -50));
  EXPECT_NEAR(host.get(Query::byId("strip")).frame().y, strip.y + 50, 1e-9);
  // (its lower half has moved out of the viewport now, so the finger goes near its top)
  EXPECT_TRUE(host.tree().scroll({195, host.get(Query::byId("strip")).frame().y + 5}, 80, 0));
  EXPECT_NEAR(scrollOffset(host.get(Query::byId("strip")).find(Query::byRole(Role::scroll))->node()).x, 80, 1e-9);

  // Keys move the scroll view around the view tapped last.
  host.tap(Query::byText("rebuild"));
  EXPECT_TRUE(host.key({.key = "Home"}));
  EXPECT_DOUBLE_EQ(host.get(Query::byId("row 0")).frame().y, top);
  EXPECT_FALSE(host.key({.key = "Up"}));
  EXPECT_TRUE(host.key({.key = "Down"}));
  EXPECT_DOUBLE_EQ(host.get(Query::byId("row 0")).frame().y, top - 40);
  EXPECT_TRUE(host.key({.key = "PageDown"}));  // a page is more than what is left
  EXPECT_NEAR(host.get(Query::byText("rebuild")).frame().maxY(), list.maxY(), 1e-9);

  // The offset is the scroll view's state: a rebuild keeps it.
  double before = host.get(Query::byId("row 0")).frame().y;
  host.tap(Query::byText("rebuild"));
  EXPECT_DOUBLE_EQ(host.get(Query::byId("row 0")).frame().y, before);
}

TEST(UiInput, KeysGoToTheLastTappedViewAndUpItsAncestors) {
  test::ScopedVirtualClock clock;
  Log log;
  HeadlessHost host(VStack({
                               VStack({target("field", log)}).onKeyPress([&](const KeyEvent& k) {
                                 log.push_back("inner " + k.key);
                                 return k.key == "Return";
                               }),
                               target("other", log),
                           })
                        .onKeyPress([&](const KeyEvent& k) {
                          log.push_back("outer " + k.key);
                          return k.key == "Escape";
                        }));
  host.tap(Query::byId("field"));
  EXPECT_TRUE(host.key({.key = "Return"}));
  EXPECT_TRUE(host.key({.key = "Escape"}));
  EXPECT_FALSE(host.key({.key = "A"}));
  host.tap(Query::byId("other"));
  EXPECT_TRUE(host.key({.key = "Escape"}));
  EXPECT_EQ(log, (Log{"field", "inner Return", "inner Escape", "outer Escape", "inner A", "outer A", "other",
                      "outer Escape"}));
}

// The second tap on the field closes the panel around it: the field has left the tree, and keys
// no longer go to it (nor up from it) although it was the view tapped last.
struct ClosingPanel : View<ClosingPanel> {
  Log* log = nullptr;
  State<int> taps{0};
  explicit ClosingPanel(Log& l) : log(&l) {}
  Element body() const {
    Log* l = log;
    auto logKey = [l](std::string who) {
      return [l, who](const KeyEvent& k) {
        l->push_back(who + " " + k.key);
        return true;
      };
    };
    return VStack(
        {If(*taps < 2, VStack({Text("field").onTapGesture([this] { taps = *taps + 1; }).onKeyPress(logKey("field"))})
                           .onKeyPress(logKey("panel"))),
         Text("rest")});
  }
};

TEST(UiInput, KeysSkipATappedViewThatHasLeft) {
  test::ScopedVirtualClock clock;
  Log log;
  HeadlessHost host{ClosingPanel(log)};
  EXPECT_TRUE(host.tap(Query::byText("field")));
  EXPECT_TRUE(host.key({.key = "A"}));
  EXPECT_TRUE(host.tap(Query::byText("field")));
  EXPECT_FALSE(host.find(Query::byText("field")));
  EXPECT_FALSE(host.key({.key = "B"}));
  EXPECT_EQ(log, (Log{"field A"}));
}

}  // namespace
}  // namespace tavro::ui
