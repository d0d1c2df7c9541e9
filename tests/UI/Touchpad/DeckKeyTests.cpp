// One deck key on the virtual clock: when it acts while held, and what ends the repeat.
#include <gtest/gtest.h>

#include "Flag.h"
#include "Platform/System/Haptics.h"
#include "Platform/UI/Hosts/HeadlessHost.h"
#include "Platform/UI/UI.h"
#include "ScopedService.h"
#include "TestClock.h"
#include "UI/Touchpad/DeckKey.h"

using namespace tavro;
using namespace tavro::ui;
using namespace std::chrono_literals;

namespace {

// A key whose action notes the virtual time it ran at, in milliseconds since the test began.
struct KeyHolder : View<KeyHolder> {
  std::int64_t repeatMs = 0;
  std::vector<std::int64_t>* times = nullptr;
  test::Flag* shown = nullptr;
  Instant start;
  Element body() const {
    return VStack(
        {If(read(shown->value),
            DeckKey("↑", 22, false, repeatMs,
                    [t = times, s = start] {
                      t->push_back(
                          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::shared().now() - s).count());
                    })
                .frame(80, 52)),
         Spacer()});
  }
};

class DeckKeyTest : public ::testing::Test {
 protected:
  void mount(std::int64_t repeatMs) {
    times.clear();
    KeyHolder holder;
    holder.repeatMs = repeatMs;
    holder.times = &times;
    holder.shown = &shown;
    holder.start = clock->now();
    host = std::make_unique<HeadlessHost>(holder);
    host->update();
    key = host->get(Query::byText("↑")).frame().center();
  }
  void land() { host->touch(1, key, TouchPhase::began); }
  void lift(Point at) { host->touch(1, at, TouchPhase::ended); }

  test::ScopedVirtualClock clock;
  test::ScopedService<Haptics, RecordingHaptics> haptics;
  test::Flag shown;
  std::vector<std::int64_t> times;
  std::unique_ptr<HeadlessHost> host;
  Point key;
};

TEST_F(DeckKeyTest, AHeldKeyActsAtOnceThenAfterMax400AndItsIntervalUntilLifted) {
  struct Case {
    std::int64_t repeatMs;
    std::vector<std::int64_t> times;  // held for 1 s
  };
  const std::vector<Case> cases = {
      {90, {0, 400, 490, 580, 670, 760, 850, 940}},  // arrows
      {250, {0, 400, 650, 900}},                     // volume
      {450, {0, 450, 900}},                          // pages
      {0, {0}},                                      // play/pause, back, re-centre, home
      {-5, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repeatMs);
    mount(c.repeatMs);
    land();
    host->advance(1000ms);
    lift(key);
    host->advance(2s);
    EXPECT_EQ(times, c.times);
    // One haptic per touch, however often the key acts.
    ASSERT_EQ(haptics->impacts().size(), 1u);
    EXPECT_EQ(haptics->impacts()[0], (RecordingHaptics::Impact{HapticStyle::light, 1.0}));
    haptics->clear();
  }
}

TEST_F(DeckKeyTest, AFingerSlidingOffKeepsTheKeyHeldAndOnlyTheLiftOrTheSystemEndsIt) {
  mount(90);
  land();
  host->advance(100ms);
  host->touch(1, {key.x + 200, key.y + 300}, TouchPhase::moved);
  host->advance(400ms);
  EXPECT_EQ(times, (std::vector<std::int64_t>{0, 400, 490}));  // moving pressed it no second time
  lift({key.x + 200, key.y + 300});
  host->advance(1s);
  EXPECT_EQ(times.size(), 3u);

  // A touch the system takes away (focus lost) lets the key go too.
  mount(90);
  land();
  host->advance(450ms);
  host->tree().cancelTouches();
  host->advance(1s);
  EXPECT_EQ(times, (std::vector<std::int64_t>{0, 400}));
}

TEST_F(DeckKeyTest, AKeyLeavingTheScreenStopsItsRepeat) {
  mount(250);
  land();
  host->advance(500ms);
  shown.value = false;
  host->update();
  host->advance(2s);
  EXPECT_EQ(times, (std::vector<std::int64_t>{0, 400}));
}

TEST_F(DeckKeyTest, TheAccessibilityActionActsOnceWithoutRepeatOrHaptic) {
  mount(90);
  auto element = host->accessibilityElement("↑");
  ASSERT_TRUE(element);
  EXPECT_TRUE(has(element->traits, AccessibilityTraits::isButton));
  EXPECT_TRUE(host->activate("↑"));
  host->advance(2s);
  EXPECT_EQ(times, std::vector<std::int64_t>{0});
  EXPECT_TRUE(haptics->impacts().empty());
}

}  // namespace
