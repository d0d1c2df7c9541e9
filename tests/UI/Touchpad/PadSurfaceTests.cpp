// The touch surface's gesture engine: raw fingers on a 300 × 400 pad on a 3× screen, checked by
// what reaches the simulated glasses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "Flag.h"
#include "Platform/UI/UI.h"
#include "TouchpadFixture.h"
#include "UI/Touchpad/PadSurface.h"

using namespace tavro;
using namespace tavro::ui;
using namespace std::chrono_literals;

namespace {

struct PadHolder : View<PadHolder> {
  std::shared_ptr<PadLink> link;
  std::vector<PadState>* states = nullptr;
  test::Flag* shown = nullptr;
  Element body() const {
    return If(read(shown->value),
              PadSurface(link, 64, [s = states](const PadState& state) { s->push_back(state); }).frame(300, 400));
  }
};

class PadSurfaceTest : public test::TouchpadFixture {
 protected:
  void SetUp() override {
    TouchpadFixture::SetUp();
    mount();
  }
  // A fresh surface (the carried motion starts at 0).
  void mount() {
    PadHolder holder;
    holder.link = link;
    holder.states = &states;
    holder.shown = &shown;
    host = std::make_unique<HeadlessHost>(holder, Size{390, 844}, EdgeInsets{});
    host->tree().setDisplayScale(3);
    host->update();
    origin = host->get(Query::byRole(Role::platformView)).frame().origin();
  }

  void down(TouchId id, double x, double y) { host->touch(id, {origin.x + x, origin.y + y}, TouchPhase::began); }
  void move(TouchId id, double x, double y) { host->touch(id, {origin.x + x, origin.y + y}, TouchPhase::moved); }
  void up(TouchId id, double x, double y) { host->touch(id, {origin.x + x, origin.y + y}, TouchPhase::ended); }
  void tap(TouchId id, double x, double y) {
    down(id, x, y);
    run(50ms);
    up(id, x, y);
  }
  // Lets every gesture's timing run out, so the next case starts afresh.
  void pause() { run(1s); }

  PadTouchView& view() {
    return dynamic_cast<PadTouchView&>(*platformViewOf(host->get(Query::byRole(Role::platformView)).node()));
  }
  // The PAD lines of one kind ("PAD button", "PAD move", "PAD scroll").
  Lines only(const std::string& kind) {
    Lines out;
    for (auto& l : pads()) {
      if (l.rfind(kind, 0) == 0) out.push_back(l);
    }
    return out;
  }
  std::vector<double> intensities() {
    std::vector<double> out;
    for (const auto& i : haptics->impacts()) {
      EXPECT_EQ(i.style, HapticStyle::light);
      out.push_back(i.intensity);
    }
    haptics->clear();
    return out;
  }

