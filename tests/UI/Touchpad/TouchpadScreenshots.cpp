// Pictures of the touchpad screen for people to look at: pushed on a phone and as the right pane
// of the wide layout, light and dark, with the deck and with the keyboard mirror open, and off
// the link. They land in the build folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "Platform/Strings/S.h"
#include "Platform/UI/UI.h"
#include "TouchpadFixture.h"
#include "UI/Shell/Kit/Route.h"
#include "UI/Shell/Kit/Theme.h"
#include "UI/Touchpad/TouchpadView.h"

using namespace tavro;
using namespace tavro::ui;
using namespace std::chrono_literals;

namespace {

struct Pushed : View<Pushed> {
  State<std::vector<Route>> path{std::vector<Route>{Route::touchpad}};
  Element body() const {
    return NavigationStack(path.binding(), Text("home").navigationDestination<Route>(
                                               [](const Route&) -> Element { return TouchpadView(); }));
  }
};

// The two panes as the root lays them out at 1024 points: a stand-in home of half the width, a
// hairline, the touchpad embedded in the rest.
struct Wide : View<Wide> {
  Element body() const {
    return NavigationStack(
        HStack(VerticalAlignment::center, 0,
               {Text("Home").foregroundColor(Theme::dim()).frame(512, 768).background(Theme::bg()),
                Rectangle().fill(Theme::line()).frame(FixedFrame{.width = 1}).ignoresSafeArea(), TouchpadView(true)})
            .navigationBarHidden(true));
  }
};

class TouchpadPictures : public test::TouchpadFixture {
 protected:
  void shoot(HeadlessHost& host, const std::string& name) {
    for (Appearance a : {Appearance::light, Appearance::dark}) {
      const auto file =
          std::filesystem::path(TAVRO_UI_PNG_DIR) / (name + (a == Appearance::light ? "-light.png" : "-dark.png"));
      EXPECT_TRUE(host.writePng(file, a, 2)) << file;
    }
  }
  void focusField() {
    ASSERT_TRUE(glasses->focus("Meet at the station at 6", 1 | 0x4000, 4));
    run(300ms);
  }
};

TEST_F(TouchpadPictures, PushedOnAPhone) {
  HeadlessHost host(Pushed{});
  host.environmentObject(*companion);
  host.settleAnimations();
  host.update();
  shoot(host, "touchpad-pushed");

  // The left button held in the zone while another finger drags.
  const Rect pad = test::padSurfaceIn(host).frame();
  host.touch(1, {pad.x + 60, pad.maxY() - 20}, TouchPhase::began);
  host.touch(2, {pad.midX(), pad.y + 80}, TouchPhase::began);
  host.touch(2, {pad.midX() + 30, pad.y + 90}, TouchPhase::moved);
  host.update();
  shoot(host, "touchpad-pushed-pressed");
  host.touch(2, {pad.midX() + 30, pad.y + 90}, TouchPhase::ended);
  host.touch(1, {pad.x + 60, pad.maxY() - 20}, TouchPhase::ended);

  focusField();
  host.update();
  shoot(host, "touchpad-pushed-typing");
  ASSERT_TRUE(glasses->blur());
  run(300ms);
  companion->phase = Companion::Phase::searching(S::t("looking_for_glasses"));
  host.update();
  shoot(host, "touchpad-pushed-offline");
}

TEST_F(TouchpadPictures, EmbeddedInTheWideLayout) {
  HeadlessHost host(Wide{}, {1024, 768}, {24, 0, 20, 0});
  host.environmentObject(*companion);
  host.settleAnimations();
  host.update();
  shoot(host, "touchpad-wide");
  focusField();
  host.update();
  shoot(host, "touchpad-wide-typing");
}

}  // namespace
