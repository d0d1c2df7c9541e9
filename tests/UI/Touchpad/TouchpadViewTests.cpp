// The touchpad screen on the headless host over simulated glasses: its two shapes, the
// keep-alive, the not-connected panel, the pad's drawing, the deck's keys and the keyboard
// mirror taking the deck's place.
#include <gtest/gtest.h>

#include <filesystem>

#include "Platform/Strings/S.h"
#include "Platform/System/Application.h"
#include "Platform/System/IdleTimer.h"
#include "Platform/UI/UI.h"
#include "TouchpadFixture.h"
#include "UI/Shell/Kit/Route.h"
#include "UI/Shell/Kit/Theme.h"
#include "UI/Touchpad/TouchpadView.h"

using namespace tavro;
using namespace tavro::ui;
using namespace std::chrono_literals;

namespace {

// The screen pushed over a stand-in home (or, embedded, at the root), with the find-the-glasses
// destination standing in as a text.
struct Stack : View<Stack> {
  bool embedded = false;
  State<std::vector<Route>> path;
  // The pushed shape starts with the touchpad route already on the path, so the screen is open
  // over "home" from the first update. The embedded shape starts with an empty path, because there
  // the touchpad is itself the root.
  explicit Stack(bool e) : embedded(e), path(e ? std::vector<Route>{} : std::vector<Route>{Route::touchpad}) {}
  Element body() const {
    Element root = embedded ? Element(TouchpadView(true))
                            : Element(VStack({Text("home"), NavigationLink(Route::touchpad, Text("open touchpad"))}));
    // The destination hangs on whichever root was chosen, so both shapes can follow a route. A
    // route other than touchpad ends at the plain text, which is what a test looks for after
    // leaving through the panel.
    return NavigationStack(path.binding(), root.navigationDestination<Route>([](const Route& r) -> Element {
      if (r == Route::touchpad) return TouchpadView();
      return Text("find glasses screen");
    }));
  }
};

// Runs the whole screen over glasses that are already linked up. A test calls mount() itself to
// choose the shape and size, then alternates between acting through the host and reading what the
// glasses received. The idle timer is recorded from before the first mount, so the screen's very
// first change is seen.
class TouchpadScreenTest : public test::TouchpadFixture {
 protected:
  void SetUp() override {
    TouchpadFixture::SetUp();
    // The scene phase belongs to a shared object that outlives a test. It has to be active before
    // mounting, since the keep-alive is silent otherwise.
    Application::shared().setScenePhase(ScenePhase::active);
  }
  void mount(bool embedded, Size size = PHONE_SIZE) {
    host = std::make_unique<HeadlessHost>(Stack(embedded), size);
    // The companion goes into the environment before the first update. Animations are settled as
    // well, so frames read right after mount() are final; a test that watches movement turns this
    // off again.
    host->environmentObject(*companion);
    host->settleAnimations();
    host->update();
  }
  void advance(Duration d) { host->advance(d); }
  // Each call lets 100 ms pass inside pads() and uses up the other PAD lines too, so a test can't
  // ask for those afterwards. The update at the end brings the screen level with whatever arrived
  // meanwhile.
  Lines imes() {
    Lines out;
    for (auto& l : pads()) {
      if (l.rfind("PAD ime", 0) == 0) out.push_back(l);
    }
    host->update();
    return out;
  }
  NodeRef pad() { return test::padSurfaceIn(*host); }
  bool shows(const std::string& text) { return host->find(Query::byText(text)).has_value(); }

