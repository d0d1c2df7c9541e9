#include <gtest/gtest.h>

#include <SDL.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/System/Application.h"
#include "Platform/UI/Hosts/Window.h"
#include "Platform/UI/UI.h"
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
    auto found = findNodes(w.tree().root(), Query::byId(id));
    return found.empty() ? std::string() : found.front().text();
  }
  static void push(Uint8 windowEvent) {
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.event = windowEvent;
    SDL_PushEvent(&e);
  }

  test::ScopedVirtualClock clock_;
};

TEST_F(WindowTest, OpensPhoneShapedAndRedrawsOnlyWhenSomethingChanged) {
  WindowOptions exact;
  exact.fitToDisplay = false;
  Window w(Screen(), exact);
  ASSERT_TRUE(w.isOpen()) << w.error();
  EXPECT_EQ(w.tree().size(), (Size{390, 844}));
  w.runOnce(milliseconds(0));
  EXPECT_EQ(w.framesDrawn(), 1);
  Rgba bg = w.pixel({195, 300});
  EXPECT_NEAR(bg.r, 0x10 / 255.0, 0.003);
  EXPECT_NEAR(bg.b, 0x30 / 255.0, 0.003);
  w.runOnce(milliseconds(0));
  EXPECT_EQ(w.framesDrawn(), 1);

  // Work posted to the main queue from another thread runs in the window loop.
  bool ran = false;
  std::thread([&] { DispatchQueue::main().async([&] { ran = true; }); }).join();
  w.runOnce(milliseconds(0));
  EXPECT_TRUE(ran);

  w.setAppearance(Appearance::dark);
  w.runOnce(milliseconds(0));
  EXPECT_EQ(w.framesDrawn(), 2);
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
    e.button.x = int(taps.midX() * 3);
    e.button.y = int(taps.midY() * 3);
    SDL_PushEvent(&e);
  }
  w.runOnce(milliseconds(0));
  EXPECT_EQ(textOf(w, "taps"), "taps 1");
  SDL_Event quit{};
  quit.type = SDL_QUIT;
  SDL_PushEvent(&quit);
  EXPECT_FALSE(w.runOnce(milliseconds(0)));
}

// While something moves the window draws frame after frame; once it rests, it stops.
TEST_F(WindowTest, DrawsWhileSomethingMovesAndStopsWhenItRests) {
  struct Busy : View<Busy> {
    State<bool> spinning{true};
    Element body() const {
      return VStack(
                 {If(*spinning, ProgressView()), Text("stop").padding(20).onTapGesture([this] { spinning = false; })})
          .transition(Transition::identity());
    }
  };
  WindowOptions o;
  o.fitToDisplay = false;
  Window w(Busy(), o);
  ASSERT_TRUE(w.isOpen()) << w.error();
  for (int i = 0; i < 3; ++i) w.runOnce(milliseconds(0));
  EXPECT_EQ(w.framesDrawn(), 3);
  w.tree().tap(findNodes(w.tree().root(), Query::byText("stop")).front().frame().center());
  w.runOnce(milliseconds(0));
  int settled = w.framesDrawn();
  for (int i = 0; i < 3; ++i) w.runOnce(milliseconds(0));
  EXPECT_EQ(w.framesDrawn(), settled);
}

// A window fits the display it opens on: the dummy display is 1024 × 768 pixels, where the
// phone's 844 points at scale 2 would not fit even at scale 1.
TEST_F(WindowTest, OpensWholeOnTheDisplay) {
  Window w(Screen(), {});
  ASSERT_TRUE(w.isOpen()) << w.error();
  SDL_Rect usable{};
  ASSERT_EQ(SDL_GetDisplayUsableBounds(0, &usable), 0);
  EXPECT_LE(w.tree().size().height * w.options().scale, usable.h);
  EXPECT_LE(w.tree().size().width * w.options().scale, usable.w);
  EXPECT_GE(w.options().scale, 1);
  EXPECT_EQ(w.tree().size().width, 390);
}

std::string event(const Touch& t) {
  return std::to_string(t.id) + " " + toString(t.phase) + " " + std::to_string(int(std::lround(t.location.x)));
}

class PointerTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    WindowOptions o;
    o.fitToDisplay = false;
    o.scale = 1;
    window_ =
        std::make_unique<Window>(TouchSurface([this](const Touch& t) { events_.push_back(event(t)); }).fullSize(), o);
    ASSERT_TRUE(window_->isOpen()) << window_->error();
    window_->runOnce(milliseconds(0));
  }
  void TearDown() override {
    SDL_SetModState(KMOD_NONE);
    window_.reset();
    WindowTest::TearDown();
  }
  static void mouse(Uint32 type, int x, int y, Uint32 which = 0) {
    SDL_Event e{};
    e.type = type;
    if (type == SDL_MOUSEMOTION) {
      e.motion.x = x;
      e.motion.y = y;
      e.motion.which = which;
    } else {
      e.button.button = SDL_BUTTON_LEFT;
      e.button.x = x;
      e.button.y = y;
      e.button.which = which;
    }
    SDL_PushEvent(&e);
  }
  // Fingers come in fractions of the window (390 × 844 points at scale 1).
  static void finger(Uint32 type, SDL_TouchID device, SDL_FingerID id, int x, int y) {
    SDL_Event e{};
    e.type = type;
    e.tfinger.touchId = device;
    e.tfinger.fingerId = id;
    e.tfinger.x = float(x) / 390;
    e.tfinger.y = float(y) / 844;
    SDL_PushEvent(&e);
  }
  // A key event as SDL makes it from the keyboard: its modifier state changes as it is queued,
  // and the event carries the state after it.
  static void key(Uint32 type, SDL_Keycode code, Uint16 mod) {
    SDL_SetModState(static_cast<SDL_Keymod>(mod));
    SDL_Event e{};
    e.type = type;
    e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.sym = code;
    e.key.keysym.scancode = SDL_GetScancodeFromKey(code);
    e.key.keysym.mod = mod;
    SDL_PushEvent(&e);
  }
  void run() { window_->runOnce(milliseconds(0)); }

  std::unique_ptr<Window> window_;
  std::vector<std::string> events_;
};

TEST_F(PointerTest, AMouseDragIsOneFingerAndTouchesAreTheirOwn) {
  // The mouse, with the touch SDL makes of it: one pointer, finger 0.
  mouse(SDL_MOUSEBUTTONDOWN, 100, 300);
  finger(SDL_FINGERDOWN, SDL_MOUSE_TOUCHID, 0, 100, 300);
  mouse(SDL_MOUSEMOTION, 150, 300);
  finger(SDL_FINGERMOTION, SDL_MOUSE_TOUCHID, 0, 150, 300);
  mouse(SDL_MOUSEBUTTONUP, 150, 300);
  finger(SDL_FINGERUP, SDL_MOUSE_TOUCHID, 0, 150, 300);
  run();
  EXPECT_EQ(events_, (std::vector<std::string>{"0 began 100", "0 moved 150", "0 ended 150"}));
  // A finger of a touch screen, with the mouse events SDL makes of it: one pointer of its own.
  events_.clear();
  finger(SDL_FINGERDOWN, 5, 77, 200, 300);
  mouse(SDL_MOUSEBUTTONDOWN, 200, 300, SDL_TOUCH_MOUSEID);
  finger(SDL_FINGERUP, 5, 77, 200, 300);
  mouse(SDL_MOUSEBUTTONUP, 200, 300, SDL_TOUCH_MOUSEID);
  run();
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0].substr(events_[0].find(' ')), " began 200");
  EXPECT_EQ(events_[1].substr(events_[1].find(' ')), " ended 200");
  EXPECT_EQ(events_[0].substr(0, events_[0].find(' ')), events_[1].substr(0, events_[1].find(' ')));
  EXPECT_NE(events_[0].substr(0, 2), "0 ");
}

// Ctrl counts as it stood when the press came, in the order the events came: a busy window takes
// a whole stroke at once, by when SDL's own modifier state already tells of the Ctrl let go after
// it (or pressed after it).
TEST_F(PointerTest, CtrlAtThePressAddsASecondFingerThatMovesAndLiftsWithThePointer) {
  const std::vector<std::string> twoFingers{"0 began 200", "1 began 160", "0 moved 220",
                                            "1 moved 180", "0 ended 220", "1 ended 180"};
  const std::vector<std::string> oneFinger{"0 began 200", "0 moved 220", "0 ended 220"};
  struct Case {
    const char* name;
    std::vector<std::string> steps;  // ctrl+/ctrl-: the key; down, move, up: the button; run
    std::vector<std::string> touches;
  } cases[] = {
      {"held at the press only", {"ctrl+", "down", "run", "ctrl-", "move", "up", "run"}, twoFingers},
      {"held at the press, the stroke taken at once", {"ctrl+", "down", "move", "up", "ctrl-", "run"}, twoFingers},
      {"let go before the press, taken at once", {"ctrl+", "ctrl-", "down", "move", "up", "run"}, oneFinger},
      {"pressed after the press, taken at once", {"down", "ctrl+", "move", "up", "run", "ctrl-", "run"}, oneFinger},
      {"pressed after the press", {"down", "run", "ctrl+", "move", "up", "run", "ctrl-", "run"}, oneFinger},
  };
  for (const Case& c : cases) {
    events_.clear();
    for (const std::string& step : c.steps) {
      if (step == "ctrl+" || step == "ctrl-") {
        key(step == "ctrl+" ? SDL_KEYDOWN : SDL_KEYUP, SDLK_LCTRL, step == "ctrl+" ? KMOD_LCTRL : KMOD_NONE);
      } else if (step == "down") {
        mouse(SDL_MOUSEBUTTONDOWN, 200, 300);
      } else if (step == "move") {
        mouse(SDL_MOUSEMOTION, 220, 300);
      } else if (step == "up") {
        mouse(SDL_MOUSEBUTTONUP, 220, 300);
      } else {
        run();
      }
    }
    EXPECT_EQ(events_, c.touches) << c.name;
  }
}

