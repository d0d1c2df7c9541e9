#include <gtest/gtest.h>

#include <cairo.h>
#include <cstdlib>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Storage/Files.h"
#include "Platform/Strings/S.h"
#include "Platform/System/UrlOpener.h"
#include "Platform/UI/Drawing/ImageAssets.h"
#include "Platform/UI/Hosts/HeadlessHost.h"
#include "Platform/UI/UI.h"
#include "ScopedService.h"
#include "ScreenFixture.h"
#include "TestClock.h"
#include "TestHome.h"
#include "UI/Home/TourView.h"

namespace tavro {
namespace {

using namespace ui;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Log = std::vector<std::string>;

// The tour on its own, as the root's cover presents it: with a completion that says it ran.
struct TourHost {
  test::ScopedVirtualClock clock;
  test::ScopedAppHome home;
  Log log;
  HeadlessHost host{TourView([this] { log.push_back("done"); })};
  TourHost() {
    host.settleAnimations();
    host.update();
  }
  const TourView& tour() { return *test::viewIn<TourView>(host.root()); }
  int page() { return *tour().page; }
  bool shows(const std::string& text) {
    for (auto& n : host.findAll(Query::byText(text))) {
      if (!n.isHidden()) return true;
    }
    return false;
  }
  void tapText(const std::string& text) { host.tap(Query::byText(text)); }
  // A horizontal drag across the middle of the screen.
  void swipe(double dx) {
    const Point from{195, 400};
    host.drag(from, {from.x + dx, from.y});
  }
};

TEST(Tour, ButtonsAndSwipesTurnPagesWithinTheTour) {
  TourHost t;
  EXPECT_EQ(t.page(), 0);
  EXPECT_TRUE(t.shows(S::t("ptour_skip")));
  EXPECT_TRUE(t.shows(S::t("ptour_next")));
  struct Step {
    const char* name;
    double swipe;  // 0: the right button instead
    int page;
    bool forward;
  };
  const std::vector<Step> steps{
      {"next", 0, 1, true},
      {"a swipe left", -61, 2, true},
      {"exactly -60", -60, 2, true},
      {"a swipe right", 61, 1, false},
      {"exactly 60", 60, 1, false},
      {"shorter than 30", -29, 1, false},
      {"next", 0, 2, true},
      {"next", 0, 3, true},
      {"a swipe left", -200, 4, true},
      {"next", 0, 5, true},
      {"left on the last page", -200, 5, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.swipe == 0) {
      t.tapText(S::t("ptour_next"));
    } else {
      t.swipe(s.swipe);
    }
    EXPECT_EQ(t.page(), s.page);
    EXPECT_EQ(*t.tour().forward, s.forward);
  }
  EXPECT_TRUE(t.shows(S::t("ptour_done")));
  EXPECT_TRUE(t.shows(S::t("back")));
  // Back from page 1 comes in from the leading edge; a swipe right on page 0 does nothing.
  t.tour().go(1);
  t.tapText(S::t("back"));
  EXPECT_EQ(t.page(), 0);
  EXPECT_FALSE(*t.tour().forward);
  t.swipe(200);
  EXPECT_EQ(t.page(), 0);
  EXPECT_TRUE(t.log.empty()) << "no swipe leaves the tour";
  // go() keeps inside the pages.
  t.tour().go(9);
  EXPECT_EQ(t.page(), 5);
  t.tour().go(-3);
  EXPECT_EQ(t.page(), 0);
}

TEST(Tour, SkipAndDoneFinishThroughTheCompletionAndLeaveThePreferenceAlone) {
  {
    TourHost t;
    t.tapText(S::t("ptour_skip"));
    EXPECT_EQ(t.log, (Log{"done"}));
    EXPECT_FALSE(UserDefaults::standard().boolValue(TourView::HIDE_KEY).has_value());
  }
  TourHost t;
  t.tour().go(5);
  t.tapText(S::t("ptour_done"));
  EXPECT_EQ(t.log, (Log{"done"}));
  EXPECT_FALSE(UserDefaults::standard().boolValue(TourView::HIDE_KEY).has_value());
}

TEST(Tour, WithoutACompletionFinishingDismissesIt) {
  test::ScopedVirtualClock clock;
  test::ScopedAppHome home;
  State<std::vector<int>> path{std::vector<int>{1}};
  HeadlessHost host(NavigationStack(
      path.binding(), Text("below").navigationDestination<int>([](const int&) { return Element(TourView()); })));
  host.settleAnimations();
  host.update();
  ASSERT_TRUE(host.find(Query::byText(S::t("ptour_skip"))));
  host.tap(Query::byText(S::t("ptour_skip")));
  EXPECT_TRUE(path->empty());
}

TEST(Tour, TheDoNotShowAgainBoxIsOnTheLastPageAndFlipsThePreference) {
  TourHost t;
  for (int p = 0; p < 5; ++p) {
    t.tour().go(p);
    t.host.update();
    EXPECT_FALSE(t.shows(S::t("ptour_dont_show"))) << p;
    EXPECT_FALSE(t.shows(S::t("sponsor_ulvo"))) << p;
  }
  t.tour().go(5);
  t.host.update();
  ASSERT_TRUE(t.shows(S::t("ptour_dont_show")));
  EXPECT_TRUE(t.shows(S::t("sponsor_ulvo")));
  EXPECT_TRUE(t.host.find(Query::bySymbol("square")));
  t.tapText(S::t("ptour_dont_show"));
  EXPECT_EQ(UserDefaults::standard().boolValue(TourView::HIDE_KEY), true);
  EXPECT_TRUE(t.host.find(Query::bySymbol("checkmark.square.fill")));
  t.tapText(S::t("ptour_dont_show"));
  EXPECT_EQ(UserDefaults::standard().boolValue(TourView::HIDE_KEY), false);
  t.tapText(S::t("ptour_dont_show"));
  t.tapText(S::t("ptour_done"));
  EXPECT_EQ(UserDefaults::standard().boolValue(TourView::HIDE_KEY), true) << "the box's value survives the tour";
}

TEST(Tour, TextsDotsAndTheWordmarkPages) {
  TourHost t;
  // Six dots, the current one wide and accent-coloured, read as one element.
  std::vector<NodeRef> shapes = t.host.findAll(Query::byRole(Role::shape));
  std::vector<NodeRef> dots;
  for (auto& s : shapes) {
    if (s.frame().height == 8) dots.push_back(s);
  }
  ASSERT_EQ(dots.size(), 6u);
  EXPECT_EQ(dots[0].frame().width, 22);
  EXPECT_EQ(dots[1].frame().width, 8);
  EXPECT_TRUE(t.host.accessibilityElement(S::t("ptour_step", 1, 6)));
  EXPECT_EQ(S::t("ptour_step", 1, 6), "Page 1 of 6");
  EXPECT_EQ(TourView::bodyText("ptour_6_body"), S::t("ptour_6_body", S::t("sponsor_ulvo")));
  EXPECT_EQ(TourView::bodyText("ptour_4_body"), S::t("ptour_4_body", S::t("settings"), S::t("language")));
  EXPECT_EQ(TourView::bodyText("ptour_2_body"), S::t("ptour_2_body"));
  EXPECT_NE(TourView::bodyText("ptour_4_body").find(S::t("language")), std::string::npos);
  EXPECT_EQ(TourView::pages().size(), 6u);
  EXPECT_EQ(TourView::pages()[5].title, "ptour_6_title");
  // The first and the last pages show the wordmark, at most 272 pt wide.
  for (int p : {0, 5}) {
    t.tour().go(p);
    t.host.update();
    std::vector<NodeRef> images = t.host.findAll(Query::byRole(Role::image));
    ASSERT_EQ(images.size(), 1u) << p;
    EXPECT_LE(images[0].frame().width, 272);
  }
  // Page 1: two pictures, one above the other with 12 pt between them.
  t.tour().go(1);
  t.host.update();
  std::vector<NodeRef> images = t.host.findAll(Query::byRole(Role::image));
  ASSERT_EQ(images.size(), 2u);
  EXPECT_GE(images[1].frame().y - images[0].frame().maxY(), 12 - 0.01);
}

// A folder of resources of the test's own, with pictures at each place the lookup tries.
struct PictureFolders {
  TempFolder folder{"tour-pictures"};
  std::string previous;
  bool hadPrevious = false;
  PictureFolders() {
    const char* p = std::getenv("ULVO_RESOURCES");
    hadPrevious = p != nullptr;
    if (p) previous = p;
    ::setenv("ULVO_RESOURCES", folder.path().c_str(), 1);
    ImageAssets::shared().setFolder(folder.path() / "images");
  }
  ~PictureFolders() {
    ImageAssets::shared().setFolder({});
    if (hadPrevious) {
      ::setenv("ULVO_RESOURCES", previous.c_str(), 1);
    } else {
      ::unsetenv("ULVO_RESOURCES");
    }
  }
  // A `points` × 10 picture (so the lookup's choice shows in its width).
  void png(const std::filesystem::path& relative, int points) {
    std::filesystem::create_directories((folder.path() / relative).parent_path());
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, points, 10);
    cairo_surface_write_to_png(s, (folder.path() / relative).c_str());
    cairo_surface_destroy(s);
  }
  void junk(const std::filesystem::path& relative) {
    std::filesystem::create_directories((folder.path() / relative).parent_path());
    std::ofstream(folder.path() / relative) << "not a picture";
  }
};

TEST(Tour, PicturesComeFromTheAssetsThenTheTourFolderThenTheTop) {
  PictureFolders f;
  f.png("images/both.png", 11);
  f.png("tour/both.png", 22);
  f.png("tour/inTour.png", 33);
  f.png("inTour.png", 44);
  f.junk("tour/broken.png");
  f.png("broken.png", 55);
  f.png("topOnly.png", 66);
  auto width = [](const std::string& name) -> double {
    std::optional<Image> i = TourView::image(name);
    if (!i) return -1;
    test::ScopedVirtualClock clock;
    HeadlessHost host(*i, {400, 400}, {});
    return host.get(Query::byRole(Role::image)).frame().width;
  };
  EXPECT_EQ(width("both"), 11 / 1.0) << "the asset wins";
  EXPECT_EQ(width("inTour"), 33);
  EXPECT_EQ(width("broken"), -1) << "a file in the tour folder that does not decode gives none";
  EXPECT_EQ(width("topOnly"), 66);
  EXPECT_EQ(width("nowhere"), -1);
}

// A page turn slides: the page coming in moves in from the trailing edge while the one going
// moves out by the leading edge, both drawn all the way. The pictures of pages 2 and 3 are plain
// blue and plain green here, so each page's pixels are told apart along a row through them.
TEST(Tour, APageTurnSlidesTheNewPageInAndTheOldOneOut) {
  PictureFolders f;
  auto solid = [&f](const std::string& name, double r, double g, double b) {
    std::filesystem::create_directories(f.folder.path() / "images");
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 300, 200);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, r, g, b);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_write_to_png(s, (f.folder.path() / "images" / (name + ".png")).c_str());
    cairo_surface_destroy(s);
  };
  solid("tour_touchpad", 0, 0, 1);  // page 2
  solid("tour_controls", 0, 1, 0);  // page 3
  TourHost t;
  t.tour().go(3);
  t.host.update();
  const Rect settled = t.host.get(Query::byRole(Role::image)).frame();
  const double row = settled.midY();
  t.tour().go(2);
  t.host.update();
  t.host.settleAnimations(false);

  // The first and last columns of the row that lean to one colour.
  struct Span {
    double first = -1, last = -1;
  };
  auto spanOf = [&](const RenderedImage& image, int channel) {
    Span s;
    for (double x = 0.5; x < 390; x += 1) {
      const Rgba c = image.pixel({x, row});
      const double v[] = {c.r, c.g, c.b};
      if (v[channel] - std::max(v[(channel + 1) % 3], v[(channel + 2) % 3]) < 0.08) continue;
      if (s.first < 0) s.first = x;
      s.last = x;
    }
    return s;
  };
  t.tapText(S::t("ptour_next"));
  ASSERT_EQ(t.page(), 3);
  const double width = 390 - 2 * 20;  // the picture area, which the page moves across
  Span before{9999, 9999}, going{9999, 9999};
  for (int frame = 1; frame <= 3; ++frame) {
    SCOPED_TRACE("frame at " + std::to_string(frame * 50) + " ms");
    t.host.advance(milliseconds(50));
    RenderedImage image = t.host.render(Appearance::light, 1);
    const Span in = spanOf(image, 1), out = spanOf(image, 2);
    ASSERT_GE(in.first, 0) << "the page coming in is drawn";
    EXPECT_GT(in.first, settled.x + 0.5);
    EXPECT_LT(in.first, settled.x + width);
    EXPECT_LT(in.first, before.first) << "it moves toward the leading edge";
    ASSERT_GE(out.last, 0) << "the page going is drawn";
    EXPECT_LT(out.last, going.last) << "it moves toward the leading edge";
    before = in;
    going = out;
  }
  t.host.advance(seconds(1));
  RenderedImage image = t.host.render(Appearance::light, 1);
  EXPECT_NEAR(spanOf(image, 1).first, settled.x + 0.5, 1);
  EXPECT_LT(spanOf(image, 2).first, 0) << "the old page is gone";
}