  test::ScopedService<IdleTimer, RecordingIdleTimer> idle;
  std::unique_ptr<HeadlessHost> host;
};

TEST_F(TouchpadScreenTest, PushedOrEmbeddedTheHeaderPadAndIdleTimerFollowTheirOwnRules) {
  struct Case {
    bool embedded;
    Size size;
    bool backButton;
    // Pushed, this is 52: the margin of 16 less the pull of 12 puts the chevron's face at 4, its
    // 44 points end at 48, and a gap of 4 follows.
    double titleX;
    double padHeight;
    std::vector<bool> idleChanges;
  };
  // Pushed: the chevron is pulled 12 points towards the edge and the pad stops at 340 points;
  // embedded: no chevron, the title at the margin, the pad up to 560 points.
  for (const Case& c :
       {Case{false, PHONE_SIZE, true, 16 - 12 + 44 + 4, 340, {true}}, Case{true, {1024, 1366}, false, 16, 560, {}}}) {
    SCOPED_TRACE(c.embedded ? "embedded" : "pushed");
    // The recorder lives through both cases, so only changes after this count belong to the case
    // at hand. Mounting the embedded case also drops the pushed host, and its empty list demands
    // that this reports nothing either.
    const std::size_t idleBefore = idle->changes().size();
    mount(c.embedded, c.size);
    EXPECT_EQ(host->find(Query::bySymbol("chevron.left")).has_value(), c.backButton);
    const Rect title = host->get(Query::byText(S::t("touchpad_keyboard"))).frame();
    EXPECT_EQ(title.x, c.titleX);
    if (!c.embedded) {
      // The 44-point face of the chevron, 4 points under the safe area.
      const Point chevron = host->get(Query::bySymbol("chevron.left")).frame().center();
      EXPECT_EQ(chevron.x, 16 - 12 + 22);
      EXPECT_EQ(chevron.y, PHONE_SAFE_AREA.top + 4 + 22);
    } else {
      EXPECT_EQ(title.y, PHONE_SAFE_AREA.top + 14);
    }
    EXPECT_EQ(pad().frame().height, c.padHeight);
    const auto changes = idle->changes();
    EXPECT_EQ(std::vector<bool>(changes.begin() + static_cast<std::ptrdiff_t>(idleBefore), changes.end()),
              c.idleChanges);
  }
}

TEST_F(TouchpadScreenTest, TheBackButtonPopsTheScreenAndTheIdleTimerComesBack) {
  mount(false);
  ASSERT_TRUE(host->tap(Query::bySymbol("chevron.left")));
  EXPECT_TRUE(shows("home"));
  EXPECT_FALSE(shows(S::t("touchpad_keyboard")));
  // The order matters: true when the screen opens, then false when it is popped, with no repeats
  // between.
  EXPECT_EQ(idle->changes(), (std::vector<bool>{true, false}));
}

TEST_F(TouchpadScreenTest, TheGlassesHearTheTouchpadIsOpenEvery20sWhileTheAppIsActive) {
  mount(false);
  EXPECT_EQ(imes(), Lines{"PAD ime on"});  // at once, through the session it was attached to
  // The waits inside imes() count as well: two of them and 19 s make 19.2 s, still short of the
  // period. One more second makes 20.2 s, just past it.
  advance(19s);
  EXPECT_EQ(imes(), Lines{});
  advance(1s);
  EXPECT_EQ(imes(), Lines{"PAD ime on"});

  // Leaving the foreground: one "off", then silence; back: "on" at once and every 20 s again.
  Application::shared().setScenePhase(ScenePhase::inactive);
  advance(10ms);
  // Inactive and background are two separate changes, yet a single "off" may come of them. The 60
  // s that follow would hold three keep-alives if the timer were still running.
  Application::shared().setScenePhase(ScenePhase::background);
  advance(60s);
  EXPECT_EQ(imes(), Lines{"PAD ime off"});
  Application::shared().setScenePhase(ScenePhase::active);
  advance(10ms);
  EXPECT_EQ(imes(), Lines{"PAD ime on"});
  advance(20s);
  EXPECT_EQ(imes(), Lines{"PAD ime on"});

  // Gone: one "off", and the keep-alive ends with it.
  ASSERT_TRUE(host->tap(Query::bySymbol("chevron.left")));
  EXPECT_EQ(imes(), Lines{"PAD ime off"});
  advance(60s);
  EXPECT_EQ(imes(), Lines{});
}

TEST_F(TouchpadScreenTest, EveryDeckKeySendsItsKeyCodeOrPageStep) {
  mount(false);
  struct Case {
    std::string label;
    Bytes payload;
  };
  const std::vector<Case> cases = {
      {S::t("vol_down"), {4, 0, 25}},
      {S::t("play_pause"), {4, 0, 85}},
      {S::t("vol_up"), {4, 0, 24}},
      {"↑", {4, 0, 19}},
      {"←", {4, 0, 21}},
      {"↓", {4, 0, 20}},
      {"→", {4, 0, 22}},
      {"⇑", {9, 1, 0}},
      {"⇐", {9, 0, 255}},
      {"⇓", {9, 255, 0}},
      {"⇒", {9, 0, 1}},
      {S::t("back"), {4, 0, 4}},
      {S::t("recenter"), {4, 255, 1}},
      {S::t("home"), {4, 0, 3}},
  };
  // Empties the record of the "on" sent at mounting, so the first key is compared with its own
  // message alone.
  padBytes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(host->tap(Query::byText(c.label)));
    // Raw bytes are compared, not the glasses' description of them, so the wire format itself is
    // pinned. The one-element list also fails if a single tap sends a key twice.
    EXPECT_EQ(padBytes(), std::vector<Bytes>{c.payload});
  }
  // One impact for each tapped key, counted over the whole table, so a new key added there is
  // covered too.
  EXPECT_EQ(haptics->impacts().size(), cases.size());
}

