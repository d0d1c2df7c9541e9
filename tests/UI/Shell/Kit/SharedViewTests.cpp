#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Storage/Files.h"
#include "Platform/Strings/S.h"
#include "Platform/UI/Drawing/ImageAssets.h"
#include "Platform/UI/Hosts/HeadlessHost.h"
#include "Platform/UI/UI.h"
#include "ShellTestSupport.h"
#include "TestClock.h"
#include "UI/Shell/Kit/RowLabel.h"
#include "UI/Shell/Kit/SharedViews.h"

namespace tavro {
namespace {

using namespace ui;
using std::chrono::milliseconds;
using Log = std::vector<std::string>;

Rgba light(const Color& c) {
  return c.resolve(Appearance::light);
}

TEST(SectionHeader, CapitalisesByTheLocaleFreeUnicodeMapping) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {Case{"straße", "STRASSE"}, Case{"glasses", "GLASSES"}, Case{"istanbul", "ISTANBUL"},
                        Case{"ﬁx öl", "FIX ÖL"}, Case{"", ""}}) {
    EXPECT_EQ(SectionHeader::upper(c.in), c.out) << c.in;
  }
  test::ScopedVirtualClock clock;
  HeadlessHost host(VStack({SectionHeader("Display & sound"), Spacer()}), {390, 100}, {});
  NodeRef title = host.get(Query::byText("DISPLAY & SOUND"));
  // Caption, semibold, in the secondary colour, 6 pt in from the leading edge and 22 pt down.
  EXPECT_EQ(title.font(), Font::caption().weight(FontWeight::semibold));
  EXPECT_EQ(title.foreground(), Theme::dim());
  EXPECT_EQ(title.frame().x, 6);
  EXPECT_EQ(title.frame().y, 22);
}

// One tile in a 120 × 120 area on white, with its icon asset a black square.
struct TileHost {
  test::ScopedVirtualClock clock;
  TempFolder assets{"tile-assets"};
  Log log;
  std::optional<HeadlessHost> host;
  explicit TileHost(ActionTile::Options options, std::string icon = "ic_test_square") {
    test::writeSquareAsset(assets.path(), "ic_test_square", 36);
    ImageAssets::shared().setFolder(assets.path());
    host.emplace(ActionTile(icon, "Photo", options, [this] { log.push_back("tap"); }).background(Color::white()),
                 Size{120, 120}, EdgeInsets{});
    host->settleAnimations();
    host->update();
  }
  ~TileHost() { ImageAssets::shared().setFolder({}); }
};

TEST(ActionTile, FacesFollowActiveBusyAndEnabled) {
  struct Case {
    const char* name;
    ActionTile::Options options;
    bool spinner;
    const char* symbol;  // the symbol shown, none when the icon is the asset or the spinner
    bool asset;
    std::string caption;
    Color content;
    Color fill;
    bool taps;
  };
  const std::string stop = S::t("stop");
  const std::vector<Case> cases{
      {"idle", {}, false, nullptr, true, "Photo", Theme::ink(), Theme::card(), true},
      {"active", {.active = true}, false, "stop.fill", false, stop, Theme::onAccent(), Theme::accent(), true},
      {"busy", {.busy = true}, true, nullptr, false, "Photo", Theme::ink(), Theme::card(), true},
      {"busy and active",
       {.active = true, .busy = true},
       true,
       nullptr,
       false,
       stop,
       Theme::onAccent(),
       Theme::accent(),
       true},
      {"disabled", {.enabled = false}, false, nullptr, true, "Photo", Theme::muted(), Theme::card(), false},
      {"symbol", {.symbol = true}, false, "eyeglasses", false, "Photo", Theme::ink(), Theme::card(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TileHost t(c.options, c.options.symbol ? "eyeglasses" : "ic_test_square");
    HeadlessHost& host = *t.host;
    EXPECT_EQ(host.find(Query::byRole(Role::progress)).has_value(), c.spinner);
    EXPECT_EQ(host.find(Query::byRole(Role::image)).has_value(), c.asset);
    if (c.symbol) {
      EXPECT_TRUE(host.find(Query::bySymbol(c.symbol)));
    }
    NodeRef caption = host.get(Query::byText(c.caption));
    EXPECT_EQ(caption.foreground(), c.content);
    // The fill shows just inside the tile's corner radius, beside the caption.
    RenderedImage image = host.render(Appearance::light, 2);
    Rgba fill = image.pixel({6, caption.frame().midY()});
    EXPECT_TRUE(test::near(fill, light(c.fill))) << test::describe(fill);
    host.tap(Query::byText(c.caption));
    EXPECT_EQ(t.log.size(), c.taps ? 1u : 0u);
  }
}

TEST(ActionTile, AnAssetIconIsATemplateInTheContentColourFadedWhenDisabled) {
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "enabled" : "disabled");
    TileHost t({.enabled = enabled});
    NodeRef icon = t.host->get(Query::byRole(Role::image));
    EXPECT_EQ(icon.frame().height, 36);
    Rgba mid = t.host->render(Appearance::light, 2).pixel(icon.frame().center());
    Rgba expected = enabled ? light(Theme::ink()) : test::blend(light(Theme::muted()), light(Theme::card()), 0.35);
    EXPECT_TRUE(test::near(mid, expected)) << test::describe(mid) << " for " << test::describe(expected);
  }
}