// The do-not-show-again box and the sponsor button come with the last page and go with it, and
// are drawn on the way in and on the way out: part of their ink shows 100 ms into either.
TEST(Tour, TheLastPagesBoxAndSponsorButtonAreDrawnOnTheirWayInAndOut) {
  TourHost t;
  t.tour().go(5);
  t.host.update();
  const Rect text = t.host.get(Query::byText(S::t("ptour_dont_show"))).frame();
  const Rect box{text.x - 40, text.y - 4, text.width + 44, text.height + 8};
  // A strip down the middle of the sponsor button and the gap between the two buttons below it,
  // where only the button's title is drawn.
  const Rect sponsor = t.host.get(Query::byText(S::t("sponsor_ulvo"))).frame();
  const Rect strip{190, sponsor.y - 20, 10, 140};
  // How dark the darkest pixel of an area is (0 white, 1 black).
  auto ink = [](const RenderedImage& image, Rect area) {
    double most = 0;
    for (double y = area.y + 0.5; y < area.maxY(); y += 1) {
      for (double x = area.x + 0.5; x < area.maxX(); x += 1) {
        const Rgba c = image.pixel({x, y});
        most = std::max(most, 1 - (0.3 * c.r + 0.59 * c.g + 0.11 * c.b));
      }
    }
    return most;
  };
  const RenderedImage shown = t.host.render(Appearance::light, 1);
  t.tour().go(4);
  t.host.update();
  const RenderedImage gone = t.host.render(Appearance::light, 1);
  t.host.settleAnimations(false);
  for (const char* way : {"in", "out"}) {
    SCOPED_TRACE(way);
    t.tapText(std::string(way) == "in" ? S::t("ptour_next") : S::t("back"));
    t.host.advance(milliseconds(100));
    const RenderedImage now = t.host.render(Appearance::light, 1);
    for (auto [name, area] : {std::pair{"box", box}, std::pair{"sponsor", strip}}) {
      const double full = ink(shown, area), none = ink(gone, area);
      ASSERT_GT(full - none, 0.3) << name;
      const double part = (ink(now, area) - none) / (full - none);
      EXPECT_GT(part, 0.1) << name;
      EXPECT_LT(part, 0.9) << name;
    }
    t.host.advance(seconds(1));
  }
}

