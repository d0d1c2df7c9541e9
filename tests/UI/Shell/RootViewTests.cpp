#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FadePixels.h"
#include "LogLines.h"
#include "Platform/Log/LinkLog.h"
#include "Platform/Strings/S.h"
#include "Platform/UI/UI.h"
#include "ScreenFixture.h"
#include "ShellTestSupport.h"
#include "UI/Diagnostics/DiagnosticsView.h"
#include "UI/Diagnostics/FindGlassesView.h"
#include "UI/Diagnostics/LogsView.h"
#include "UI/Home/HomeView.h"
#include "UI/Home/TourView.h"
#include "UI/Settings/GlassesSettingsView.h"
#include "UI/Settings/SettingsView.h"
#include "UI/Shell/Kit/SectionHeader.h"
#include "UI/Shell/Kit/Theme.h"
#include "UI/Shell/PairGateView.h"
#include "UI/Shell/RootView.h"
#include "UI/Touchpad/TouchpadView.h"

namespace tavro {
namespace {

using namespace ui;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Phase = Companion::Phase;
using Mode = CastControl::Mode;
using Routes = std::vector<Route>;

class Root : public test::ScreenFixture {
 protected:
  // The root with the tour switched off (unless a test wants it), over a session that has not
  // started, whose phase the test sets.
  void showRoot(Size size = PHONE_SIZE, bool tour = false) {
    if (!companion) makeCompanion();
    if (!tour) UserDefaults::standard().set(TourView::HIDE_KEY, true);
    show(RootView(), size);
  }
  const RootView& root() { return *test::viewIn<RootView>(host->root()); }
  bool atGate() { return test::viewIn<PairGateView>(host->root()) != nullptr; }
  bool atHome() { return test::viewIn<HomeView>(host->root()) != nullptr; }
  void setPhase(const Phase& p) {
    companion->phase = p;
    host->update();
  }
  void setMode(Mode m) {
    cast->mode = m;
    host->update();
  }
  std::vector<std::string> rootLines() { return test::logLinesOf(RootView::TAG); }
};

TEST_F(Root, TheGateStandsAtOnceWithoutALinkAndGoesTheMomentTheLinkIsUp) {
  showRoot();
  EXPECT_TRUE(atGate());
  EXPECT_FALSE(atHome());
  setPhase(Phase::connected("Ulvo One"));
  EXPECT_FALSE(atGate());
  EXPECT_TRUE(atHome());
}

TEST_F(Root, AShortDropKeepsHomeAndTheGateComes4SecondsAfterTheLinkWasLastSeen) {
  showRoot();
  setPhase(Phase::connected("Ulvo One"));
  setPhase(Phase::searching(S::t("looking_for_glasses")));
  run(seconds(3));
  EXPECT_TRUE(atHome());
  setPhase(Phase::connected("Ulvo One"));
  // Another drop: the ticker closes the gate at its first look 4 s or more after the link was up.
  setPhase(Phase::awaitingApproval());
  run(milliseconds(3500));
  EXPECT_TRUE(atHome());
  run(milliseconds(1000));
  EXPECT_TRUE(atGate());
}

// The grace runs on monotonic time: the wall clock set an hour back keeps the gate from nowhere,
// set an hour forward it does not close it early.
TEST_F(Root, TheGraceIgnoresTheWallClockBeingSet) {
  showRoot();
  for (const auto jump : {-std::chrono::hours(1), std::chrono::hours(1)}) {
    setPhase(Phase::connected("Ulvo One"));
    run(milliseconds(100));
    setPhase(Phase::searching(S::t("looking_for_glasses")));
    clock->setWallTime(clock->wallNow() + jump);
    run(milliseconds(3000));
    EXPECT_TRUE(atHome()) << "wall clock moved " << jump.count() << " h";
    run(milliseconds(1500));
    EXPECT_TRUE(atGate()) << "wall clock moved " << jump.count() << " h";
  }
}

TEST_F(Root, ACastKeepsHomeAndItsLateEndClosesTheGateAtOnce) {
  showRoot();
  setPhase(Phase::connected("Ulvo One"));
  setMode(Mode::receiving);
  setPhase(Phase::searching(S::t("looking_for_glasses")));
  run(seconds(10));
  EXPECT_TRUE(atHome()) << "a running cast keeps Home whatever the link does";
  setMode(Mode::none);
  EXPECT_TRUE(atGate()) << "the end of a cast long after the link was lost closes the gate without a tick";
  // A cast alone opens the gate, in either direction.
  setMode(Mode::sending);
  EXPECT_TRUE(atHome());
}

TEST_F(Root, TwoPanesFrom640PointsWithHomeAtHalfTheWidth) {
  makeCompanion();
  companion->phase = Phase::connected("Ulvo One");
  showRoot({640, 900});
  const HomeView* home = test::viewIn<HomeView>(host->root());
  const TouchpadView* pad = test::viewIn<TouchpadView>(host->root());
  ASSERT_TRUE(home && pad);
  EXPECT_TRUE(home->hideTouchpad);
  EXPECT_TRUE(pad->embedded);
  EXPECT_FALSE(shows(SectionHeader::upper(S::t("control"))));
  EXPECT_EQ(rootLines(), (std::vector<std::string>{"I wide screen (640 pt): home + touchpad side by side"}));
  host->setSize({639.5, 900});
  host->update();
  EXPECT_FALSE(test::viewIn<HomeView>(host->root())->hideTouchpad);
  EXPECT_FALSE(test::viewIn<TouchpadView>(host->root()));
  EXPECT_TRUE(shows(SectionHeader::upper(S::t("control"))));
  // Changes that do not cross 640 pt change nothing and say nothing.
  host->setSize({500, 900});
  host->update();
  host->setSize({1024, 1366});
  host->update();
  host->setSize({1200, 1366});
  host->update();
  EXPECT_EQ(rootLines(), (std::vector<std::string>{"I wide screen (640 pt): home + touchpad side by side",
                                                   "I narrow screen (639 pt): one pane",
                                                   "I wide screen (1024 pt): home + touchpad side by side"}));
}

TEST_F(Root, HomeIsHalfTheWidthButNeverBelow320) {
  makeCompanion();
  companion->phase = Phase::connected("Ulvo One");
  for (double width : {640.0, 1024.0}) {
    SCOPED_TRACE(width);
    showRoot({width, 900});
    std::vector<NodeRef> scrolls = host->findAll(Query::byRole(Role::scroll));
    ASSERT_FALSE(scrolls.empty());
    EXPECT_EQ(scrolls.front().frame().width, std::max(320.0, width / 2));
  }
}

// The root's switches cross-fade: halfway through, a pixel that only the view going shows and
// one that only the view coming shows each stand halfway between the backdrop and their own
// colour, in both appearances; nothing of the window behind them shows through.
class RootFade : public Root {
 protected:
  // Where to look for a pixel, in a picture of the view whole.
  using Area = std::function<Rect(const RenderedImage&, Appearance)>;