// The slider's owner: the value it binds, the commits it hears.
struct SliderOwner : View<SliderOwner> {
  Log* log = nullptr;
  bool enabled = true;
  State<double> value{50.0};
  SliderOwner(Log& l, bool e) : log(&l), enabled(e) {}
  Element body() const {
    return VStack({PercentSlider("Brightness", value.binding(), enabled,
                                 [this](std::int64_t v) { log->push_back("commit " + std::to_string(v)); }),
                   Text("set 37.6").onTapGesture([this] { value = 37.6; }),
                   Text("set -0.5").onTapGesture([this] { value = -0.5; })})
        .padding(20);
  }
};

TEST(PercentSlider, ADragFrom50To80CommitsOnceAndOthersWritesNever) {
  test::ScopedVirtualClock clock;
  Log log;
  HeadlessHost host{SliderOwner(log, true)};
  EXPECT_TRUE(host.find(Query::byText("50%")));
  Rect f = host.get(Query::byRole(Role::slider)).frame();
  const double track = f.width - 28;
  Point thumb{f.x + 14 + 0.5 * track, f.midY()};
  host.touch(0, thumb, TouchPhase::began);
  for (int i = 1; i <= 6; ++i) host.touch(0, {thumb.x + track * 0.05 * i, thumb.y}, TouchPhase::moved);
  // The figure follows the finger in whole steps; nothing is committed yet.
  EXPECT_TRUE(host.find(Query::byText("80%")));
  EXPECT_TRUE(log.empty());
  host.touch(0, {thumb.x + track * 0.3, thumb.y}, TouchPhase::ended);
  EXPECT_EQ(log, (Log{"commit 80"}));
  // A value written by anyone else shows its whole part and commits nothing.
  host.tap(Query::byText("set 37.6"));
  EXPECT_TRUE(host.find(Query::byText("37%")));
  host.tap(Query::byText("set -0.5"));
  EXPECT_TRUE(host.find(Query::byText("0%")));
  EXPECT_EQ(log, (Log{"commit 80"}));
}

TEST(PercentSlider, DisabledItTakesNoDragAndCommitsNothing) {
  test::ScopedVirtualClock clock;
  Log log;
  HeadlessHost host{SliderOwner(log, false)};
  host.drag(Query::byRole(Role::slider), {100, 0});
  EXPECT_TRUE(host.find(Query::byText("50%")));
  EXPECT_TRUE(log.empty());
  // The title and the figure are not dimmed with it.
  EXPECT_EQ(host.get(Query::byText("Brightness")).foreground(), Theme::ink());
}

