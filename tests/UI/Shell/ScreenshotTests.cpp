#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "Platform/Strings/S.h"
#include "Platform/UI/UI.h"
#include "ScreenFixture.h"
#include "ShellTestSupport.h"
#include "UI/Home/TourView.h"
#include "UI/Shell/Kit/Theme.h"
#include "UI/Shell/RootView.h"

namespace tavro {
namespace {

using namespace ui;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The app's main screens as a person sees them, rendered into the build folder: the tour at the
// first start, the pairing gate, the glasses picker, Home in the light and the dark, and the two
// panes of a 1024 pt wide screen.
class Screens : public test::ScreenFixture {
 protected:
  std::filesystem::path png(const std::string& name) {
    std::filesystem::create_directories(TAVRO_SCREENS_DIR);
    return std::filesystem::path(TAVRO_SCREENS_DIR) / (name + ".png");
  }
  void write(const std::string& name, Appearance appearance = Appearance::light, bool themeBackdrop = true) {
    ASSERT_TRUE(host->writePng(png(name), appearance, 2)) << name;
    if (!themeBackdrop) return;
    // The backdrop under the status bar is the theme's, in the appearance asked for.
    RenderedImage image = host->render(appearance, 2);
    Rgba corner = image.pixel({2, 2});
    EXPECT_TRUE(test::near(corner, Theme::bg().resolve(appearance))) << name << " " << test::describe(corner);
  }
};

TEST_F(Screens, TourGateAndPicker) {
  addGlasses();
  makeCompanion();
  run(SimRadio::STATE_REPORT_DELAY);
  companion->start();
  show(RootView());
  ASSERT_TRUE(shows(S::t("ptour_0_title")));
  write("tour-390");
  test::viewIn<TourView>(host->root())->go(1);
  host->update();
  write("tour-390-pairing");
  test::viewIn<TourView>(host->root())->go(5);
  host->update();
  write("tour-390-last");
  tapText(S::t("ptour_done"));
  ASSERT_TRUE(shows(S::t("gate_title_pair")));
  write("gate-390");
  write("gate-390-dark", Appearance::dark);
  tapText(S::t("gate_pair_button"));
  run(milliseconds(600));
  ASSERT_TRUE(shows("Ulvo"));
  write("sheet-390", Appearance::light, false);
}

TEST_F(Screens, HomeLightDarkAndTwoPanes) {
  upAndLetIn();
  UserDefaults::standard().set(TourView::HIDE_KEY, true);
  show(RootView());
  run(milliseconds(300));
  ASSERT_TRUE(shows("82%"));
  write("home-390-light");
  write("home-390-dark", Appearance::dark);
  host->setSize({390, 1700});
  host->update();
  write("home-390-whole");
  host->setSize({1024, 1366});
  host->update();
  run(milliseconds(300));
  write("two-pane-1024");
  write("two-pane-1024-dark", Appearance::dark);
}

}  // namespace
}  // namespace tavro
