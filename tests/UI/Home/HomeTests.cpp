#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "HomeFixture.h"
#include "Platform/Strings/S.h"
#include "Platform/System/Bundle.h"
#include "Platform/UI/Drawing/ImageAssets.h"
#include "Platform/UI/Drawing/RenderedImage.h"
#include "Platform/UI/UI.h"
#include "UI/Home/TourView.h"
#include "UI/Shell/Kit/StatusPill.h"
#include "UI/Shell/RootView.h"

namespace tavro {
namespace {

using namespace ui;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Phase = Companion::Phase;

class Home : public test::HomeFixture {};

TEST_F(Home, SectionsComeAndGoOnlyWithTheTouchpadPaneAndThePowerFlag) {
  makeCompanion();
  show(NavigationStack(HomeView(true)), TALL);
  EXPECT_FALSE(section("control"));
  EXPECT_FALSE(shows(S::t("touchpad_keyboard")));
  EXPECT_FALSE(section("power"));
  for (const char* key : {"glasses", "cast", "capture", "assistant", "display_and_sound", "connection"}) {
    EXPECT_TRUE(section(key)) << key;
  }
  // Connection follows display and sound directly while power is off.
  std::vector<std::string> headers;
  for (auto& n : host->findAll(Query::byRole(Role::text))) {
    const std::string t = n.text();
    for (const char* key : {"display_and_sound", "power", "connection"}) {
      if (t == SectionHeader::upper(S::t(key))) headers.push_back(key);
    }
  }
  EXPECT_EQ(headers, (std::vector<std::string>{"display_and_sound", "connection"}));
  showHome();
  EXPECT_TRUE(section("control"));
  EXPECT_TRUE(shows(S::t("touchpad_keyboard")));
}

TEST_F(Home, ThePillTellsThePhaseAndEveryPhaseHasItsColour) {
  makeCompanion();
  showHome();
  struct Case {
    Phase phase;
    std::string text;
    Color color;
  };
  const std::vector<Case> cases{
      {Phase::searching("Scanning for glasses"), "Scanning for glasses", Theme::accent()},
      {Phase::connected("Ulvo One"), S::t("connected_to_name", "Ulvo One"), Theme::good()},
      {Phase::notPaired(), S::t("not_paired_tap"), Theme::dim()},
      {Phase::awaitingApproval(), S::t("waiting_for_approval"), Theme::warn()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    companion->phase = c.phase;
    host->update();
    const StatusPill* pill = test::viewIn<StatusPill>(host->root());
    ASSERT_TRUE(pill);
    EXPECT_EQ(pill->text, c.text);
    EXPECT_EQ(pill->color, c.color);
    EXPECT_TRUE(shows(c.text));
  }
  EXPECT_EQ(S::t("connected_to_name", "Ulvo One"), "Connected to Ulvo One");
  // The glasses button follows the link.
  companion->phase = Phase::connected("Ulvo One");
  host->update();
  EXPECT_TRUE(showsSymbol("eyeglasses"));
  companion->phase = Phase::notPaired();
  host->update();
  EXPECT_TRUE(showsSymbol("eyeglasses.slash"));
  // And opens the picker in every phase.
  host->tap(Query::bySymbol("eyeglasses.slash"));
  EXPECT_TRUE(shows(S::t("find_my_glasses")));
}

TEST_F(Home, TheVersionCaptionReadsTheBundlesShortVersion) {
  makeCompanion();
  showHome();
  EXPECT_TRUE(shows("v" + Bundle::main().shortVersion()));
}

TEST_F(Home, TwoToasts1point5SecondsApartTheFirstsClearRemovesTheSecond) {
  makeCompanion();
  showHome();
  home().show("first");
  run(milliseconds(1500));
  home().show("second");
  EXPECT_TRUE(shows("second"));
  EXPECT_FALSE(shows("first"));
  run(milliseconds(650));
  EXPECT_TRUE(shows("second"));
  run(milliseconds(100));  // 2.2 s after the first: its clear takes the second away after 0.7 s
  EXPECT_FALSE(shows("second"));
  home().show("third");
  run(milliseconds(1500));  // 2.2 s after the second: its clear removes whatever shows
  EXPECT_FALSE(shows("third"));
  // The third's own clear comes later and finds nothing to take away.
  run(milliseconds(700));
  EXPECT_FALSE(shows("third"));
}

TEST_F(Home, TheSameCastNoticeTwiceInARowGivesOneToast) {
  makeCompanion();
  showHome();
  cast->message = std::string("No Wi-Fi address");
  host->update();
  EXPECT_TRUE(shows("No Wi-Fi address"));
  run(milliseconds(2300));
  EXPECT_FALSE(shows("No Wi-Fi address"));
  cast->message = std::string("No Wi-Fi address");
  host->update();
  EXPECT_FALSE(shows("No Wi-Fi address")) << "a notice set again while still set is no new toast";
  cast->message = std::nullopt;
  host->update();
  EXPECT_FALSE(shows("No Wi-Fi address"));
  cast->message = std::string("No Wi-Fi address");
  host->update();
  EXPECT_TRUE(shows("No Wi-Fi address"));
}

// A picture drawn where it was drawn before is copied from the filtered copy its earlier frames
// left. Home with every section, from freshly loaded pictures: the first frame filters each in
// place, the second keeps copies, the third draws from them; the third is the first, byte for byte.
TEST_F(Home, AFrameDrawnFromKeptPictureCopiesIsTheFrameFilteredInPlace) {
  upWithSilentGlasses();
  showHome();
  report({{"battery", 82}, {"freeBytes", 23085449216}, {"device", "Ulvo One"}, {"brightness", 60}, {"canPower", true}});
  host->settleAnimations();
  // Nothing kept from before: the rebuild loads every picture anew.
  ImageAssets::shared().setFolder({});
  host->tree().setEnvironment([](EnvironmentValues&) {});
  host->update();
  auto bytes = [](const RenderedImage& image) {
    const unsigned char* data = cairo_image_surface_get_data(image.surface());
    return std::vector<unsigned char>(data, data + cairo_image_surface_get_stride(image.surface()) * image.pixelHeight());
  };
  for (Appearance appearance : {Appearance::light, Appearance::dark}) {
    SCOPED_TRACE(appearance == Appearance::light ? "light" : "dark");
    const std::vector<unsigned char> inPlace = bytes(host->render(appearance, 2));
    host->render(appearance, 2);
    const std::vector<unsigned char> fromCopies = bytes(host->render(appearance, 2));
    ASSERT_EQ(inPlace.size(), fromCopies.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < inPlace.size(); ++i) differing += inPlace[i] != fromCopies[i] ? 1 : 0;
    EXPECT_EQ(differing, 0u);
  }
  // The copies were used: the wordmark (scaled down) and a tile's icon (a tinted mask) keep theirs.
  for (const char* name : {"tavro_wordmark", "ic_cap_photo"}) {
    auto image = ImageAssets::shared().named(name);
    ASSERT_TRUE(image) << name;
    EXPECT_GE(image->filteredCopies(), 1u) << name;
  }
}

// Home alone turns the poll on and off: on appear and back to active, off when covered or not
// active.
TEST_F(Home, ThePollRunsWhileHomeIsOnScreenAndTheAppActive) {
  upAndLetIn();
  show(RootView());
  // The tour is shown at start; it lies over Home and does not stop the poll.
  run(milliseconds(100));
  EXPECT_EQ(sentToGlasses(Wire::SYS_GET), 1u);
  run(seconds(4));
  EXPECT_EQ(sentToGlasses(Wire::SYS_GET), 3u);
  tapText(S::t("ptour_skip"));
  sim->clearReceived();
  // Pushed over: the poll stops.
  host->tap(Query::bySymbol("gearshape"));
  run(seconds(5));
  EXPECT_EQ(sentToGlasses(Wire::SYS_GET), 0u);
  // Back: a request at once, then every 2 s.
  host->tap(Query::bySymbol("chevron.left"));
  run(milliseconds(100));
  EXPECT_EQ(sentToGlasses(Wire::SYS_GET), 1u);
  run(seconds(2));
  EXPECT_EQ(sentToGlasses(Wire::SYS_GET), 2u);
  // Inactive (the notification centre in front): off; active again: at once.
  sim->clearReceived();
  Application::shared().setScenePhase(ScenePhase::inactive);
  run(seconds(5));
  EXPECT_EQ(sentToGlasses(Wire::SYS_GET), 0u);
  Application::shared().setScenePhase(ScenePhase::active);
  run(milliseconds(100));
  EXPECT_EQ(sentToGlasses(Wire::SYS_GET), 1u);
  run(seconds(2));
  EXPECT_EQ(sentToGlasses(Wire::SYS_GET), 2u);
}

TEST_F(Home, AHomeMadeAnewByTheWidthSwitchWaitsForTheNextReport) {
  upAndLetIn();
  UserDefaults::standard().set(TourView::HIDE_KEY, true);
  show(RootView(), {390, 844});
  run(milliseconds(200));
  EXPECT_EQ(*home().brightness, 60.0) << "the simulated glasses report 60";
  EXPECT_EQ(*home().volume, 40.0);
  EXPECT_TRUE(*home().canPower);
  host->setSize({800, 900});
  host->update();
  EXPECT_EQ(*home().brightness, 50.0);
  EXPECT_EQ(*home().volume, 50.0);
  EXPECT_FALSE(*home().canPower);
  EXPECT_FALSE(section("power"));
  run(milliseconds(2100));
  EXPECT_EQ(*home().brightness, 60.0);
  EXPECT_TRUE(section("power"));
}

TEST_F(Home, TheIdentityLineLeadsToFindTheGlassesInEveryState) {
  makeCompanion();
  UserDefaults::standard().set(TourView::HIDE_KEY, true);
  companion->phase = Phase::connected("Ulvo One");
  show(RootView());
  tapText(S::t("asking_the_glasses_how_they_are"));  // the card and the line say it; the line is last
  EXPECT_EQ(*test::viewIn<RootView>(host->root())->path, (std::vector<Route>{}));
  std::vector<NodeRef> lines = host->findAll(Query::byText(S::t("asking_the_glasses_how_they_are")));
  ASSERT_EQ(lines.size(), 2u);
  host->tap(lines[1]);
  EXPECT_EQ(*test::viewIn<RootView>(host->root())->path, (std::vector<Route>{Route::findGlasses}));
}

}  // namespace
}  // namespace tavro
