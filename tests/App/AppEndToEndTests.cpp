// The app and the simulated glasses as two processes, on a real X display (Xvfb): the window is
// driven with synthetic pointer input from xdotool, what it shows is read from its UI report
// (--ui-report), and what reached the glasses from the simulator's record.
#include "AppEndToEnd.h"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using test::AppEndToEnd;
using test::Shown;

TEST_F(AppEndToEnd, PairFromTheGateThenHomeShowsTheGlassesAndDrivesThem) {
  ASSERT_NO_FATAL_FAILURE(start());

  // The first start: the tour over the gate.
  ASSERT_TRUE(waitForText("Skip")) << appLog();
  ASSERT_FALSE(window().empty()) << test::fileText(dir.path() / "search.log");
  keep("e2e-tour");
  ASSERT_TRUE(clickText("Skip"));
  ASSERT_TRUE(waitFor([&] { return !find("Skip"); })) << appLog();
  ASSERT_TRUE(find("Pair your glasses"));
  keep("e2e-gate");

  // The picker lists the simulated glasses; a tap pins them.
  ASSERT_TRUE(clickText("Pair glasses"));
  ASSERT_TRUE(waitForText("Ulvo")) << appLog();
  keep("e2e-sheet");
  ASSERT_TRUE(clickText("Ulvo"));

  // Their HELLO lets the phone in: Home with the simulator's battery, storage and identity.
  ASSERT_TRUE(waitForText("Connected to Ulvo")) << appLog();
  ASSERT_TRUE(waitForText("82%")) << appLog();
  EXPECT_TRUE(find("21.5 GB"));
  EXPECT_TRUE(find("Ulvo One   ·   Ulvo OS 2.3.1   ·   wake word “Ulvo” (on the DSP)"));
  EXPECT_FALSE(find("Pair your glasses"));
  keep("e2e-home");

  // A brightness slider let go reaches the glasses as one SET.
  ASSERT_TRUE(wheelDown(12));
  ASSERT_TRUE(waitForInputTaken()) << "the window did not take the wheel\n" << appLog();
  std::optional<Shown> title = find("Brightness");
  ASSERT_TRUE(title && title->y >= 100 && title->y <= 700) << "the display section did not scroll into view";
  std::optional<Shown> slider;
  for (const Shown& s : read()) {
    if (s.role == "slider" && s.y > title->y && (!slider || s.y < slider->y)) slider = s;
  }
  ASSERT_TRUE(slider);
  const double track = slider->w - 28;
  const double thumb = slider->x + 14 + track * 0.6;  // the simulator reports 60
  // A status report that comes while the thumb is held moves it to the reported value, and the
  // release then sends that value, as it should. So the drag starts just after the 2 s poll has
  // asked and been answered, and a drag the next poll still overtook is made again.
  Wire::Dict set;
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 4) << "every drag was overtaken by a status report";
    const std::size_t setsBefore = received(Wire::SET).size();
    const std::size_t asked = received(Wire::SYS_GET).size();
    ASSERT_TRUE(waitFor([&] { return received(Wire::SYS_GET).size() > asked; }, seconds(20))) << appLog();
    std::this_thread::sleep_for(milliseconds(400));  // the answer to that ask is shown
    const std::size_t askedBeforeDrag = received(Wire::SYS_GET).size();
    ASSERT_TRUE(drag(thumb, slider->midY(), thumb + track * 0.25));
    ASSERT_TRUE(waitFor([&] { return received(Wire::SET).size() > setsBefore; }, seconds(20))) << appLog();
    const bool overtaken = received(Wire::SYS_GET).size() != askedBeforeDrag;
    std::this_thread::sleep_for(milliseconds(500));
    std::vector<Wire::Dict> sets = received(Wire::SET);
    ASSERT_EQ(sets.size(), setsBefore + 1) << "one drag, one SET";
    set = sets.back();
    ASSERT_TRUE(set.contains("brightness"));
    EXPECT_TRUE(set["brightness"].is_number_integer());
    if (!overtaken || std::abs(set["brightness"].get<double>() - 85) <= 3) break;
  }
  EXPECT_NEAR(set["brightness"].get<double>(), 85, 3);
  ASSERT_TRUE(waitForText(std::to_string(set["brightness"].get<int>()) + "%"));
  keep("e2e-home-slider");

  // The photo tile sends CAM; the simulator's acknowledgements busy it and then settle it.
  std::optional<Shown> photo = find("Photo");
  if (!photo || photo->y < 60) {
    xdotool({"mousemove", "--window", window(), px(195), px(500)});
    for (int i = 0; i < 6; ++i) xdotool({"click", "4"});
    ASSERT_TRUE(waitForInputTaken()) << "the window did not take the wheel\n" << appLog();
    photo = find("Photo");
    ASSERT_TRUE(photo && photo->y > 60) << "the capture tiles did not scroll into view";
  }
  ASSERT_TRUE(click(photo->midX(), photo->midY()));
  ASSERT_TRUE(waitFor([&] { return !received(Wire::CAM).empty(); }, seconds(20))) << appLog();
  EXPECT_EQ(Wire::text(received(Wire::CAM)[0], "action"), "photo");
  auto spinning = [&] {
    for (const Shown& s : read()) {
      if (s.role == "progress") return true;
    }
    return false;
  };
  ASSERT_TRUE(waitFor(spinning, seconds(10))) << "the tile never turned busy";
  keep("e2e-home-capture");
  ASSERT_TRUE(waitFor([&] { return !spinning(); }, seconds(20))) << "the glasses' acknowledgement never settled it";
  EXPECT_EQ(received(Wire::CAM).size(), 1u);

  // Ctrl-C ends the app as closing its window does: the window's loop ends and it exits cleanly.
  EXPECT_EQ(app->stop(SIGINT), 0) << appLog();

  // Started again, dark: the tour covers the start again (nobody ticked "don't show again"), and
  // under it the glasses are still pinned, so Skip leads straight to Home.
  app.reset();
  windowId.clear();
  fs::remove_all(report);
  app.emplace(std::vector<std::string>{ULVO_APP, "--ui-report", report.string(), "--appearance", "dark"},
              dir.path() / "app.log", options());
  ASSERT_TRUE(waitForText("Skip")) << appLog();
  ASSERT_FALSE(window().empty()) << test::fileText(dir.path() / "search.log");
  keep("e2e-tour-dark");
  ASSERT_TRUE(clickText("Skip"));
  ASSERT_TRUE(waitFor([&] { return !find("Skip"); })) << appLog();
  ASSERT_TRUE(waitForText("Connected to Ulvo")) << appLog();
  ASSERT_TRUE(waitForText("82%")) << appLog();
  EXPECT_FALSE(find("Pair your glasses"));
  keep("e2e-home-dark");
  EXPECT_EQ(app->stop(SIGINT), 0) << appLog();
}