// On a card in light mode the white thumb shows by its own edge all round and sits centred on its
// track; drawn by its lower shadow alone it seemed to hang below it.
TEST(PercentSlider, TheThumbShowsItsEdgeOnACardAndSitsOnItsTrack) {
  test::ScopedVirtualClock clock;
  const Binding<double> half([] { return 50.0; }, [](double) {});
  HeadlessHost host(Card(PercentSlider("Brightness", half, true, [](std::int64_t) {})), {390, 140}, {});
  const Rect f = host.get(Query::byRole(Role::slider)).frame();
  constexpr double SCALE = 4;
  const RenderedImage image = host.render(Appearance::light, SCALE);
  const Rgba card = light(Theme::card());
  const auto differs = [&](double x, double y) {
    const Rgba p = image.pixel({x, y});
    return std::max({std::abs(p.r - card.r), std::abs(p.g - card.g), std::abs(p.b - card.b)}) > 16.0 / 255;
  };
  // The rows of one column that stand out from the card: their middle and how far up they reach.
  struct Extent {
    double top = 0, bottom = 0;
    double middle() const { return (top + bottom) / 2; }
  };
  const auto extent = [&](double x) {
    std::optional<double> top, bottom;
    for (double y = f.y - 8; y <= f.maxY() + 8; y += 1 / SCALE) {
      if (!differs(x, y)) continue;
      if (!top) top = y;
      bottom = y + 1 / SCALE;
    }
    EXPECT_TRUE(top) << "nothing drawn at x " << x;
    return Extent{top.value_or(0), bottom.value_or(0)};
  };
  const double thumbX = f.x + 14 + 0.5 * (f.width - 28);
  const Extent thumb = extent(thumbX);
  const Extent track = extent(f.x + 14 + 0.25 * (f.width - 28));
  EXPECT_NEAR(thumb.middle(), track.middle(), 0.5) << "thumb " << thumb.top << "–" << thumb.bottom;
  // Its upper edge shows: the thumb is 28 pt round.
  EXPECT_LE(thumb.top, track.middle() - 13.5);
  EXPECT_GE(thumb.bottom, track.middle() + 13.5);
}

TEST(PercentSlider, TheWholeValueDropsTheFractionAndSaturates) {
  constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
  constexpr auto MIN = std::numeric_limits<std::int64_t>::min();
  struct Case {
    double in;
    std::int64_t out;
  };
  for (const Case& c :
       {Case{42.9, 42}, Case{0.7, 0}, Case{-0.5, 0}, Case{-3.9, -3}, Case{100, 100}, Case{9.3e18, MAX},
        Case{1e300, MAX}, Case{-9.3e18, MIN}, Case{-1e300, MIN}, Case{std::numeric_limits<double>::infinity(), 0},
        Case{-std::numeric_limits<double>::infinity(), 0}, Case{std::numeric_limits<double>::quiet_NaN(), 0}}) {
    EXPECT_EQ(PercentSlider::whole(c.in), c.out) << c.in;
  }
  EXPECT_EQ(PercentSlider::percentText(37), "37%");
  EXPECT_EQ(PercentSlider::percentText(MAX), std::to_string(MAX) + "%");
}

// A black 100 × 100 face on white: the press shrinks it about its centre.
TEST(PressScale, APressedButtonShrinksTo96PercentAndSpringsBack) {
  test::ScopedVirtualClock clock;
  Log log;
  HeadlessHost host(Button([&log] { log.push_back("tap"); }, Rectangle().fill(Color::black()).frame(100, 100))
                        .buttonStyle(PressScale())
                        .padding(20)
                        .background(Color::white()),
                    {140, 140}, {});
  host.settleAnimations();
  auto edge = [&host] { return host.render(Appearance::light, 2).pixel({21, 70}); };
  EXPECT_TRUE(test::near(edge(), Rgba::hex(0x000000)));
  host.touch(0, {70, 70}, TouchPhase::began);
  // Shrunk by 4 %, the face leaves 2 pt free on each side.
  EXPECT_TRUE(test::near(edge(), Rgba::hex(0xFFFFFF))) << test::describe(edge());
  host.touch(0, {70, 70}, TouchPhase::ended);
  EXPECT_TRUE(test::near(edge(), Rgba::hex(0x000000)));
  EXPECT_EQ(log, (Log{"tap"}));
  // The press is animated: a spring of 0.2 s, half-way after a few frames.
  host.settleAnimations(false);
  host.touch(0, {70, 70}, TouchPhase::began);
  host.advance(milliseconds(300));
  EXPECT_TRUE(test::near(edge(), Rgba::hex(0xFFFFFF)));
}