TEST_F(TouchpadScreenTest, TheCrossesLineUpAndThePageCrossIsCaptionedWithoutArrows) {
  mount(false);
  EXPECT_EQ(host->get(Query::byText("↑")).frame().midY(), host->get(Query::byText("⇑")).frame().midY());
  EXPECT_EQ(host->get(Query::byText("←")).frame().midY(), host->get(Query::byText("⇐")).frame().midY());
  EXPECT_TRUE(shows(TouchpadView::scrollWord()));
  EXPECT_TRUE(shows(" "));

  struct Case {
    const char* text;
    const char* word;
  };
  // The expected words drop each arrow wherever it stands, then trim spaces and tabs at the ends.
  // " \t↑Défiler ↑ " loses both arrows and the blanks around the word, "Sc↑roll" closes up, and a
  // lone arrow leaves nothing. A newline is not trimmed, so "Page\n" keeps its own.
  for (const Case& c : {Case{"↑ Scroll", "Scroll"}, Case{" \t↑Défiler ↑ ", "Défiler"}, Case{"Sc↑roll", "Scroll"},
                        Case{"↑", ""}, Case{"↑ Page\n", "Page\n"}}) {
    EXPECT_EQ(TouchpadView::scrollWordOf(c.text), c.word) << c.text;
  }
}

TEST_F(TouchpadScreenTest, ThePadLightsTheHalvesHeldAndNamesTheGesture) {
  mount(false);
  const Rect p = pad().frame();
  // A quarter and three quarters of the width are the middles of the two halves, and 50 points
  // above the lower edge is inside the button strip. The touches land 10 points lower, still in
  // the strip.
  const Point left{p.x + p.width / 4, p.maxY() - 50};
  const Point right{p.x + 3 * p.width / 4, p.maxY() - 50};
  const Point middle{p.x + p.width / 2, p.y + 60};
  // Renders afresh at each call, so two calls around a touch compare the pad before and after it.
  auto shade = [&](Point at) { return host->render().pixel(at); };
  const Rgba unlit = shade(left);
  EXPECT_EQ(shade(right), unlit);
  const NodeRef caption = host->get(Query::byText(S::t("touchpad")));
  EXPECT_EQ(caption.foreground(), Theme::muted());

  host->touch(1, {left.x, left.y + 10}, TouchPhase::began);
  EXPECT_NE(shade(left), unlit);
  EXPECT_EQ(shade(right), unlit);
  host->touch(2, {right.x, right.y + 10}, TouchPhase::began);
  EXPECT_EQ(shade(right), shade(left));  // both held

  // A held button and a finger that travels: "dragging", still in the quiet colour.
  host->touch(3, middle, TouchPhase::began);
  // 20 points is well past the 8-point slop, so this counts as travel and not as a still finger.
  host->touch(3, {middle.x + 20, middle.y}, TouchPhase::moved);
  host->update();
  EXPECT_EQ(host->get(Query::byText(S::t("dragging"))).foreground(), Theme::muted());
  // The fingers that pressed in the strip are lifted at the middle of the pad. A button stays with
  // its finger, so the lift must release it wherever it happens.
  for (TouchId id : {3, 2, 1}) host->touch(id, middle, TouchPhase::ended);
  host->update();
  EXPECT_TRUE(shows(S::t("touchpad")));
  EXPECT_EQ(shade(left), unlit);

  // A double-tap drag lights the caption in the accent.
  advance(1s);
  host->touch(4, middle, TouchPhase::began);
  host->touch(4, middle, TouchPhase::ended);
  // 100 ms is inside the 0.25 s after a tap in which the next touch starts a drag. The full second
  // before the tap keeps earlier touches out of that window.
  advance(100ms);
  host->touch(4, middle, TouchPhase::began);
  host->update();
  EXPECT_EQ(host->get(Query::byText(S::t("dragging"))).foreground(), Theme::accent());
  host->touch(4, middle, TouchPhase::ended);
}