TEST_F(AppEndToEnd, TheTouchpadDrivesTheGlassesPointerClicksAndScrolls) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(pairFromTheGate());
  ASSERT_TRUE(waitForText("Connected to Ulvo")) << appLog();

  // Pushed from Home: the glasses hear at once that the touchpad is open.
  ASSERT_TRUE(waitForText("Touchpad & keyboard"));
  std::this_thread::sleep_for(milliseconds(600));
  ASSERT_TRUE(clickText("Touchpad & keyboard"));
  ASSERT_TRUE(waitForText("Left click")) << appLog();
  ASSERT_TRUE(waitFor(
      [&] {
        for (const Bytes& p : padsReceived()) {
          if (p == Bytes{Wire::PAD_IME, 1}) return true;
        }
        return false;
      },
      seconds(10)))
      << appLog();
  keep("e2e-touchpad");  // also lets the screen come in whole
  std::optional<Shown> centre = find("Touchpad");
  ASSERT_TRUE(centre);

  // A drag moves the glasses' pointer to the right, and nothing else.
  // The messages of one stroke can take a while to come on a busy machine: the sums are waited
  // for, and then given time to grow past what is expected.
  auto movedRight = [&] {
    long right = 0;
    for (const Bytes& p : padsReceived()) {
      if (p.size() == 5 && p[0] == Wire::PAD_MOVE) right += std::int16_t(std::uint16_t(p[1] << 8 | p[2]));
    }
    return right;
  };
  ASSERT_TRUE(stroke(centre->midX() - 60, centre->midY(), centre->midX() + 60, centre->midY(), false));
  // At least the gain of slow motion.
  EXPECT_TRUE(waitFor([&] { return movedRight() > 120 * scale; }, seconds(10))) << movedRight() << "\n" << appLog();
  EXPECT_EQ(padsOf(Wire::PAD_BTN), 0u);

  // A tap is a left click: button 1 down, then up.
  ASSERT_TRUE(click(centre->midX(), centre->midY()));
  ASSERT_TRUE(waitFor([&] { return padsOf(Wire::PAD_BTN) >= 2; }, seconds(10))) << appLog();
  std::vector<Bytes> buttons;
  for (const Bytes& p : padsReceived()) {
    if (!p.empty() && p[0] == Wire::PAD_BTN) buttons.push_back(p);
  }
  EXPECT_EQ(buttons, (std::vector<Bytes>{{Wire::PAD_BTN, 1, 1}, {Wire::PAD_BTN, 1, 0}}));
  std::this_thread::sleep_for(milliseconds(400));  // past the window of a double-tap drag

  // Ctrl held lays a second finger: the stroke scrolls, down by 72 points making three steps.
  const std::size_t moves = padsOf(Wire::PAD_MOVE);
  ASSERT_TRUE(stroke(centre->midX(), centre->midY() - 60, centre->midX(), centre->midY() + 12, true));
  auto scrolledDown = [&] {
    long down = 0;
    for (const Bytes& p : padsReceived()) {
      if (p.size() == 3 && p[0] == Wire::PAD_SCROLL) down += std::int8_t(p[1]);
    }
    return down;
  };
  EXPECT_TRUE(waitFor([&] { return scrolledDown() >= 3; }, seconds(10))) << scrolledDown() << "\n" << appLog();
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(scrolledDown(), 3);
  for (const Bytes& p : padsReceived()) {
    if (p.size() == 3 && p[0] == Wire::PAD_SCROLL) {
      EXPECT_EQ(p[2], 0) << "a vertical stroke scrolled sideways";
    }
  }
  EXPECT_EQ(padsOf(Wire::PAD_MOVE), moves) << "two fingers moved the pointer";
  EXPECT_EQ(padsOf(Wire::PAD_BTN), 2u) << "the scroll clicked";

  EXPECT_EQ(app->stop(SIGINT), 0) << appLog();
}

}  // namespace
}  // namespace tavro