  std::vector<PadState> states;
  test::Flag shown;
  std::unique_ptr<HeadlessHost> host;
  Point origin;
};

const std::vector<std::string> CLICK_1 = {"PAD button 1 down", "PAD button 1 up"};

TEST_F(PadSurfaceTest, TheBottomStripHoldsAButtonByHalfAndTheRestTracks) {
  struct Case {
    double x, y;
    std::int64_t pressed;
  };
  // The strip begins at 400 - 64 = 336; the right half at x = 150.
  for (const Case& c :
       {Case{10, 335.9, 0}, Case{10, 336, 1}, Case{149.9, 399, 1}, Case{150, 336, 2}, Case{299, 399, 2}}) {
    SCOPED_TRACE(testing::Message() << "at " << c.x << ", " << c.y);
    down(1, c.x, c.y);
    EXPECT_EQ(view().state().pressed, c.pressed);
    EXPECT_EQ(intensities(), c.pressed ? std::vector<double>{1.0} : std::vector<double>{});
    up(1, c.x, c.y);
    EXPECT_EQ(view().state().pressed, 0);
    if (c.pressed) {
      const std::string b = std::to_string(c.pressed);
      EXPECT_EQ(pads(), (Lines{"PAD button " + b + " down", "PAD button " + b + " up"}));
    } else {
      EXPECT_EQ(pads(), CLICK_1);  // an instant touch above the strip is a tap
    }
    intensities();
    pause();
  }
}

TEST_F(PadSurfaceTest, AZoneButtonStaysWithItsFingerAndTheFirstLiftReleasesIt) {
  // Sliding up out of the strip keeps the button and moves nothing.
  down(1, 50, 380);
  move(1, 50, 200);
  move(1, 120, 40);
  run(100ms);
  EXPECT_EQ(view().state().pressed, 1);
  up(1, 120, 40);
  EXPECT_EQ(pads(), (Lines{"PAD button 1 down", "PAD button 1 up"}));

  // Two fingers on one half: one press; the first lift lets go although the other stays.
  down(1, 30, 380);
  down(2, 90, 380);
  EXPECT_EQ(pads(), Lines{"PAD button 1 down"});
  up(1, 30, 380);
  EXPECT_EQ(pads(), Lines{"PAD button 1 up"});
  up(2, 90, 380);
  EXPECT_EQ(pads(), Lines{});
  EXPECT_EQ(intensities(), (std::vector<double>{1.0, 1.0}));
}

TEST_F(PadSurfaceTest, ATapClicksOnlyWhenShortStillAndNoButtonIsHeld) {
  struct Case {
    const char* what;
    Duration hold;
    double travel;
    bool zoneHeld;
    Lines buttons;
  };
  const std::vector<Case> cases = {
      {"0.29 s", 290ms, 0, false, CLICK_1},
      {"0.31 s", 310ms, 0, false, {}},
      {"8 points of travel", 100ms, 8, false, CLICK_1},
      {"8.5 points of travel", 100ms, 8.5, false, {}},
      {"a zone button held", 100ms, 0, true, {"PAD button 2 down", "PAD button 2 up"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.zoneHeld) down(9, 250, 390);
    down(1, 100, 100);
    run(c.hold / 2);
    move(1, 100 + c.travel, 100);
    run(c.hold - c.hold / 2);
    up(1, 100 + c.travel, 100);
    if (c.zoneHeld) up(9, 250, 390);
    EXPECT_EQ(only("PAD button"), c.buttons);
    const bool clicked = !c.zoneHeld && !c.buttons.empty();
    std::vector<double> felt = intensities();
    EXPECT_EQ(std::count(felt.begin(), felt.end(), PadTouchView::CLICK_HAPTIC), clicked ? 1 : 0);
    pause();
  }
}

TEST_F(PadSurfaceTest, ATouchRightAfterATapDragsAndATwoFingerTapRightClicksWithoutArmingOne) {
  // Two fingers tapped together: a right click; a finger soon after does not drag.
  down(1, 100, 100);
  down(2, 140, 100);
  up(2, 140, 100);
  up(1, 100, 100);
  EXPECT_EQ(pads(), (Lines{"PAD button 2 down", "PAD button 2 up"}));
  run(100ms);
  down(1, 100, 100);
  EXPECT_EQ(pads(), Lines{});
  EXPECT_FALSE(view().state().dragging);
  up(1, 100, 100);
  pause();
  pads();

  // 0.24 s after a one-finger tap: button 1 goes down at once and follows the finger.
  tap(1, 100, 100);
  EXPECT_EQ(pads(), CLICK_1);
  run(240ms - 100ms);  // pads() waited 100 ms already
  states.clear();
  down(1, 100, 100);
  EXPECT_EQ(pads(), Lines{"PAD button 1 down"});
  move(1, 104, 100);
  up(1, 104, 100);
  EXPECT_EQ(pads(), (Lines{"PAD move dx=25 dy=0", "PAD button 1 up"}));  // 4 × 3 × (1.6 + 0.5), no click
  EXPECT_EQ(states.front(), (PadState{0, true, false}));
  EXPECT_FALSE(view().state().dragging);
  pause();
  pads();

  // 0.26 s after: no drag, just another tap.
  tap(1, 100, 100);
  pads();
  run(260ms - 100ms);
  down(1, 100, 100);
  EXPECT_EQ(pads(), Lines{});
  up(1, 100, 100);
  EXPECT_EQ(pads(), CLICK_1);
}

// The time limits hold to the nanosecond: a tap of exactly 0.3 s is too long, and a touch exactly
// 0.25 s after a tap's lift is too late to drag.
TEST_F(PadSurfaceTest, TheTapAndDragLimitsAreExact) {
  struct Tap {
    Duration hold;
    Lines buttons;
  };
  for (const Tap& c : {Tap{299ms, CLICK_1}, Tap{300ms, {}}}) {
    SCOPED_TRACE(testing::Message() << toMs(c.hold) << " ms held");
    down(1, 100, 100);
    run(c.hold);
    up(1, 100, 100);
    EXPECT_EQ(pads(), c.buttons);
    pause();
  }
  struct Drag {
    Duration after;
    bool drags;
  };
  for (const Drag& c : {Drag{249ms, true}, Drag{250ms, false}}) {
    SCOPED_TRACE(testing::Message() << toMs(c.after) << " ms after the tap");
    tap(1, 100, 100);
    run(c.after);
    down(1, 100, 100);
    EXPECT_EQ(view().state().dragging, c.drags);
    up(1, 100, 100);
    pause();
    pads();
  }
}

TEST_F(PadSurfaceTest, PointerGainGrowsWithSpeedAndFractionsCarryTowardZero) {
  struct Case {
    double dx, dy;
    std::vector<std::int64_t> movesX, movesY;  // per event
  };
  // Gain 1.6 + min(2.4, speed / 8) on a 3× screen.
  const std::vector<Case> cases = {
      {0.2, 0, {0, 1, 1}, {0, 0, 0}},  // 0.975 px an event
      {-0.2, 0, {0, -1, -1}, {0, 0, 0}},
      {30, 0, {360}, {0}},               // gain 4.0
      {0, -19.2, {0, 0}, {-230, -230}},  // 4.0 from 19.2 points an event; the -0.4 carries
      {3, 4, {20}, {26}},                // 5 points an event: gain 2.225
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dx << ", " << c.dy);
    mount();
    double x = 150, y = 200;
    down(1, x, y);
    for (std::size_t i = 0; i < c.movesX.size(); ++i) {
      x += c.dx;
      y += c.dy;
      move(1, x, y);
      run(20ms);  // one frame of motion each
      Lines expected;
      if (c.movesX[i] != 0 || c.movesY[i] != 0) {
        expected.push_back("PAD move dx=" + std::to_string(c.movesX[i]) + " dy=" + std::to_string(c.movesY[i]));
      }
      EXPECT_EQ(only("PAD move"), expected) << "event " << i;
    }
    up(1, x, y);
    pause();
    pads();
  }
}

TEST_F(PadSurfaceTest, TwoFingersScrollAStepPer24PointsAndNeverMoveThePointer) {
  down(1, 100, 100);
  down(2, 140, 100);
  for (double y : {112.0, 124.0}) {
    move(1, 100, y);
    move(2, 140, y);
  }
  EXPECT_EQ(pads(), Lines{"PAD scroll vertical=1 horizontal=0"});
  // Fingers moving right scroll towards the left: 48 points are two steps.
  move(1, 148, 124);
  move(2, 188, 124);
  EXPECT_EQ(pads(), (Lines{"PAD scroll vertical=0 horizontal=-1", "PAD scroll vertical=0 horizontal=-1"}));
  // Half a step left over is not carried into the next gesture.
  move(1, 148, 136);
  up(1, 148, 136);
  up(2, 188, 124);
  down(1, 100, 100);
  down(2, 140, 100);
  move(1, 100, 136);  // three quarters of a step: a whole one only with the quarter carried
  EXPECT_EQ(only("PAD scroll"), Lines{});
  move(2, 140, 136);
  EXPECT_EQ(pads(), Lines{"PAD scroll vertical=1 horizontal=0"});
}

// A notch of the wheel scrolls the glasses as a two-finger stroke of one step (24 points) that
// moves the content the same way: the wheel rolled away (y > 0) shows what lies above, as fingers
// moving down do.
TEST_F(PadSurfaceTest, AWheelNotchScrollsAsATwoFingerStrokeOfOneStep) {
  // The steps the scroll lines since the last look add up to, vertical then horizontal.
  const auto steps = [this] {
    std::pair<std::int64_t, std::int64_t> sum{0, 0};
    for (const std::string& line : only("PAD scroll")) {
      long long v = 0, h = 0;
      EXPECT_EQ(std::sscanf(line.c_str(), "PAD scroll vertical=%lld horizontal=%lld", &v, &h), 2) << line;
      sum.first += v;
      sum.second += h;
    }
    return sum;
  };
  struct Case {
    WheelEvent wheel;
    std::int64_t vertical, horizontal;
  };
  for (const Case& c : {Case{{0, 1}, 1, 0}, Case{{0, -3}, -3, 0}, Case{{1, 0}, 0, -1}, Case{{-2, 0.5}, 0, 2}}) {
    SCOPED_TRACE(testing::Message() << "wheel " << c.wheel.x << ", " << c.wheel.y);
    ASSERT_TRUE(host->wheel(Point{origin.x + 150, origin.y + 150}, c.wheel));
    EXPECT_EQ(steps(), std::make_pair(c.vertical, c.horizontal));
    pause();
    mount();  // nothing carried into the stroke
    const double dx = c.wheel.x * PadTouchView::SCROLL_STEP, dy = c.wheel.y * PadTouchView::SCROLL_STEP;
    down(1, 100, 150);
    down(2, 140, 150);
    move(1, 100 + dx, 150 + dy);
    move(2, 140 + dx, 150 + dy);
    up(1, 100 + dx, 150 + dy);
    up(2, 140 + dx, 150 + dy);
    EXPECT_EQ(steps(), std::make_pair(c.vertical, c.horizontal)) << "the stroke";
    pause();
    mount();
  }
  // A precise wheel's fractions add up; nothing else is sent.
  for (int i = 0; i < 3; ++i) host->wheel(Point{origin.x + 150, origin.y + 150}, {0, 0.4});
  EXPECT_EQ(pads(), Lines{"PAD scroll vertical=1 horizontal=0"});
  host->wheel(Point{origin.x + 150, origin.y + 150}, {0, 0.8});
  EXPECT_EQ(pads(), Lines{"PAD scroll vertical=1 horizontal=0"});
}

TEST_F(PadSurfaceTest, AFingerJoiningOrLeavingDoesNotJumpThePointer) {
  down(1, 100, 100);
  down(2, 200, 260);
  up(1, 100, 100);
  move(2, 202, 260);  // 2 points: 2 × 3 × 1.85
  EXPECT_EQ(only("PAD move"), Lines{"PAD move dx=11 dy=0"});
  down(3, 20, 20);
  up(3, 20, 20);
  move(2, 202, 262);
  EXPECT_EQ(only("PAD move"), Lines{"PAD move dx=0 dy=11"});
}

TEST_F(PadSurfaceTest, ACancellationReleasesADragAndAZoneButtonAndTheNextTouchStartsAfresh) {
  down(1, 50, 380);
  host->tree().cancelTouches();
  EXPECT_EQ(pads(), (Lines{"PAD button 1 down", "PAD button 1 up"}));

  tap(1, 100, 100);
  run(50ms);
  down(1, 100, 100);  // a drag
  host->tree().cancelTouches();
  EXPECT_EQ(pads(), (Lines{"PAD button 1 down", "PAD button 1 up", "PAD button 1 down", "PAD button 1 up"}));
  EXPECT_EQ(view().state(), PadState{});

  pause();
  tap(1, 100, 100);
  EXPECT_EQ(pads(), CLICK_1);
}

TEST_F(PadSurfaceTest, TheOwnerHearsEachChangeOfButtonsDragAndTravel) {
  down(1, 250, 380);  // right button
  down(2, 100, 100);  // a finger that moves with the button held
  move(2, 100, 105);  // within the slop
  move(2, 100, 109);  // beyond it
  up(2, 100, 109);
  up(1, 250, 380);
  EXPECT_EQ(states, (std::vector<PadState>{{2, false, false},
                                           {2, false, true},
                                           {0, false, true},
                                           {0, false, false}}));  // the last lift: the pad is idle
}

TEST_F(PadSurfaceTest, TakingTheSurfaceDownReleasesItsButtonsWithoutTellingTheOwner) {
  down(1, 250, 380);
  ASSERT_EQ(states.size(), 1u);
  shown.value = false;
  host->update();
  EXPECT_EQ(pads(), (Lines{"PAD button 2 down", "PAD button 2 up"}));
  EXPECT_EQ(states.size(), 1u);
}

}  // namespace
