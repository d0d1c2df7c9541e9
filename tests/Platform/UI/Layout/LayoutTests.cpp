/*
 * Lays out small view trees in a HeadlessHost and compares the frames of views, mostly looked up
 * by id, with sums worked out by hand. Unless a test passes its own size, the window is 390 by 844
 * and the safe area leaves 763 points of height. Tests that pin their content to the top leading
 * corner can count x from 0 and y from TOP. Sizes that depend on a font are compared with other
 * text in the same tree or with loose bounds, so the tests need no font metrics. Each test makes
 * its virtual clock before its first host.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/UI/Hosts/HeadlessHost.h"
#include "Platform/UI/Layout/Layout.h"
#include "Platform/UI/UI.h"
#include "TestClock.h"
#include "UiTestSupport.h"

namespace tavro::ui {
namespace {

// The phone's safe area in the default host: 47 points above, 34 below.
constexpr double TOP = 47;

// Puts `e` at the top leading corner of the safe area.
Element topLeading(Element e) {
  // The infinite maximums make the frame take all the room offered, while `e` keeps its own size
  // and goes to the corner. Without the frame, content smaller than the screen would sit in the
  // middle of it.
  return e.frame(FlexFrame{.maxWidth = infinity, .maxHeight = infinity, .alignment = Alignment::topLeading});
}

Rect frameOf(HeadlessHost& host, const std::string& id) {
  // The frame is in window coordinates, so content at the top of the safe area has y = 47.
  return host.get(Query::byId(id)).frame();
}

TEST(UiLayout, ATrailingChevronEndsAStretchedRowAtItsPadding) {
  test::ScopedVirtualClock clock;
  HeadlessHost host(topLeading(
      HStack(VerticalAlignment::center, 12,
             {
                 Text("Settings").id("title"),
                 Spacer().id("gap"),
                 Image::system("chevron.right").font(Font::footnote().weight(FontWeight::semibold)).id("chevron"),
             })
          .padding(16)
          .frame(FlexFrame{.maxWidth = infinity})));
  Rect title = frameOf(host, "title");
  Rect gap = frameOf(host, "gap");
  Rect chevron = frameOf(host, "chevron");
  EXPECT_DOUBLE_EQ(title.x, 16);
  // The row is stretched to 390 points and padded by 16 on both sides, so the chevron ends at 374.
  EXPECT_DOUBLE_EQ(chevron.maxX(), 390 - 16);
  // The stack's spacing of 12 applies on both sides of the spacer, which has to fill exactly what
  // is left between the two.
  EXPECT_DOUBLE_EQ(gap.x, title.maxX() + 12);
  EXPECT_NEAR(gap.maxX(), chevron.x - 12, 1e-9);
  EXPECT_NEAR(chevron.midY(), title.midY(), 1e-9);
  // A symbol measured as empty could still pass the position checks above.
  EXPECT_GT(chevron.width, 0);
}

TEST(UiLayout, AFixedFrameIsExactlyItsSizeWithTheContentCentred) {
  test::ScopedVirtualClock clock;
  HeadlessHost host(topLeading(HStack({
                                          Image::system("gearshape")
                                              .font(Font::title3())
                                              .id("symbol")
                                              .frame(44, 44)
                                              .background(Color::white(), RoundedRectangle(12))
                                              .id("button"),
                                          Spacer(),
                                      })
                                   .padding(Edges::horizontal, 16)
                                   .padding(Edges::top, 8)));
  Rect button = frameOf(host, "button");
  // 16 from the horizontal padding, and 47 + 8 = 55 from the safe area and the top padding.
  EXPECT_EQ(button, (Rect{16, TOP + 8, 44, 44}));
  Rect symbol = frameOf(host, "symbol");
  // The symbol must stay smaller than its frame, or the centre checks below would also hold for
  // one stretched to fill it.
  EXPECT_LT(symbol.width, 44);
  EXPECT_NEAR(symbol.midX(), button.midX(), 1e-9);
  EXPECT_NEAR(symbol.midY(), button.midY(), 1e-9);
  // The id is put on after the background, so the shape is found inside the node called "button"
  // and must have that node's exact frame.
  auto background = host.get(Query::byId("button")).find(Query::byRole(Role::shape));
  ASSERT_TRUE(background);
  EXPECT_EQ(background->frame(), button);
}

TEST(UiLayout, WrappedTextIsCentredInItsFrame) {
  test::ScopedVirtualClock clock;
  const std::string words = "Paired glasses connect on their own when they are near and switched on";
  HeadlessHost host(topLeading(VStack(HorizontalAlignment::leading, 0,
                                      {
                                          Text(words)
                                              .multilineTextAlignment(TextAlignment::center)
                                              .id("centred")
                                              .frame(FixedFrame{.width = 200})
                                              .id("box"),
                                          Text("one line").id("single"),
                                      })));
  Rect box = frameOf(host, "box");
  Rect text = frameOf(host, "centred");
  // A line of the same default font, measured in the same host, serves as the unit for counting
  // lines.
  double line = frameOf(host, "single").height;
  EXPECT_EQ(box.width, 200);
  EXPECT_LE(text.width, 200);
  // The text is as wide as its longest wrapped line, not as the box: between 150 and 200 here, and
  // centred on the box's middle.
  EXPECT_GT(text.width, 150);
  EXPECT_NEAR(text.midX(), box.midX(), 1e-9);
  // The 1 point allows for rounding: if a line were 20 high, 59 would be enough.
  EXPECT_GE(text.height, 3 * line - 1);  // three or more lines of the same font
}

TEST(UiLayout, FirstBaselinesOfTwoFontsLineUp) {
  test::ScopedVirtualClock clock;
  HeadlessHost host(topLeading(VStack({
      HStack(VerticalAlignment::firstTextBaseline, 12,
             {Text("Battery").font(Font::system(14)).id("key"), Spacer(8),
              Text("87 %").font(Font::system(26, FontWeight::medium)).id("value")}),
      // A column's baseline is its first text's.
      HStack(VerticalAlignment::firstTextBaseline, 12,
             {VStack(HorizontalAlignment::leading, 2,
                     {Text("Name").font(Font::caption()).id("name"), Text("second line")}),
              Text("Ulvo One").font(Font::title()).id("title")}),
  })));
  auto key = host.get(Query::byId("key"));
  auto value = host.get(Query::byId("value"));
  // baseline() can be empty and is dereferenced below, so the test stops here if either is
  // missing.
  ASSERT_TRUE(key.baseline() && value.baseline());
  EXPECT_NEAR(*key.baseline(), *value.baseline(), 1e-9);
  // On a shared baseline the 14-point text reaches less far up than the 26-point one, so its top
  // has the larger y. Texts merely aligned at the top would fail this.
  EXPECT_GT(key.frame().y, value.frame().y);  // the smaller font starts lower
  auto name = host.get(Query::byId("name"));
  auto title = host.get(Query::byId("title"));
  // The column holds two texts; lining up with the title by its second line would put the name too
  // high.
  EXPECT_NEAR(*name.baseline(), *title.baseline(), 1e-9);
}

TEST(UiLayout, PaddingAddsSpaceOnTheEdgesNamed) {
  struct Case {
    Edges edges;
    Point origin;  // of the 50 × 50 content inside the padded view
    Size outer;
  };
  // Only top and leading padding move the content, but each named edge adds 10 to the outer size.
  // Top with trailing thus gives the origin (0, 10) and a size of 60 by 60.
  const std::vector<Case> cases = {
      {Edges::top, {0, 10}, {50, 60}},        {Edges::leading, {10, 0}, {60, 50}},
      {Edges::bottom, {0, 0}, {50, 60}},      {Edges::trailing, {0, 0}, {60, 50}},
      {Edges::horizontal, {10, 0}, {70, 50}}, {Edges::vertical, {0, 10}, {50, 70}},
      {Edges::all, {10, 10}, {70, 70}},       {Edges::top | Edges::trailing, {0, 10}, {60, 60}},
  };
  test::ScopedVirtualClock clock;
  for (const auto& c : cases) {
    HeadlessHost host(topLeading(Element(Color::black()).frame(50, 50).id("content").padding(c.edges, 10).id("outer")));
    // The edges are printed as a number on failure, to tell which case it was.
    EXPECT_EQ(frameOf(host, "content"), (Rect{c.origin.x, TOP + c.origin.y, 50, 50})) << unsigned(c.edges);
    EXPECT_EQ(frameOf(host, "outer").size(), c.outer) << unsigned(c.edges);
  }
  // Paddings stack up in the order written.
  HeadlessHost host(topLeading(Element(Color::black())
                                   .frame(50, 50)
                                   .id("content")
                                   .padding(Edges::top, 22)
                                   .padding(Edges::bottom, 8)
                                   .padding(Edges::leading, 6)
                                   .id("outer")));
  EXPECT_EQ(frameOf(host, "content"), (Rect{6, TOP + 22, 50, 50}));
  // 50 + 6 is 56 wide, and 50 + 22 + 8 is 80 high: each padding wraps the result of the one
  // before.
  EXPECT_EQ(frameOf(host, "outer").size(), (Size{56, 80}));
}

TEST(UiLayout, ASpacerKeepsItsMinimumLength) {
  test::ScopedVirtualClock clock;
  // Too little room: the spacer still takes 30 points.
  HeadlessHost tight(topLeading(HStack({Element(Color::black()).frame(80, 10).id("a"), Spacer(30).id("gap"),
                                        Element(Color::black()).frame(80, 10).id("b")})
                                    .frame(FixedFrame{.width = 150})));
  // The two boxes and the spacer need 80 + 30 + 80 = 190 points before any spacing, but the row
  // has 150. It has to overflow rather than squeeze the spacer.
  EXPECT_DOUBLE_EQ(frameOf(tight, "gap").width, 30);
  // The spacing is kept too, even in a row that overflows.
  EXPECT_NEAR(frameOf(tight, "b").x, frameOf(tight, "gap").maxX() + DEFAULT_SPACING, 1e-9);
  // Room to spare: the spacer takes it, pushing the last text to the end.
  HeadlessHost roomy(
      topLeading(HStack({Text("L").id("a"), Spacer(30).id("gap"), Text("R").id("b")}).frame(FixedFrame{.width = 300})));
  // The row starts at x = 0 and is 300 wide, so its last text ends at 300.
  EXPECT_NEAR(frameOf(roomy, "b").maxX(), 300, 1e-9);
  EXPECT_GT(frameOf(roomy, "gap").width, 200);
  // In a scroll view a column is as tall as its content: the spacer is its minimum and no more.
  HeadlessHost scroll(ScrollView(VStack(0, {Text("top").id("a"), Spacer(40).id("gap"), Text("end").id("b")})));
  EXPECT_DOUBLE_EQ(frameOf(scroll, "gap").height, 40);
  // A spacer grows only along its stack's axis, so in a column it has no width.
  EXPECT_DOUBLE_EQ(frameOf(scroll, "gap").width, 0);
  // The column's own spacing is 0, which leaves the spacer's 40 points as the whole distance.
  EXPECT_DOUBLE_EQ(frameOf(scroll, "b").y, frameOf(scroll, "a").maxY() + 40);
}

TEST(UiLayout, ContentKeepsToTheSafeAreaUnlessItIgnoresIt) {
  struct Case {
    const char* name;
    Element content;
    Rect expected;
  };
  auto fill = [] { return Element(Color::black()).frame(FlexFrame{.maxWidth = infinity, .maxHeight = infinity}); };
  // The heights follow from the insets: 844 - 47 - 34 = 763 inside both, and 844 - 34 = 810 when
  // only the top is ignored. The 100-point square reaches no edge of the safe area, so ignoring it
  // changes nothing: it stays centred at x = (390 - 100) / 2 = 145 and y = 47 + 331.5 = 378.5.
  const std::vector<Case> cases = {
      {"kept", fill().id("v"), {0, 47, 390, 763}},
      {"ignored", fill().ignoresSafeArea().id("v"), {0, 0, 390, 844}},
      {"top only", fill().ignoresSafeArea(Edges::top).id("v"), {0, 0, 390, 810}},
      {"not touching",
       Element(Color::black()).frame(100, 100).ignoresSafeArea().id("v"),
       {145, 47 + (763 - 100) / 2.0, 100, 100}},
  };
  test::ScopedVirtualClock clock;
  for (const auto& c : cases) {
    HeadlessHost host(c.content);
    EXPECT_EQ(frameOf(host, "v"), c.expected) << c.name;
  }
  // A scroll view keeps the safe area while its colour background runs under it.
  HeadlessHost screen(ScrollView(VStack({Text("first").id("first")})).id("scroll").background(Color::black()));
  EXPECT_EQ(frameOf(screen, "scroll"), (Rect{0, 47, 390, 763}));
  // The colour reaches the window's edges although the scroll view it belongs to does not, so the
  // background is laid out apart from its owner's frame.
  EXPECT_EQ(screen.get(Query::byRole(Role::color)).frame(), (Rect{0, 0, 390, 844}));
  EXPECT_DOUBLE_EQ(frameOf(screen, "first").y, 47);
}

// The root view's two panes: Home at max(320, width / 2), a 1-point divider the whole height of
// the window, the touchpad taking the rest.
Element twoPanes() {
  // Home gets a fixed width worked out from the size the reader is given. The touchpad has no
  // width of its own, so it takes what Home and the divider leave: at 1024 that is 1024 - 512 - 1
  // = 511. The stack's spacing must be 0 for this sum to hold.
  return GeometryReader([](const GeometryProxy& g) {
    return HStack(VerticalAlignment::center, 0,
                  {
                      Element(Color::white()).frame(FixedFrame{.width = std::max(320.0, g.size.width / 2)}).id("home"),
                      Rectangle().fill(Color::black()).frame(FixedFrame{.width = 1}).ignoresSafeArea().id("divider"),
                      Element(Color::white()).id("touchpad"),
                  });
  });
}

TEST(UiLayout, TwoPanesSplitAWideWindow) {
  struct Case {
    double width;
    double home;
    double touchpad;
  };
  test::ScopedVirtualClock clock;
  // At 640 half the width is exactly the minimum of 320, the point where the two rules for Home
  // meet.
  for (const Case c : {Case{1024, 512, 511}, Case{640, 320, 319}, Case{800, 400, 399}}) {
    HeadlessHost host(twoPanes(), {c.width, 768}, {24, 0, 20, 0});
    EXPECT_DOUBLE_EQ(frameOf(host, "home").width, c.home) << c.width;
    EXPECT_DOUBLE_EQ(frameOf(host, "touchpad").width, c.touchpad) << c.width;
    // The divider ignores the safe area and so spans all 768 points from y = 0, while Home loses
    // the insets of 24 and 20, 44 in all.
    EXPECT_EQ(frameOf(host, "divider"), (Rect{c.home, 0, 1, 768})) << c.width;
    EXPECT_EQ(frameOf(host, "home").height, 768 - 44) << c.width;
  }
}

TEST(UiLayout, StacksAlignTheirChildren) {
  struct Case {
    HorizontalAlignment alignment;
    double x;
  };
  test::ScopedVirtualClock clock;
  // The column is as wide as its widest child, 100, so the 50-point one has 50 to spare: none of
  // it in front when leading, half when centred, all of it when trailing.
  for (const Case c : {Case{HorizontalAlignment::leading, 0}, Case{HorizontalAlignment::center, 25},
                       Case{HorizontalAlignment::trailing, 50}}) {
    HeadlessHost host(topLeading(VStack(
        c.alignment, 4, {Element(Color::black()).frame(100, 10), Element(Color::black()).frame(50, 10).id("narrow")})));
    // Below the first child: 10 points of height and 4 of spacing make 14.
    EXPECT_EQ(frameOf(host, "narrow"), (Rect{c.x, TOP + 14, 50, 10}));
  }
  HeadlessHost overlay(
      topLeading(ZStack(Alignment::bottomTrailing,
                        {Element(Color::black()).frame(100, 80), Element(Color::black()).frame(20, 10).id("badge")})));
  // The stack is 100 by 80, so a 20 by 10 badge in its far corner starts at (100 - 20, 80 - 10).
  EXPECT_EQ(frameOf(overlay, "badge"), (Rect{80, TOP + 70, 20, 10}));
  // Offsets move a view without moving its neighbours.
  HeadlessHost moved(topLeading(HStack(0, {Element(Color::black()).frame(10, 10).id("moved").offset(5, 14),
                                           Element(Color::black()).frame(10, 10).id("next")})));
  EXPECT_EQ(frameOf(moved, "moved"), (Rect{5, TOP + 14, 10, 10}));
  // The neighbour still starts at 10, right after the place the first view had before its offset.
  EXPECT_EQ(frameOf(moved, "next"), (Rect{10, TOP, 10, 10}));
}

TEST(UiLayout, TextShrinksOrIsCutToItsLineLimit) {
  test::ScopedVirtualClock clock;
  const std::string words = "A long caption that needs far more than one line at this width";
  // Lays `e` out 160 points wide above a one-line text in the default font, and returns the frame
  // of "t" with the height of that line. The host is gone when the lambda returns, so only plain
  // values leave it.
  auto at = [&](Element e) {
    HeadlessHost host(topLeading(
        VStack(HorizontalAlignment::leading, 0, {std::move(e).frame(FixedFrame{.width = 160}), Text("x").id("line")})));
    return std::pair{frameOf(host, "t"), frameOf(host, "line").height};
  };
  auto [wrapped, line] = at(Text(words).id("t"));
  EXPECT_GE(wrapped.height, 3 * line - 1);
  // Cut to one line, the text must be as high as the reference line and still fit the width.
  auto [cut, line1] = at(Text(words).lineLimit(1).id("t"));
  EXPECT_NEAR(cut.height, line1, 0.5);
  EXPECT_LE(cut.width, 160);
  auto [twoLines, line2] = at(Text(words).lineLimit(2).id("t"));
  EXPECT_NEAR(twoLines.height, 2 * line2, 1);
  // Allowed to shrink, the text keeps to one line in a smaller font.
  auto [shrunk, line3] =
      at(Text("Restart the glasses now").font(Font::system(26)).lineLimit(1).minimumScaleFactor(0.5).id("t"));
  // The same 26-point font with room enough gives the height of an unshrunk line. The reference
  // lines of these two calls are in the default font and no measure for it, so they go unused.
  auto [big, line4] = at(Text("Restart").font(Font::system(26)).id("t"));
  (void)line3;
  (void)line4;
  EXPECT_LE(shrunk.width, 160);
  EXPECT_LT(shrunk.height, big.height - 2);
  // The scale may not fall below 0.5, so the line must stay more than half as high as the
  // full-size one.
  EXPECT_GT(shrunk.height, big.height * 0.5);
}

TEST(UiLayout, AGroupedListSetsRowsOnPanelsUnderCapitalisedHeaders) {
  test::ScopedVirtualClock clock;
  std::vector<std::string> names = {"Ulvo One", "Ulvo Two"};
  HeadlessHost host(List({
      Section("Straße der Brille",
              {ForEach(
                  names, [](const std::string& n) { return n; }, [](const std::string& n) { return Text(n).id(n); })}),
      Section({Text("Unbind").id("unbind")}),
  }));
  // Capitalising is more than a swap letter by letter: "ß" becomes "SS", so "Straße" grows by a
  // letter to "STRASSE".
  auto header = host.find(Query::byText("STRASSE DER BRILLE"));
  ASSERT_TRUE(header);
  Rect one = frameOf(host, "Ulvo One");
  Rect two = frameOf(host, "Ulvo Two");
  Rect unbind = frameOf(host, "unbind");
  EXPECT_DOUBLE_EQ(one.x, 32);  // 16 to the panel, 16 into it
  // Middles are compared so that the distance is the height of a row, whatever the height of the
  // text in it.
  EXPECT_DOUBLE_EQ(two.midY() - one.midY(), 44);
  EXPECT_GT(one.y, header->frame().maxY());
  // The next section's text must start more than 24 points below the last row's text, which sets
  // the panels apart.
  EXPECT_GT(unbind.y, two.maxY() + 24);
  EXPECT_EQ(host.get(Query::byRole(Role::color)).frame(), (Rect{0, 0, 390, 844}));  // the backdrop
}

// A row asks its children how wide they grow when offered unbounded width; a section must then
// measure its rows at their ideal width, or it looks rigid and is squeezed until its text wraps.
TEST(UiLayout, ASectionInARowKeepsItsRowsOnOneLine) {
  test::ScopedVirtualClock clock;
  HeadlessHost host(topLeading(HStack(0, {
                                             Section({Text("Unbind the glasses").id("row")}),
                                             Text("Unbind the glasses").id("alone"),
                                         })));
  Rect row = frameOf(host, "row");
  Rect alone = frameOf(host, "alone");
  // The same text beside the section shows the size of one unwrapped line. A squeezed section
  // would wrap its row and make it higher and narrower than that; the tree is dumped on failure.
  EXPECT_DOUBLE_EQ(row.height, alone.height) << host.dump();
  EXPECT_DOUBLE_EQ(row.width, alone.width) << host.dump();
  // The row keeps the inset of 32 it has in a list, although here the section stands directly in a
  // stack.
  EXPECT_DOUBLE_EQ(row.x, 32);
}

}  // namespace
}  // namespace tavro::ui