TEST(Tour, ASponsorAddressNobodyTakesSaysSoFor2Seconds) {
  test::ScopedService<UrlOpener, RecordingUrlOpener> opener(false);
  TourHost t;
  t.tour().go(5);
  t.host.update();
  // The build's setting is empty: the button does nothing.
  t.tapText(S::t("sponsor_ulvo"));
  t.host.advance(milliseconds(10));
  EXPECT_TRUE(opener->opened().empty());
  EXPECT_FALSE(t.shows(S::t("no_browser_to_open_the_link")));
  // A malformed one neither.
  t.tour().openSponsor("not an address");
  t.host.advance(milliseconds(10));
  EXPECT_TRUE(opener->opened().empty());
  // A refused address: the toast for 2 s.
  t.tour().openSponsor("https://example.org/sponsor");
  t.host.advance(milliseconds(10));
  EXPECT_EQ(opener->opened(), (std::vector<std::string>{"https://example.org/sponsor"}));
  EXPECT_TRUE(t.shows(S::t("no_browser_to_open_the_link")));
  t.host.advance(milliseconds(1900));
  EXPECT_TRUE(t.shows(S::t("no_browser_to_open_the_link")));
  t.host.advance(milliseconds(200));
  EXPECT_FALSE(t.shows(S::t("no_browser_to_open_the_link")));
  // Only web addresses are handed on: the layer refuses another scheme, and that shows too.
  t.tour().openSponsor("file:///etc/passwd");
  t.host.advance(milliseconds(10));
  EXPECT_EQ(opener->opened().size(), 1u);
  EXPECT_TRUE(t.shows(S::t("no_browser_to_open_the_link")));
  // An accepted address shows nothing.
  opener->setAccepts(true);
  t.host.advance(seconds(3));
  t.tour().openSponsor("https://example.org/sponsor");
  t.host.advance(milliseconds(10));
  EXPECT_FALSE(t.shows(S::t("no_browser_to_open_the_link")));
}

