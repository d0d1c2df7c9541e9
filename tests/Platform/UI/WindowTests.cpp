/*
 * Drives a Window through SDL's own event queue: a test pushes events or changes a setting, calls
 * runOnce, then reads back pixels, node texts, the frame count or the application state. The
 * fixture resets the shared Application before and after each test, since a state left by one
 * would otherwise reach the next.
 */
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdlib>
#include <thread>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/System/Application.h"
#include "Platform/UI/UI.h"
#include "Platform/UI/Window.h"
#include "TestClock.h"
#include "UiTestSupport.h"

namespace tavro::ui {
namespace {

using std::chrono::milliseconds;

struct Screen : View<Screen> {
  ui::Environment<&EnvironmentValues::scenePhase> phase;
  State<int> taps{0};
  Element body() const {
    return VStack({
                      Text(std::string("phase ") + toString(*phase)).id("phase"),
                      Text("taps " + std::to_string(*taps)).id("taps").padding(20).onTapGesture([this] {
                        taps = *taps + 1;
                      }),
                  })
        .frame(FlexFrame{.maxWidth = infinity, .maxHeight = infinity})
        .background(Color::dynamic(0x102030, 0x302010));
  }
};

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No display here: SDL's dummy driver runs the same window code.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    Application::shared().resetForTesting();
  }
  void TearDown() override { Application::shared().resetForTesting(); }

  static std::string textOf(Window& w, const std::string& id) {
    // An id that matches no node gives an empty string, so the comparison in the test fails
    // instead of front() being called on an empty list.
    auto found = findNodes(w.tree().root(), Query::byId(id));
    return found.empty() ? std::string() : found.front().text();
  }
  static void push(Uint8 windowEvent) {
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.event = windowEvent;
    // SDL copies the event into its queue, so the local variable may go out of scope here.
    SDL_PushEvent(&e);
  }

  test::ScopedVirtualClock clock_;
};

TEST_F(WindowTest, OpensPhoneShapedAndRedrawsOnlyWhenSomethingChanged) {
  WindowOptions exact;
  // Without this the size could depend on the display, and the exact 390 by 844 below would not be
  // certain.
  exact.fitToDisplay = false;
  Window w(Screen(), exact);
  ASSERT_TRUE(w.isOpen()) << w.error();
  EXPECT_EQ(w.tree().size(), (Size{390, 844}));
  w.runOnce(milliseconds(0));
  EXPECT_EQ(w.framesDrawn(), 1);
  Rgba bg = w.pixel({195, 300});
  // The light background is 0x102030, so red is 16 / 255, about 0.063. The tolerance of 0.003 is
  // less than one 8-bit step (about 0.0039).
  EXPECT_NEAR(bg.r, 0x10 / 255.0, 0.003);
  EXPECT_NEAR(bg.b, 0x30 / 255.0, 0.003);
  w.runOnce(milliseconds(0));
  EXPECT_EQ(w.framesDrawn(), 1);

  // Work posted to the main queue from another thread runs in the window loop.
  bool ran = false;
  // Joining first means the block is already queued when the loop runs, and that the thread has
  // finished before ran is read.
  std::thread([&] { DispatchQueue::main().async([&] { ran = true; }); }).join();
  w.runOnce(milliseconds(0));
  EXPECT_TRUE(ran);

  w.setAppearance(Appearance::dark);
  w.runOnce(milliseconds(0));
  EXPECT_EQ(w.framesDrawn(), 2);
  // Dark mode swaps the background to 0x302010, so red rises from 0x10 to 0x30.
  EXPECT_NEAR(w.pixel({195, 300}).r, 0x30 / 255.0, 0.003);

  w.setSize({1024, 768});
  w.runOnce(milliseconds(0));
  EXPECT_EQ(w.tree().size(), (Size{1024, 768}));
  EXPECT_EQ(w.framesDrawn(), 3);
}

TEST_F(WindowTest, FocusAndMinimisingDriveTheApplicationState) {
  Window w(Screen(), {});
  ASSERT_TRUE(w.isOpen()) << w.error();
  auto& app = Application::shared();
  struct Step {
    Uint8 event;
    AppState state;
    ScenePhase phase;
  };
  // The order matters: each event starts from the state the one before it left. The label is
  // compared as well, which shows that the new phase reaches the view within the same runOnce.
  for (const Step s : {Step{SDL_WINDOWEVENT_FOCUS_LOST, AppState::inactive, ScenePhase::inactive},
                       Step{SDL_WINDOWEVENT_FOCUS_GAINED, AppState::active, ScenePhase::active},
                       Step{SDL_WINDOWEVENT_MINIMIZED, AppState::background, ScenePhase::background},
                       Step{SDL_WINDOWEVENT_RESTORED, AppState::active, ScenePhase::active}}) {
    push(s.event);
    w.runOnce(milliseconds(0));
    EXPECT_EQ(app.state(), s.state) << int(s.event);
    EXPECT_EQ(app.scenePhase(), s.phase) << int(s.event);
    EXPECT_EQ(textOf(w, "phase"), std::string("phase ") + toString(s.phase));
  }
}

TEST_F(WindowTest, TheMouseTapsViewsInPoints) {
  WindowOptions options;
  options.scale = 3;
  options.fitToDisplay = false;
  Window w(Screen(), options);
  ASSERT_TRUE(w.isOpen()) << w.error();
  w.runOnce(milliseconds(0));
  Rect taps = findNodes(w.tree().root(), Query::byId("taps")).front().frame();
  for (Uint32 type : {SDL_MOUSEBUTTONDOWN, SDL_MOUSEBUTTONUP}) {
    SDL_Event e{};
    e.type = type;
    e.button.button = SDL_BUTTON_LEFT;
    // Frames are in points and mouse events in pixels, so at scale 3 a middle at 100 points is
    // sent as 300.
    e.button.x = int(taps.midX() * 3);
    e.button.y = int(taps.midY() * 3);
    SDL_PushEvent(&e);
  }
  w.runOnce(milliseconds(0));
  EXPECT_EQ(textOf(w, "taps"), "taps 1");
  SDL_Event quit{};
  quit.type = SDL_QUIT;
  SDL_PushEvent(&quit);
  // A quit event shows up as runOnce returning false, which is how a caller's loop learns to stop.
  EXPECT_FALSE(w.runOnce(milliseconds(0)));
}

}  // namespace
}  // namespace tavro::ui