TEST_F(PointerTest, LosingFocusCancelsEveryTouch) {
  mouse(SDL_MOUSEBUTTONDOWN, 100, 300);
  finger(SDL_FINGERDOWN, 5, 1, 200, 300);
  run();
  push(SDL_WINDOWEVENT_FOCUS_LOST);
  run();
  ASSERT_EQ(events_.size(), 4u);
  EXPECT_EQ(events_[2], "0 cancelled 100");
  EXPECT_NE(events_[3].find(" cancelled 200"), std::string::npos);
  // The lift that follows belongs to no touch any more.
  mouse(SDL_MOUSEBUTTONUP, 100, 300);
  run();
  EXPECT_EQ(events_.size(), 4u);
}

// Records the wheel turns that reach it, as "x y".
class WheelView final : public PlatformView {
 public:
  std::vector<std::string>* log = nullptr;
  bool wheel(const WheelEvent& w) override {
    char line[64];
    const auto text = [](double v) { return v == 0 ? 0.0 : v; };  // a flipped 0 is still 0
    std::snprintf(line, sizeof line, "%g %g", text(w.x), text(w.y));
    log->push_back(line);
    return true;
  }
};
struct WheelSurface : Representable<WheelSurface, WheelView> {
  std::vector<std::string>* log = nullptr;
  std::unique_ptr<WheelView> makeView(Context&) const {
    auto v = std::make_unique<WheelView>();
    v->log = log;
    return v;
  }
  void updateView(WheelView&, Context&) const {}
};

// The wheel goes to the view under the mouse in notches, precise fractions kept, and a flipped
// wheel (natural scrolling) is told back the same way as a plain one moving the content alike.
TEST_F(WindowTest, TheWheelReachesTheViewUnderTheMouseInNotches) {
  std::vector<std::string> log;
  WheelSurface surface;
  surface.log = &log;
  WindowOptions o;
  o.fitToDisplay = false;
  o.scale = 1;
  Window window(VStack(0, {surface.frame(FixedFrame{.height = 400}), Spacer()}), o);
  ASSERT_TRUE(window.isOpen()) << window.error();
  window.runOnce(milliseconds(0));
  const auto at = [](int x, int y) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.x = x;
    e.motion.y = y;
    SDL_PushEvent(&e);
  };
  const auto wheel = [](float x, float y, Uint32 direction) {
    SDL_Event e{};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.x = int(x);
    e.wheel.y = int(y);
    e.wheel.preciseX = x;
    e.wheel.preciseY = y;
    e.wheel.direction = direction;
    SDL_PushEvent(&e);
  };
  at(100, 100);
  wheel(0, 1, SDL_MOUSEWHEEL_NORMAL);
  wheel(0, -1, SDL_MOUSEWHEEL_FLIPPED);
  wheel(-2, 0, SDL_MOUSEWHEEL_NORMAL);
  wheel(0, 0.25f, SDL_MOUSEWHEEL_NORMAL);
  window.runOnce(milliseconds(0));
  EXPECT_EQ(log, (std::vector<std::string>{"0 1", "0 1", "-2 0", "0 0.25"}));
  // Below the surface nothing takes it.
  at(100, 600);
  wheel(0, 1, SDL_MOUSEWHEEL_NORMAL);
  window.runOnce(milliseconds(0));
  EXPECT_EQ(log.size(), 4u);
}

// The orientations are the window's property: it turns sideways only while landscape is
// allowed, and taking landscape away turns it back upright.
TEST_F(WindowTest, TurnsSidewaysOnlyWhileLandscapeIsAllowed) {
  WindowOptions exact;
  exact.fitToDisplay = false;
  Window w(Screen(), exact);
  ASSERT_TRUE(w.isOpen()) << w.error();
  ASSERT_EQ(SupportedOrientations::mask(), SupportedOrientations::portrait);
  EXPECT_FALSE(w.turn(true));
  EXPECT_EQ(w.tree().size(), (Size{390, 844}));
  SupportedOrientations::set(SupportedOrientations::allButUpsideDown);
  EXPECT_TRUE(w.turn(true));
  EXPECT_TRUE(w.isLandscape());
  EXPECT_EQ(w.tree().size(), (Size{844, 390}));
  EXPECT_EQ(w.tree().safeArea().top, 0);
  EXPECT_EQ(w.tree().safeArea().leading, PHONE_SAFE_AREA.top);
  SupportedOrientations::set(SupportedOrientations::portrait);
  EXPECT_FALSE(w.isLandscape());
  EXPECT_EQ(w.tree().size(), (Size{390, 844}));
  EXPECT_EQ(w.tree().safeArea(), PHONE_SAFE_AREA);
}

}  // namespace
}  // namespace tavro::ui