TEST(Tour, WhatCountsAsAWebAddress) {
  for (const char* good : {"https://example.org/sponsor", "http://a", "mailto:x@example.org", "x-y.z+w:rest"}) {
    EXPECT_EQ(TourView::webAddress(good), std::optional<std::string>(good)) << good;
  }
  for (const char* bad :
       {"", "example.org", ":nothing", "1http://a", "https://a b", "https://a\tb", "ht tp://a", " https://a"}) {
    EXPECT_EQ(TourView::webAddress(bad), std::nullopt) << bad;
  }
}

TEST(Tour, ARefusalAnsweredAfterTheTourHasGoneTouchesNothing) {
  test::ScopedVirtualClock clock;
  test::ScopedAppHome home;
  std::vector<OpenURLAction::Completion> pending;
  State<bool> shown{true};
  {
    HeadlessHost host(If(*shown, Element(TourView())));
    host.environment([&pending](EnvironmentValues& v) {
      v.openURL = OpenURLAction(
          [&pending](const std::string&, OpenURLAction::Completion done) { pending.push_back(std::move(done)); });
    });
    host.update();
    test::viewIn<TourView>(host.root())->openSponsor("https://example.org/sponsor");
  }
  ASSERT_EQ(pending.size(), 1u);
  pending[0](false);
  clock->advance(seconds(3));
}

}  // namespace
}  // namespace tavro