  // Call right after the switch: the view going is whole, the one coming not yet drawn. The
  // pixels are looked for in `going` and `coming`; their own colours are read at the start (the
  // view going) and once the fade is over (the view coming).
  void expectCrossFade(Duration half, const Area& going, const Area& coming) {
    const Appearance appearances[] = {Appearance::light, Appearance::dark};
    std::vector<RenderedImage> start, middle, end;
    for (Appearance a : appearances) start.push_back(host->render(a, 1));
    run(half);
    for (Appearance a : appearances) middle.push_back(host->render(a, 1));
    run(seconds(1));
    for (Appearance a : appearances) end.push_back(host->render(a, 1));
    for (std::size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(i == 0 ? "light" : "dark");
      const Rgba bg = Theme::bg().resolve(appearances[i]);
      struct Side {
        const char* name;
        const RenderedImage& own;
        const RenderedImage& other;
        const Area& area;
      };
      for (const Side& side : {Side{"going", start[i], end[i], going}, Side{"coming", end[i], start[i], coming}}) {
        std::optional<Point> p = test::onlyIn(side.own, side.other, bg, side.area(side.own, appearances[i]));
        ASSERT_TRUE(p) << "no pixel only the view " << side.name << " shows";
        const Rgba full = side.own.pixel(*p), now = middle[i].pixel(*p);
        const double way = test::wayAlong(bg, full, now);
        const std::string where = std::string(side.name) + " at (" + std::to_string(p->x) + ", " +
                                  std::to_string(p->y) + "): " + test::describe(now) + " between " +
                                  test::describe(bg) + " and " + test::describe(full);
        EXPECT_GE(way, 0.35) << where;
        EXPECT_LE(way, 0.65) << where;
      }
    }
  }
  // Anywhere on the screen.
  static Rect whole(const RenderedImage& image, Appearance) {
    return {0, 0, image.pixelWidth() / image.scale(), image.pixelHeight() / image.scale()};
  }
  // The gate's primary button: the rows that show the accent 40 pt from the leading edge, beside
  // its text.
  static Rect primaryButton(const RenderedImage& gate, Appearance appearance) {
    const Rgba accent = Theme::accent().resolve(appearance);
    double top = -1, bottom = -1;
    for (double y = 0.5; y < gate.pixelHeight() / gate.scale(); y += 1 / gate.scale()) {
      if (!test::near(gate.pixel({40, y}), accent)) continue;
      if (top < 0) top = y;
      bottom = y;
    }
    EXPECT_GE(top, 0) << "no primary button on the gate";
    return {0, top, gate.pixelWidth() / gate.scale(), bottom - top};
  }
};

TEST_F(RootFade, TheGateAndHomeCrossFadeOver0_3Seconds) {
  // The gate gives way to Home when the link comes up.
  showRoot();
  host->settleAnimations(false);
  setPhase(Phase::connected("Ulvo One"));
  expectCrossFade(milliseconds(150), primaryButton, whole);
  ASSERT_TRUE(atHome());
  // Home gives way to the gate when a cast ends long after the link went.
  setMode(Mode::receiving);
  setPhase(Phase::awaitingApproval());
  run(seconds(6));
  setMode(Mode::none);
  ASSERT_TRUE(atGate());
  expectCrossFade(milliseconds(150), whole, primaryButton);
}

TEST_F(RootFade, OneAndTwoPanesCrossFadeOver0_25Seconds) {
  makeCompanion();
  companion->phase = Phase::connected("Ulvo One");
  showRoot({600, 900});
  host->settleAnimations(false);
  host->setSize({1024, 900});
  host->update();
  expectCrossFade(milliseconds(125), whole, whole);
  ASSERT_TRUE(test::viewIn<TouchpadView>(host->root()));
  host->setSize({600, 900});
  host->update();
  expectCrossFade(milliseconds(125), whole, whole);
  ASSERT_FALSE(test::viewIn<TouchpadView>(host->root()));
}

TEST_F(Root, BecomingWideTakesTheTouchpadOutOfThePathAndNarrowingPushesNothing) {
  struct Case {
    Routes before;
    Routes after;
  };
  for (const Case& c : {Case{{Route::touchpad, Route::findGlasses}, {Route::findGlasses}},
                        Case{{Route::diagnostics, Route::logs}, {Route::diagnostics, Route::logs}},
                        Case{{Route::touchpad, Route::settings, Route::touchpad}, {Route::settings}}}) {
    showRoot({390, 844});
    root().path = c.before;
    host->update();
    host->setSize({700, 900});
    host->update();
    EXPECT_EQ(*root().path, c.after);
    host->setSize({390, 844});
    host->update();
    EXPECT_EQ(*root().path, c.after);
  }
}

TEST_F(Root, EveryRouteHasItsScreenTheSameRouteTwiceStandsTwice) {
  showRoot();
  struct Case {
    Route route;
    std::function<bool(Node*)> shown;
  };
  const std::vector<Case> cases{
      {Route::touchpad, [](Node* n) { return test::viewIn<TouchpadView>(n) != nullptr; }},
      {Route::settings, [](Node* n) { return test::viewIn<SettingsView>(n) != nullptr; }},
      {Route::diagnostics, [](Node* n) { return test::viewIn<DiagnosticsView>(n) != nullptr; }},
      {Route::logs, [](Node* n) { return test::viewIn<LogsView>(n) != nullptr; }},
      {Route::findGlasses, [](Node* n) { return test::viewIn<FindGlassesView>(n) != nullptr; }},
      {Route::glassesSettings, [](Node* n) { return test::viewIn<GlassesSettingsView>(n) != nullptr; }},
      {Route::tour, [](Node* n) { return test::viewIn<TourView>(n) != nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(toString(c.route));
    root().path = Routes{c.route};
    host->update();
    EXPECT_TRUE(c.shown(host->root()));
    root().path = Routes{};
    host->update();
    EXPECT_FALSE(c.shown(host->root()));
  }
  root().path = Routes{Route::logs, Route::logs};
  host->update();
  EXPECT_EQ(test::viewsIn<LogsView>(host->root()).size(), 2u);
}

// The app's --open: every route by its name, pushed before the first frame, the last on top; and
// back from them lands where a pushed screen would.
TEST_F(Root, ScreensOpenedAtStartStandOnTheStackInTheirOrder) {
  for (Route r : {Route::touchpad, Route::settings, Route::diagnostics, Route::logs, Route::findGlasses,
                  Route::glassesSettings, Route::tour}) {
    EXPECT_EQ(routeNamed(toString(r)), r);
  }
  EXPECT_EQ(routeNamed("glasses-settings"), std::nullopt);
  EXPECT_EQ(routeNamed(""), std::nullopt);

  makeCompanion();
  UserDefaults::standard().set(TourView::HIDE_KEY, true);
  show(RootView(Routes{Route::diagnostics, Route::glassesSettings}));
  EXPECT_EQ(*root().path, (Routes{Route::diagnostics, Route::glassesSettings}));
  EXPECT_TRUE(test::viewIn<GlassesSettingsView>(host->root()) != nullptr);
  host->tap(Query::bySymbol("chevron.left"));
  EXPECT_EQ(*root().path, Routes{Route::diagnostics});
  EXPECT_TRUE(test::viewIn<DiagnosticsView>(host->root()) != nullptr);
}

TEST_F(Root, TheGateComingAndGoingLeavesPushedScreensOnTop) {
  showRoot();
  setPhase(Phase::connected("Ulvo One"));
  host->tap(Query::bySymbol("gearshape"));
  ASSERT_EQ(*root().path, Routes{Route::settings});
  setPhase(Phase::searching(S::t("looking_for_glasses")));
  run(seconds(5));
  EXPECT_TRUE(atGate());
  EXPECT_EQ(*root().path, Routes{Route::settings});
  EXPECT_TRUE(shows(S::t("settings")));
  // Back from settings: the gate.
  host->tap(Query::bySymbol("chevron.left"));
  EXPECT_EQ(*root().path, Routes{});
  EXPECT_TRUE(shows(S::t("gate_title_searching")));
}

TEST_F(Root, TheTourCoversTheStartUnlessSwitchedOffAndGoesForGood) {
  showRoot(PHONE_SIZE, true);
  EXPECT_TRUE(shows(S::t("ptour_0_title")));
  EXPECT_TRUE(atGate()) << "the cover lies over the gate";
  tapText(S::t("ptour_skip"));
  EXPECT_FALSE(host->hasPresentation());
  EXPECT_FALSE(*root().showTour);
  // Nothing brings it back while the root lives; skipping leaves the preference as it was.
  setPhase(Phase::connected("Ulvo One"));
  setPhase(Phase::notPaired());
  run(seconds(5));
  EXPECT_FALSE(host->hasPresentation());
  EXPECT_FALSE(UserDefaults::standard().boolValue(TourView::HIDE_KEY).has_value());

  UserDefaults::standard().set(TourView::HIDE_KEY, true);
  showRoot(PHONE_SIZE, true);
  EXPECT_FALSE(host->hasPresentation());
  EXPECT_FALSE(shows(S::t("ptour_0_title")));
}

// Home's poll follows the width switch: the Home that leaves stops it before the new one starts
// it, so after every switch a status request goes out at once and then every 2 s.
TEST_F(Root, TheStatusPollSurvivesEveryWidthSwitch) {
  upAndLetIn();
  showRoot({639.5, 900});
  run(milliseconds(100));
  EXPECT_EQ(sentToGlasses(Wire::SYS_GET), 1u);
  for (double width : {640.0, 639.5, 640.0}) {
    SCOPED_TRACE(width);
    sim->clearReceived();
    host->setSize({width, 900});
    host->update();
    run(milliseconds(100));
    EXPECT_EQ(sentToGlasses(Wire::SYS_GET), 1u) << "one request at once after the switch";
    run(seconds(2));
    EXPECT_EQ(sentToGlasses(Wire::SYS_GET), 2u);
    run(seconds(2));
    EXPECT_EQ(sentToGlasses(Wire::SYS_GET), 3u);
  }
}

// The same across the gate: Home coming back after the gate starts the poll again.
TEST_F(Root, TheStatusPollComesBackWithHomeAfterTheGate) {
  upAndLetIn();
  showRoot();
  ASSERT_TRUE(atHome());
  sim->setOnAir(false);
  run(seconds(6));
  ASSERT_TRUE(atGate());
  sim->setOnAir(true);
  run(seconds(4));
  ASSERT_TRUE(atHome()) << companion->phase().describe();
  sim->clearReceived();
  run(seconds(4));
  EXPECT_GE(sentToGlasses(Wire::SYS_GET), 2u);
}

}  // namespace
}  // namespace tavro