TEST(StatusPill, ItsDotSwellsAndShrinksForAsLongAsItIsShownAndATapActs) {
  test::ScopedVirtualClock clock;
  Log log;
  HeadlessHost host(
      StatusPill("Connected", Color::black(), [&log] { log.push_back("kick"); }).padding(20).background(Color::white()),
      {300, 100}, {});
  NodeRef dot = host.get(Query::byRole(Role::shape));
  EXPECT_EQ(dot.frame().width, 8);
  // 4.8 pt from the centre is outside the 8 pt dot and inside it at 1.35 times its size.
  Point probe{dot.frame().midX() + 4.8, dot.frame().midY()};
  auto covered = [&] { return test::near(host.render(Appearance::light, 4).pixel(probe), Rgba::hex(0x000000), 0.2); };
  EXPECT_FALSE(covered());
  host.advance(milliseconds(900));
  EXPECT_TRUE(covered());
  host.advance(milliseconds(900));
  EXPECT_FALSE(covered());
  host.advance(milliseconds(900));
  EXPECT_TRUE(covered());
  host.tap(Query::byText("Connected"));
  EXPECT_EQ(log, (Log{"kick"}));
}

TEST(SignalBars, LevelsAndTheirBars) {
  struct Case {
    int rssi;
    int level;
  };
  for (const Case& c : {Case{5, 4}, Case{-59, 4}, Case{-60, 3}, Case{-69, 3}, Case{-70, 2}, Case{-79, 2}, Case{-80, 1},
                        Case{-127, 1}}) {
    EXPECT_EQ(SignalBars::level(c.rssi), c.level) << c.rssi;
  }
  test::ScopedVirtualClock clock;
  HeadlessHost host(SignalBars(-65).padding(10).background(Color::white()), {60, 60}, {});
  std::vector<NodeRef> bars = host.findAll(Query::byRole(Role::shape));
  ASSERT_EQ(bars.size(), 4u);
  RenderedImage image = host.render(Appearance::light, 2);
  const double heights[] = {7, 10, 13, 16};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(bars[i].frame().width, 3);
    EXPECT_EQ(bars[i].frame().height, heights[i]);
    EXPECT_EQ(bars[i].frame().maxY(), bars[0].frame().maxY());
    Rgba mid = image.pixel(bars[i].frame().center());
    EXPECT_TRUE(test::near(mid, light(i < 3 ? Theme::accent() : Theme::muted()))) << test::describe(mid);
  }
  EXPECT_EQ(bars[3].frame().maxX() - bars[0].frame().minX(), 18);
}

// Rows with and without their optional parts: the title moves right only when a symbol slot is
// there, and an empty symbol still takes its slot.
TEST(RowFaces, TheSymbolSlotComesOnlyWithASymbol) {
  test::ScopedVirtualClock clock;
  struct Case {
    const char* name;
    Element row;
    double titleX;
  };
  const std::vector<Case> cases{
      {"row label, title only", RowLabel("Diagnostics"), 16},
      {"row label, symbol", RowLabel::withSymbol("Diagnostics", "stethoscope"), 52},
      {"row label, empty symbol", RowLabel("Diagnostics", std::nullopt, std::string()), 52},
      {"list item, title only", ListItem("Diagnostics", [] {}), 16},
      {"list item, symbol", ListItem("Diagnostics", std::nullopt, std::string("stethoscope"), [] {}), 52},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessHost host(c.row, {390, 200}, {});
    NodeRef title = host.get(Query::byText("Diagnostics"));
    EXPECT_EQ(title.frame().x, c.titleX);
    EXPECT_EQ(title.foreground(), Theme::ink());
    // The chevron stays at the trailing edge, inside the padding.
    EXPECT_NEAR(host.get(Query::bySymbol("chevron.right")).frame().maxX(), 390 - 16, 0.01);
  }
  // An empty subtitle still places its line under the title.
  HeadlessHost host(RowLabel("Language", std::string()), {390, 200}, {});
  std::vector<NodeRef> texts = host.findAll(Query::byRole(Role::text));
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1].font(), Font::caption());
}

TEST(Card, PadsItsContentAndTakesTheWholeWidth) {
  test::ScopedVirtualClock clock;
  HeadlessHost host(VStack({Card({Text("Battery"), Text("Free")}), Spacer()}).padding(16), {390, 300}, {});
  EXPECT_EQ(host.get(Query::byText("Battery")).frame().x, 32);
  EXPECT_EQ(host.get(Query::byText("Battery")).frame().y, 32);
  EXPECT_EQ(host.get(Query::byText("Free")).frame().y, host.get(Query::byText("Battery")).frame().maxY());
  int calls = 0;
  Card built([&calls] {
    ++calls;
    return Text("once");
  });
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tavro
