/*
 * Draws element trees offscreen and checks what comes out: frames, single pixels, glyph counts and
 * text sizes. A typical test builds a HeadlessHost, lets animations settle, reads a frame in
 * points, renders at some scale and samples the image at those same point coordinates. The gallery
 * tests share a fixture that points the shared ImageAssets at a temporary folder holding a sample
 * picture and resets it afterwards. The text tests do without it and mostly measure a TextLayout
 * directly, with no tree around it. Some tests also leave PNG files in TAVRO_UI_PNG_DIR, which are
 * not compared with anything.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>

#include "LogLines.h"
#include "Platform/Storage/Files.h"
#include "Platform/UI/Controls/TextElement.h"
#include "Platform/UI/Drawing/ImageAssets.h"
#include "Platform/UI/Drawing/SymbolRegistry.h"
#include "Platform/UI/Drawing/TextLayout.h"
#include "Platform/UI/Hosts/HeadlessHost.h"
#include "Platform/UI/UI.h"
#include "TestClock.h"
#include "Tools/UiGallery/Gallery.h"
#include "UiTestSupport.h"

namespace tavro::ui {
namespace {

// Colours compare after 8-bit rounding.
::testing::AssertionResult sameColour(Rgba got, Rgba want) {
  // Rounds to the nearest step, so 0.5 becomes 127.5 and then 128, and 0.502 becomes 128 as well:
  // the two count as the same colour. Colours that fall on neighbouring steps do not, so blended
  // edge pixels fail a comparison with the pure colour.
  auto byte = [](double v) { return int(std::lround(v * 255)); };
  if (byte(got.r) == byte(want.r) && byte(got.g) == byte(want.g) && byte(got.b) == byte(want.b) &&
      byte(got.a) == byte(want.a)) {
    return ::testing::AssertionSuccess();
  }
  // Prints the rounded bytes, the very values that were compared, so a one-step difference shows
  // in the message.
  return ::testing::AssertionFailure() << "got rgba(" << byte(got.r) << "," << byte(got.g) << "," << byte(got.b) << ","
                                       << byte(got.a) << ") want rgba(" << byte(want.r) << "," << byte(want.g) << ","
                                       << byte(want.b) << "," << byte(want.a) << ")";
}

// Gives each gallery test a virtual clock and a folder of sample assets. Both members exist before
// SetUp and outlive TearDown, so the shared ImageAssets is pointed away from the folder before
// assets_ is destroyed.
class GalleryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sample must be on disk before the lookup is pointed at it. A failure here ends SetUp and
    // skips the test body, but TearDown still runs.
    ASSERT_TRUE(gallery::writeSampleAsset(assets_.path()));
    ImageAssets::shared().setFolder(assets_.path());
  }
  // ImageAssets::shared() outlives the test, so without this reset later tests in the same process
  // would go on looking in this test's folder.
  void TearDown() override { ImageAssets::shared().setFolder({}); }

  // Held by the fixture so that it is in place before a test body creates a host, and still there
  // when that host is destroyed.
  test::ScopedVirtualClock clock_;
  TempFolder assets_{"ui-gallery"};
};

// The sheet is written to the build folder in both appearances for people to look at; probes
// check the page colour and a filled shape's colour in each.
constexpr Size SHEET{390, 2700};

TEST_F(GalleryTest, RendersInLightAndDarkWithTheRightColours) {
  HeadlessHost host(gallery::Gallery(false), SHEET, {});
  // Frames and pixels are read only after this, so that they show the resting state and not a step
  // of an animation.
  host.settleAnimations();
  Rect swatch = host.get(Query::byId(gallery::Gallery::PROBE_ID)).frame();
  // Fatal on purpose: the probes below take the swatch's centre and corner from this frame and
  // would mean nothing with another size.
  ASSERT_EQ(swatch.size(), (Size{48, 48}));
  for (Appearance a : {Appearance::light, Appearance::dark}) {
    // At scale 2 the 390 by 2700 point sheet gives 780 by 5400 pixels, while pixel() still takes
    // points, so the swatch's frame can be used as it is.
    RenderedImage image = host.render(a, 2);
    EXPECT_EQ(image.pixelWidth(), 780);
    EXPECT_EQ(image.pixelHeight(), int(SHEET.height * 2));
    std::filesystem::path png =
        std::filesystem::path(TAVRO_UI_PNG_DIR) / (a == Appearance::light ? "gallery-light.png" : "gallery-dark.png");
    EXPECT_TRUE(image.writePng(png));
    EXPECT_TRUE(sameColour(image.pixel({4, 4}), gallery::Gallery::pageColor().resolve(a)));
    EXPECT_TRUE(sameColour(image.pixel(swatch.center()), gallery::Gallery::probeColor().resolve(a)));
    // Continuous corners leave the very corner of the swatch to the panel behind it.
    EXPECT_FALSE(sameColour(image.pixel({swatch.x + 0.5, swatch.y + 0.5}), gallery::Gallery::probeColor().resolve(a)));
  }
}

TEST_F(GalleryTest, AnUnspecifiedAppearanceDrawsLikeTheLightOne) {
  HeadlessHost host(gallery::Gallery(false), SHEET, {});
  host.settleAnimations();
  RenderedImage light = host.render(Appearance::light, 1);
  RenderedImage unspecified = host.render(Appearance::unspecified, 1);
  // The byte count below comes from the light image alone, so the other must be as large. Equal
  // widths are asserted here; equal heights follow from both being rendered by one host at one
  // scale.
  ASSERT_EQ(light.pixelWidth(), unspecified.pixelWidth());
  const int bytes = cairo_image_surface_get_stride(light.surface()) * light.pixelHeight();
  EXPECT_EQ(std::memcmp(cairo_image_surface_get_data(light.surface()),
                        cairo_image_surface_get_data(unspecified.surface()), bytes),
            0);
}

// The showcase's screens, each as a phone shows it, in both appearances: the controls, a screen
// pushed over them, a sheet and an alert.
TEST_F(GalleryTest, TheShowcasesScreensRenderInLightAndDark) {
  using Show = gallery::Showcase::Show;
  struct Case {
    Show show;
    const char* name;
    const char* text;  // found only on that screen
  };
  // Each name also goes into the file name, so the sheet in dark becomes showcase-sheet-dark.png;
  // names must stay distinct or one picture overwrites another.
  for (const Case& c : std::vector<Case>{{Show::controls, "controls", "Push a screen"},
                                         {Show::pushed, "pushed", "A pushed screen"},
                                         {Show::sheet, "sheet", "Unbind glasses"},
                                         {Show::alert, "alert", "Restart the glasses?"}}) {
    // A new host for each case, so nothing presented in one carries over to the next.
    HeadlessHost host{gallery::Showcase(c.show)};
    host.settleAnimations();
    // The dump of the tree is streamed into the message, which is evaluated only when the text is
    // not found.
    EXPECT_TRUE(host.find(Query::containing(c.text))) << c.name << "\n" << host.dump();
    for (Appearance a : {Appearance::light, Appearance::dark}) {
      std::string file = std::string("showcase-") + c.name + (a == Appearance::light ? "-light.png" : "-dark.png");
      EXPECT_TRUE(host.writePng(std::filesystem::path(TAVRO_UI_PNG_DIR) / file, a, 2));
    }
  }
}

TEST_F(GalleryTest, ATemplateImageTakesTheForegroundColour) {
  // The two values differ, so a picture that kept the colour of the first appearance would fail in
  // the second.
  const Color tint = Color::dynamic(0x1E8E2C, 0x29AA36);
  HeadlessHost host(Image("gallery_mark").renderingMode(RenderingMode::asTemplate).foregroundColor(tint).id("mark"),
                    {100, 100}, {});
  Rect mark = host.get(Query::byId("mark")).frame();
  EXPECT_EQ(mark.size(), (Size{32, 32}));  // 64 pixels at density 2
  for (Appearance a : {Appearance::light, Appearance::dark}) {
    RenderedImage image = host.render(a, 2);
    // Two probes fall on the drawn shape and must take the tint; the third, one point in from the
    // corner, falls outside it and must show the window's background. Together they show that only
    // the picture's shape is coloured, not its whole rectangle.
    EXPECT_TRUE(sameColour(image.pixel(mark.center()), tint.resolve(a)));              // the dot
    EXPECT_TRUE(sameColour(image.pixel({mark.x + 4, mark.midY()}), tint.resolve(a)));  // the ring
    EXPECT_TRUE(sameColour(image.pixel({mark.x + 1, mark.y + 1}), ViewTree::windowBackground().resolve(a)));
  }
  // Resizable and fitted, the picture keeps its proportions in a wider frame.
  HeadlessHost fitted(Image("gallery_mark").resizable().scaledToFit().id("mark").frame(200, 64), {300, 100}, {});
  // The 32-point square could grow 200/32 = 6.25 times across but only 64/32 = 2 times down, and
  // the smaller factor wins: 64 by 64. The id is set before the outer frame, so the query answers
  // with the picture's size and not 200 by 64.
  EXPECT_EQ(fitted.get(Query::byId("mark")).frame().size(), (Size{64, 64}));
}

// The interface layer writes to the app's one log, which the logs screen reads back; a missing
// asset is reported there once however often it is drawn.
TEST_F(GalleryTest, AMissingAssetIsReportedOnceInTheAppLog) {
  const std::string name = "gallery_missing";
  // Each round builds a new host, so the report has to be remembered outside any one tree to come
  // only once.
  for (int i = 0; i < 3; ++i) {
    HeadlessHost host(Image(name).id("missing"), {100, 100}, {});
    EXPECT_EQ(host.get(Query::byId("missing")).frame().size(), (Size{0, 0}));
  }
  const std::string line = "W no image asset \"" + name + "\" in " + assets_.path().string();
  int seen = 0;
  // Whole lines are compared, asset name and folder included, so other messages logged under "UI"
  // do not count.
  for (const std::string& l : test::logLinesOf("UI")) seen += l == line ? 1 : 0;
  EXPECT_EQ(seen, 1);
}

// A picture lookup can answer "none", and never reaches outside the resources.
TEST_F(GalleryTest, APictureLookupAnswersNoneForWhatIsNotThere) {
  EXPECT_TRUE(Image::named("gallery_mark"));
  EXPECT_FALSE(Image::named("gallery_nowhere"));
  EXPECT_FALSE(Image::fromFile(assets_.path() / "nowhere.png"));
  EXPECT_TRUE(Image::fromFile(assets_.path() / "gallery_mark@2x.png"));
  // The first lookup climbs out through the name and the second through the folder argument; the
  // third is well formed but names no picture. All get the same empty answer.
  EXPECT_FALSE(Image::resourcePath("../../etc/passwd", ""));
  EXPECT_FALSE(Image::resourcePath("tour_pair_button", "png", "../tour"));
  EXPECT_FALSE(Image::resourcePath("no_such_picture", "png", "tour"));
}

TEST_F(GalleryTest, OpacityBlendsWithWhatIsBehind) {
  HeadlessHost host(
      ZStack({Element(Color::white()).frame(40, 40), Rectangle().fill(Color::black()).frame(40, 40).opacity(0.5)}),
      {40, 40}, {});
  // Half of black over white is 0.5 x 0 + 0.5 x 1 = 0.5. In 8 bits that is 127/255 = 0.498 or
  // 128/255 = 0.502, both within the tolerance. Alpha stays 1 because the white behind is opaque.
  Rgba p = host.render(Appearance::light, 1).pixel({20, 20});
  EXPECT_NEAR(p.r, 0.5, 0.01);
  EXPECT_NEAR(p.a, 1, 0.01);
}

TEST(UiText, EveryScriptAndSymbolFindsAFont) {
  const std::vector<std::string> samples = {"Ulvo Tavro connected", "Grüße, straße",        "你好，世界", "こんにちは",
                                            "안녕하세요",           "0123456789 % ↑ ← ↓ →", "Привет"};
  for (const auto& s : samples) {
    TextLayout l(s, TextLook{}, 1, std::nullopt, std::nullopt);
    EXPECT_EQ(l.unknownGlyphs(), 0) << s;
    // Keeps a layout that holds nothing from passing, since it would have no unknown glyphs
    // either.
    EXPECT_GT(l.size().width, 0) << s;
  }
  TextLook mono;
  mono.font = Font::system(11, FontWeight::regular, FontDesign::monospaced);
  TextLayout narrow("iiiiiiiiii", mono, 1, std::nullopt, std::nullopt);
  TextLayout wide("MMMMMMMMMM", mono, 1, std::nullopt, std::nullopt);
  EXPECT_NEAR(narrow.size().width, wide.size().width, 0.01);  // the monospaced design
  TextLook digits;
  digits.font = Font::callout().monospacedDigit();
  // The percent sign is the same in both texts, so any difference in width would come from the
  // digits.
  EXPECT_NEAR(TextLayout("111%", digits, 1, std::nullopt, std::nullopt).size().width,
              TextLayout("888%", digits, 1, std::nullopt, std::nullopt).size().width, 0.01);

  TextLook icons;
  icons.family = "Material Icons";
  for (const auto& name : SymbolRegistry::names()) {
    // Pictures must be tried first: a symbol drawn from one may have no codepoint, and the
    // dereference further down needs one. A name in the registry therefore has to have a picture
    // or a codepoint.
    if (auto picture = SymbolRegistry::picture(name)) {
      EXPECT_TRUE(ImageAssets::shared().symbol(*picture)) << name;
      continue;
    }
    TextLayout l(SymbolRegistry::glyph(*SymbolRegistry::codepoint(name)), icons, 1, std::nullopt, std::nullopt);
    EXPECT_EQ(l.unknownGlyphs(), 0) << name;
  }
  EXPECT_FALSE(SymbolRegistry::codepoint("no.such.symbol"));
}

// Every system symbol name the screens use has a glyph.
TEST(UiText, EverySymbolTheScreensNameIsThere) {
  // This list is kept by hand, so a symbol newly used by a screen is checked here only once its
  // name is added.
  const std::vector<std::string> names = {"accessibility",
                                          "arrow.clockwise",
                                          "battery.75percent",
                                          "bell",
                                          "checkmark",
                                          "checkmark.circle.fill",
                                          "checkmark.square.fill",
                                          "chevron.left",
                                          "chevron.right",
                                          "chevron.up.chevron.down",
                                          "circle.circle",
                                          "clock",
                                          "doc.on.doc",
                                          "dot.radiowaves.left.and.right",
                                          "dot.radiowaves.right",
                                          "eyeglasses",
                                          "eyeglasses.slash",
                                          "gearshape",
                                          "globe",
                                          "hammer",
                                          "hand.point.up.left",
                                          "hand.raised",
                                          "info.circle",
                                          "internaldrive",
                                          "list.bullet",
                                          "lock",
                                          "person.crop.circle",
                                          "power",
                                          "speaker.wave.2",
                                          "square",
                                          "square.and.arrow.up",
                                          "square.grid.2x2",
                                          "stethoscope",
                                          "stop.fill",
                                          "sun.max",
                                          "trash",
                                          "wifi",
                                          "xmark"};
  for (const auto& n : names) EXPECT_TRUE(SymbolRegistry::has(n)) << n;
}

// The symbols the icon font has no glyph of are the app's own pictures, drawn in a glyph's place
// and size in the text's colour: glasses, not the font's eye; a stethoscope, not its first-aid kit.
TEST(UiText, GlassesAndAStethoscopeAreTheAppsOwnPictures) {
  test::ScopedVirtualClock clock;
  const Color red = Color::hex(0xD00000);
  struct Case {
    const char* name;
    char32_t fontsOwn;  // the font's nearest glyph, which the symbol used to be
  };
  // The three symbols run through the same checks, with the name traced into any failure.
  for (const Case& c : {Case{"eyeglasses", 0xe8f4}, Case{"eyeglasses.slash", 0xe8f5}, Case{"stethoscope", 0xf109}}) {
    SCOPED_TRACE(c.name);
    const auto asset = SymbolRegistry::picture(c.name);
    // Fatal because the asset is dereferenced below to build the last cell.
    ASSERT_TRUE(asset);
    EXPECT_FALSE(SymbolRegistry::codepoint(c.name));
    // The symbol, a glyph symbol beside it, the font's own glyph and the picture itself, each on
    // its own 40-point cell.
    const auto cell = [](Element e) { return e.frame(40, 40); };
    const Element fontsOwn(std::make_shared<TextElement>(SymbolRegistry::glyph(c.fontsOwn), true));
    // The cells start at x = 0, 40, 80 and 120, the offsets the comparisons below rely on. Font,
    // colour and background are set on the stack, so the cells share them and differ only in what
    // is drawn.
    HeadlessHost host(HStack(0, {cell(Image::system(c.name)), cell(Image::system("gearshape")), cell(fontsOwn),
                                 cell(Image(*asset)
                                          .renderingMode(RenderingMode::asTemplate)
                                          .resizable()
                                          .frame(FixedFrame{.width = 24, .height = 24}))})
                          .font(Font::title3())
                          .foregroundColor(red)
                          .background(Color::white()),
                      {160, 40}, {});
    const NodeRef symbol = host.get(Query::bySymbol(c.name));
    const Rect glyph = host.get(Query::bySymbol("gearshape")).frame();
    EXPECT_NEAR(symbol.frame().width, glyph.width, 0.5);
    EXPECT_NEAR(symbol.frame().height, glyph.height, 0.5);
    EXPECT_NEAR(symbol.frame().width, 24, 0.5);  // title3's 20 points, as symbols are drawn larger

    constexpr double SCALE = 4;
    const RenderedImage image = host.render(Appearance::light, SCALE);
    // How many pixels of two cells differ by more than a quarter in some channel.
    const auto differing = [&](double a, double b) {
      int n = 0;
      // Steps of 1/4 point at scale 4 visit each pixel of a cell once, 160 by 160 of them. A
      // quarter is exact in binary, so the coordinates do not drift.
      for (double y = 0; y < 40; y += 1 / SCALE) {
        for (double x = 0; x < 40; x += 1 / SCALE) {
          const Rgba p = image.pixel({a + x, y}), q = image.pixel({b + x, y});
          if (std::max({std::abs(p.r - q.r), std::abs(p.g - q.g), std::abs(p.b - q.b)}) > 0.25) ++n;
        }
      }
      return n;
    };
    // 40 x 40 x 4 x 4 = 25600 pixels. The symbol may differ from its picture in fewer than 128 of
    // them, which leaves room for edge smoothing, and must differ from the font's glyph in more
    // than 853.
    const int cellPixels = int(40 * 40 * SCALE * SCALE);
    EXPECT_LT(differing(0, 120), cellPixels / 200) << "the symbol is the picture";
    EXPECT_GT(differing(0, 80), cellPixels / 30) << "the symbol is not the font's own glyph";
    // Drawn in the text's colour.
    bool tinted = false;
    // Searches the middle 24 points, where a symbol of that size sits in a 40-point cell: (40 -
    // 24) / 2 = 8. The match is exact to the byte, so a pixel blended with the white at an edge
    // does not count; one fully covered pixel is enough.
    for (double x = 8; x < 32 && !tinted; x += 1 / SCALE) {
      for (double y = 8; y < 32 && !tinted; y += 1 / SCALE)
        tinted = sameColour(image.pixel({x, y}), Rgba::hex(0xD00000));
    }
    EXPECT_TRUE(tinted);
  }
  // They are the platform's: assets looked up elsewhere (the gallery's, a test's) leave them be.
  TempFolder elsewhere("no-assets");
  // There is no fixture here to restore the folder, so the test does it itself, and only after
  // rendering, so that both layout and drawing happen with the other folder set.
  ImageAssets::shared().setFolder(elsewhere.path());
  HeadlessHost host(Image::system("eyeglasses").font(Font::title3()).foregroundColor(Color::black()).padding(8),
                    {40, 40}, {});
  const RenderedImage image = host.render(Appearance::light, 2);
  ImageAssets::shared().setFolder({});
  int inked = 0;
  for (double y = 0; y < 40; y += 0.5) {
    for (double x = 0; x < 40; x += 0.5) inked += image.pixel({x, y}).a > 0.5 ? 1 : 0;
  }
  EXPECT_GT(inked, 50);
}

TEST(UiText, TrackingAndLineSpacingTakeRoom) {
  TextLook plain;
  TextLook tracked;
  tracked.tracking = 1.2;
  TextLayout a("SECTION", plain, 1, std::nullopt, std::nullopt);
  TextLayout b("SECTION", tracked, 1, std::nullopt, std::nullopt);
  // Seven letters have six gaps, so the text grows by 7.2 points. Tracking added after the last
  // letter too would give 8.4 and fail.
  EXPECT_NEAR(b.size().width - a.size().width, 6 * 1.2, 0.01);  // between the seven letters
  TextLook spaced;
  spaced.lineSpacing = 3;
  TextLayout one("one\ntwo\nthree", plain, 1, std::nullopt, std::nullopt);
  TextLayout two("one\ntwo\nthree", spaced, 1, std::nullopt, std::nullopt);
  // Three lines have two gaps, so the height grows by 6 points; spacing is not added above the
  // first line or below the last.
  EXPECT_NEAR(two.size().height - one.size().height, 2 * 3, 0.05);
}

}  // namespace
}  // namespace tavro::ui
