#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "Platform/UI/Hosts/HeadlessHost.h"
#include "Platform/UI/UI.h"
#include "TestClock.h"
#include "UiTestSupport.h"

namespace tavro::ui {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Log = std::vector<std::string>;

enum class Route { settings, logs };

struct Model {
  Log* log = nullptr;
  ~Model() {
    if (log) log->push_back("model gone");
  }
};

// A screen with everything that must outlive being covered: its state, its state object, a
// task its handler started, and a task of its own that stops while it is covered.
struct Home : View<Home> {
  Log* log = nullptr;
  State<int> taps{0};
  StateObject<Model> model;
  explicit Home(Log& l) : log(&l) {}
  Element body() const {
    model->log = log;
    return VStack({
                      Text("taps " + std::to_string(*taps)).id("taps").onTapGesture([this] { taps = *taps + 1; }),
                      Text("spawn").onTapGesture([this] {
                        spawn([this]() -> Task {
                          co_await sleep(seconds(3));
                          log->push_back("spawned done");
                        });
                      }),
                      NavigationLink(Route::settings, Text("Settings")),
                      NavigationLink(Route::logs, Text("Logs")),
                      Spacer(),
                  })
        .onAppear([this] { log->push_back("home appear"); })
        .onDisappear([this] { log->push_back("home disappear"); })
        .task([this]() -> Task {
          log->push_back("task start");
          for (;;) {
            co_await sleep(seconds(1));
            log->push_back("tick");
          }
        })
        .navigationTitle("Home");
  }
};

struct Settings : View<Settings> {
  Log* log = nullptr;
  Environment<&EnvironmentValues::dismiss> dismiss;
  explicit Settings(Log& l) : log(&l) {}
  Element body() const {
    return VStack({Text("settings screen"), Text("close").onTapGesture([this] { dismiss(); }), Spacer()})
        .onAppear([this] { log->push_back("settings appear"); })
        .onDisappear([this] { log->push_back("settings disappear"); })
        .navigationTitle("Settings")
        .toolbar({ToolbarItem{ToolbarPlacement::primaryAction, Button("Done", [this] { dismiss(); })}});
  }
};

std::string describe(const std::vector<Route>& path) {
  std::string s;
  for (Route r : path) s += r == Route::settings ? "S" : "L";
  return s;
}

struct Root : View<Root> {
  Log* log = nullptr;
  State<std::vector<Route>> path;
  State<bool> homeShown{true};
  explicit Root(Log& l) : log(&l) {}
  Element body() const {
    Element home = If(*homeShown, Home(*log), Text("elsewhere"));
    return VStack(0,
                  {NavigationStack(path.binding(), home.navigationDestination<Route>([this](const Route& r) -> Element {
                     if (r == Route::settings) return Settings(*log);
                     return Text("logs screen");
                   })),
                   HStack({Text("[drop home]").onTapGesture([this] { homeShown = false; }),
                           Text("[clear]").onTapGesture([this] { path = std::vector<Route>{}; }),
                           Text("path:" + describe(*path)).id("path")})});
  }
};

struct Fixture {
  test::ScopedVirtualClock clock;
  Log log;
  HeadlessHost host{Root(log)};
  Fixture() {
    host.settleAnimations();
    host.update();
  }
  std::string path() { return host.get(Query::byId("path")).text().substr(5); }
};

TEST(UiNavigation, LinksPushAndBackButtonSwipeAndDismissPop) {
  Fixture f;
  auto& host = f.host;
  EXPECT_EQ(f.path(), "");
  host.tap(Query::byText("Settings"));
  EXPECT_EQ(f.path(), "S");
  EXPECT_TRUE(host.find(Query::byText("settings screen")));
  // The pushed screen's bar: its title, the back button and its toolbar item.
  EXPECT_TRUE(host.find(Query::byText("Settings")));
  EXPECT_TRUE(host.find(Query::byText("Back")));
  host.tap(Query::byText("Back"));
  EXPECT_EQ(f.path(), "");
  EXPECT_FALSE(host.find(Query::byText("settings screen")));

  // The same route pushed twice stands twice.
  host.tap(Query::byText("Settings"));
  host.tap(Query::byText("close"));  // its dismiss action pops it
  EXPECT_EQ(f.path(), "");
  host.tap(Query::byText("Settings"));
  host.tap(Query::byText("Done"));
  EXPECT_EQ(f.path(), "");

  // A swipe from the leading edge pops; a short one springs back.
  host.tap(Query::byText("Settings"));
  host.drag(Point{4, 400}, Point{60, 400}, milliseconds(400));
  EXPECT_EQ(f.path(), "S");
  host.drag(Point{4, 400}, Point{300, 400});
  EXPECT_EQ(f.path(), "");
  // A drag that starts away from the edge does nothing to the stack.
  host.tap(Query::byText("Settings"));
  host.drag(Point{200, 400}, Point{380, 400});
  EXPECT_EQ(f.path(), "S");
  // Edited from outside, the stack follows.
  host.tap(Query::byText("[clear]"));
  EXPECT_FALSE(host.find(Query::byText("settings screen")));
}

TEST(UiNavigation, ACoveredScreenDisappearsAndComesBackWithItsStateAndHandlerTasks) {
  Fixture f;
  auto& host = f.host;
  auto& log = f.log;
  // Outer modifiers first: the task, written after the appear handler, wraps it.
  EXPECT_EQ(log, (Log{"task start", "home appear"}));
  host.tap(Query::byId("taps"));
  host.tap(Query::byId("taps"));
  host.tap(Query::byText("spawn"));
  host.advance(milliseconds(1500));
  log.clear();

  host.tap(Query::byText("Settings"));
  // The covered screen's disappear comes before the pushed one's appear.
  EXPECT_EQ(log, (Log{"home disappear", "settings appear"}));
  EXPECT_TRUE(host.get(Query::byId("taps")).isHidden());
  log.clear();
  host.advance(seconds(3));
  // Its own task stopped; the task its handler started lives on.
  EXPECT_EQ(log, (Log{"spawned done"}));
  log.clear();

  host.tap(Query::byText("Back"));
  EXPECT_EQ(log, (Log{"settings disappear", "task start", "home appear"}));
  EXPECT_EQ(host.get(Query::byId("taps")).text(), "taps 2");
  log.clear();
  host.advance(seconds(1));
  EXPECT_EQ(log, (Log{"tick"}));

  // Only removal from the tree ends the screen's state.
  log.clear();
  host.tap(Query::byText("[drop home]"));
  EXPECT_EQ(log, (Log{"home disappear", "model gone"}));
  host.advance(seconds(5));
  EXPECT_EQ(log, (Log{"home disappear", "model gone"}));
}

// Under the address sanitizer this is the check that pushing and popping frees what it made and
// touches nothing freed.
TEST(UiNavigation, PushingAndPoppingAHundredTimesLeavesTheStackAsItWas) {
  Fixture f;
  auto& host = f.host;
  host.settleAnimations(false);
  for (int i = 0; i < 100; ++i) {
    host.tap(Query::byText(i % 2 ? "Logs" : "Settings"));
    host.advance(milliseconds(i % 3 == 0 ? 100 : 700));  // some pops start before the push has ended
    host.tap(Query::byText("Back"));
    host.advance(milliseconds(i % 5 == 0 ? 50 : 700));
  }
  host.advance(seconds(1));
  EXPECT_EQ(f.path(), "");
  EXPECT_EQ(host.get(Query::byId("taps")).text(), "taps 0");
  EXPECT_FALSE(host.tree().isAnimating());
  int settingsAppear = 0;
  for (const auto& l : f.log) settingsAppear += l == "settings appear" ? 1 : 0;
  EXPECT_EQ(settingsAppear, 50);
}

TEST(UiNavigation, AHiddenBarLeavesTheScreenItsWholeArea) {
  test::ScopedVirtualClock clock;
  HeadlessHost bare(NavigationStack(Text("top")
                                        .id("top")
                                        .frame(FlexFrame{.maxHeight = infinity, .alignment = Alignment::top})
                                        .navigationBarHidden(true)));
  HeadlessHost barred(
      NavigationStack(Text("top")
                          .id("top")
                          .frame(FlexFrame{.maxHeight = infinity, .alignment = Alignment::top})
                          .navigationTitle("Pick")
                          .navigationBarTitleDisplayMode(TitleDisplayMode::inlined)
                          .toolbar({ToolbarItem{ToolbarPlacement::cancellationAction, Button("Close", [] {})}})));
  EXPECT_EQ(bare.get(Query::byId("top")).frame().y, 47);
  EXPECT_EQ(barred.get(Query::byId("top")).frame().y, 47 + 44);
  Rect close = barred.get(Query::byText("Close")).frame();
  Rect title = barred.get(Query::byText("Pick")).frame();
  EXPECT_LT(close.x, 40);
  EXPECT_NEAR(title.midX(), 195, 1);
}

}  // namespace
}  // namespace tavro::ui