// Under the pad, pushed or embedded, the desktop says how a mouse gives a right click and a scroll.
TEST_F(TouchpadScreenTest, UnderThePadAHintSaysHowTheMouseDrivesIt) {
  for (bool embedded : {false, true}) {
    SCOPED_TRACE(embedded ? "embedded" : "pushed");
    mount(embedded, embedded ? Size{1024, 768} : PHONE_SIZE);
    auto hint = host->find(Query::byText(S::t("touchpad_desktop_hint")));
    ASSERT_TRUE(hint);
    EXPECT_GE(hint->frame().y, pad().frame().maxY());
    EXPECT_LT(hint->frame().maxY(), host->get(Query::byText(S::t("vol_up"))).frame().y);
  }
}

TEST_F(TouchpadScreenTest, ThePhonesKeyboardTakesTheDecksPlaceAndAHeldKeyLetsGo) {
  mount(false);
  // Turned off only after mounting, so the deck starts at rest but then leaves with its real
  // animation, during which the held key may still repeat.
  host->settleAnimations(false);
  const Point arrow = host->get(Query::byText("↑")).frame().center();
  const double padTop = pad().frame().y;
  host->touch(1, arrow, TouchPhase::began);
  advance(450ms);
  ASSERT_TRUE(glasses->focus("hi", 1, 6));
  // The finger stays down for this whole second, so it is the deck's leaving, not the lift, that
  // has to end the repeats.
  advance(1s);
  host->touch(1, arrow, TouchPhase::ended);
  // Each call empties the record, so the second one counts only key messages sent after the first.
  auto arrows = [&] {
    Lines all = pads();
    return std::count(all.begin(), all.end(), "PAD key 19");
  };
  // At 0 and 400 ms, then a few more until the deck went; none after.
  const auto sent = arrows();
  // A range, because the exact number depends on when the deck goes. The 450 ms before the focus
  // already guarantee the press and one repeat.
  EXPECT_GE(sent, 2);
  EXPECT_LT(sent, 8);
  advance(1s);
  EXPECT_EQ(arrows(), 0);
  EXPECT_FALSE(shows("↑"));
  EXPECT_FALSE(shows(S::t("vol_up")));
  EXPECT_TRUE(shows(S::t("touchpad_keyboard")));
  // Swapping the deck for the keyboard must not shift the pad under a finger that is using it.
  EXPECT_EQ(pad().frame().y, padTop);

  ASSERT_TRUE(host->typeText("!"));
  advance(100ms);
  EXPECT_EQ(glasses->fieldText(), "hi!");

  ASSERT_TRUE(glasses->blur());
  advance(1s);
  EXPECT_TRUE(shows(S::t("vol_up")));
}

// A desktop has no keyboard sliding up to say the mirror is live: a line in the deck's place
// says where typing goes, until the glasses' field lets go.
TEST_F(TouchpadScreenTest, WhileTheMirrorIsLiveALineSaysWhereTypingGoes) {
  mount(false);
  const std::string line = S::t("typing_goes_to_glasses");
  EXPECT_FALSE(shows(line));
  ASSERT_TRUE(glasses->focus("hi", 2, 2));
  advance(1s);
  ASSERT_TRUE(shows(line));
  EXPECT_FALSE(shows(S::t("vol_up")));
  EXPECT_GT(host->get(Query::byText(line)).frame().y, pad().frame().maxY());
  ASSERT_TRUE(glasses->blur());
  advance(1s);
  EXPECT_FALSE(shows(line));
  EXPECT_TRUE(shows(S::t("vol_up")));
}

TEST_F(TouchpadScreenTest, ADragAndATapOnThePadReachTheGlasses) {
  mount(false);
  pads();  // the keep-alive
  const Rect p = pad().frame();
  // The path runs 60 points across and 20 down, far beyond the tap slop, so the lift at its end
  // must not add a click to the moves.
  host->drag(Point{p.x + 100, p.y + 100}, Point{p.x + 160, p.y + 120}, 200ms, 8);
  Lines lines = pads();
  ASSERT_FALSE(lines.empty());
  for (auto& l : lines) EXPECT_EQ(l.rfind("PAD move dx=", 0), 0u) << l;
  advance(1s);
  ASSERT_TRUE(host->tap(Point{p.x + 100, p.y + 100}));
  EXPECT_EQ(pads(), (Lines{"PAD button 1 down", "PAD button 1 up"}));
}

// Has a companion but never links it to glasses, so each test sets the phase by hand and sees how
// the screen answers. The companion must be made before the host, which takes a reference to it.
class NotConnectedTest : public test::CompanionFixture {
 protected:
  void SetUp() override {
    CompanionFixture::SetUp();
    makeCompanion();
    host = std::make_unique<HeadlessHost>(Stack(false));
    host->environmentObject(*companion);
    host->settleAnimations();
    host->update();
  }
  std::unique_ptr<HeadlessHost> host;
};

TEST_F(NotConnectedTest, ThePanelSaysWhyAndLeadsToFindTheGlasses) {
  struct Case {
    Companion::Phase phase;
    std::string why;
  };
  // A searching phase brings its own reason and the panel repeats it word for word; for the other
  // two the panel supplies a translated one.
  const std::vector<Case> cases = {
      {Companion::Phase::searching("Bluetooth is off"), "Bluetooth is off"},
      {Companion::Phase::notPaired(), S::t("not_paired_tap")},
      {Companion::Phase::awaitingApproval(), S::t("waiting_for_approval")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase.describe());
    companion->phase = c.phase;
    host->update();
    EXPECT_TRUE(host->find(Query::byText(S::t("not_connected_why", c.why))));
    EXPECT_TRUE(host->find(Query::byText(S::t("find_my_glasses"))));
  }
  companion->phase = Companion::Phase::connected("Ulvo");
  host->update();
  // Looks for the start of the sentence, formatted with an empty reason, so the check doesn't
  // depend on which reason might have been left on the screen.
  EXPECT_FALSE(host->find(Query::containing(S::tr("not_connected_why", "").substr(0, 10))));
  EXPECT_FALSE(host->find(Query::byText(S::t("find_my_glasses"))));

  // The panel has just gone, so a phase that shows it is set again before its button can be
  // tapped.
  companion->phase = Companion::Phase::notPaired();
  host->update();
  ASSERT_TRUE(host->tap(Query::byText(S::t("find_my_glasses"))));
  EXPECT_TRUE(host->find(Query::byText("find glasses screen")));
}

TEST_F(NotConnectedTest, ThePanelLeavesInAQuarterSecondAndThePadMovesUp) {
  host->settleAnimations(false);
  auto padNode = [&] { return test::padSurfaceIn(*host); };
  const double before = padNode().frame().y;
  companion->phase = Companion::Phase::connected("Ulvo");
  host->update();
  // frame() gives the place the layout has settled on as soon as the update is done, while
  // shownFrame() follows the animation. That is why the end position is known here before any time
  // has passed.
  const double after = padNode().frame().y;
  EXPECT_LT(after, before);
  host->advance(100ms);
  const double midway = padNode().shownFrame().y;
  EXPECT_GT(midway, after);
  EXPECT_LT(midway, before);
  // Together with the first 100 ms this makes 300 ms, past the quarter second, so the pad must now
  // stand exactly at its final place.
  host->advance(200ms);
  EXPECT_EQ(padNode().shownFrame().y, after);
}

}  // namespace
