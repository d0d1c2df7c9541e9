/*
 * Checks the kit's header, staggered rise, toast, button label, key-value row, monospaced panel
 * and hint by drawing them in a headless host and reading back node frames, fonts, colours and
 * rendered pixels. Two small views supply the state a component needs from outside: one owns a
 * navigation path and a busy flag, the other the optional toast text. Taps change that state, and
 * the next query or render sees the result. A virtual clock is declared before the host in the
 * tests that draw, so time moves only through `advance` and delays can be checked to the
 * millisecond.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "Platform/UI/Hosts/HeadlessHost.h"
#include "Platform/UI/UI.h"
#include "ShellTestSupport.h"
#include "TestClock.h"
#include "UI/Shell/Kit/ScreenKit.h"

namespace tavro {
namespace {

using namespace ui;
using std::chrono::milliseconds;
using Log = std::vector<std::string>;

// A stack whose pushed screen draws the kit's header, with or without a back action of its own.
struct HeaderStack : View<HeaderStack> {
  // Not owned: the test's log has to outlive the host, because the back action writes through this
  // pointer.
  Log* log = nullptr;
  bool ownBack = false;
  State<std::vector<int>> path;
  State<bool> busy{false};
  HeaderStack(Log& l, bool own) : log(&l), ownBack(own) {}
  Element body() const {
    // The link pushes the value 1 onto `path`, and the root prints the path's size, so "depth 0"
    // proves that the path itself was emptied.
    Element root = VStack({NavigationLink(1, Text("open")), Text("depth " + std::to_string(path->size())).id("depth")})
                       .navigationDestination<int>([this](const int&) -> Element {
                         // Stays an empty function unless `ownBack` is set; the header takes an
                         // empty one as the request to dismiss the screen.
                         std::function<void()> back;
                         if (ownBack) back = [this] { log->push_back("own back"); };
                         return VStack({TavroHeader("Find my glasses", *busy, back),
                                        Text("busy").onTapGesture([this] { busy = !*busy; }), Spacer()})
                             .navigationBarHidden(true);
                       });
    return NavigationStack(path.binding(), root);
  }
};

TEST(TavroHeader, BackCallsItsOwnActionOrElseDismisses) {
  for (bool own : {false, true}) {
    SCOPED_TRACE(own ? "own back" : "dismiss");
    test::ScopedVirtualClock clock;
    Log log;
    HeadlessHost host{HeaderStack(log, own)};
    host.settleAnimations();
    host.tap(Query::byText("open"));
    ASSERT_TRUE(host.find(Query::byText("Find my glasses")));
    host.tap(Query::bySymbol("chevron.left"));
    // An own action replaces the dismissal rather than adding to it, so the header must still be
    // there after the tap.
    if (own) {
      EXPECT_EQ(log, (Log{"own back"}));
      EXPECT_TRUE(host.find(Query::byText("Find my glasses")));
    } else {
      EXPECT_TRUE(log.empty());
      EXPECT_FALSE(host.find(Query::byText("Find my glasses")));
      EXPECT_EQ(host.get(Query::byId("depth")).text(), "depth 0");
    }
  }
}

TEST(TavroHeader, TheSpinnerComesOnlyWhileBusyAndTheTitleKeepsTheRoom) {
  test::ScopedVirtualClock clock;
  Log log;
  HeadlessHost host{HeaderStack(log, false)};
  host.settleAnimations();
  host.tap(Query::byText("open"));
  EXPECT_FALSE(host.find(Query::byRole(Role::progress)));
  NodeRef title = host.get(Query::byText("Find my glasses"));
  EXPECT_EQ(title.font(), Font::system(26));
  EXPECT_EQ(title.lineLimit(), 2);
  // 40 pt back button and 12 pt between it and the title.
  EXPECT_EQ(title.frame().x, 52);
  host.tap(Query::byText("busy"));
  EXPECT_TRUE(host.find(Query::byRole(Role::progress)));
  host.tap(Query::byText("busy"));
  EXPECT_FALSE(host.find(Query::byRole(Role::progress)));
}

TEST(TavroRise, TheDelayGrowsWithTheIndexUpTo12Steps) {
  struct Case {
    int index;
    double delay;
  };
  // Each step adds 0.04 s: index 5 gives 0.2 and index 12 gives 0.48, where 13 and 20 stay as
  // well.
  for (const Case& c : {Case{0, 0}, Case{1, 0.04}, Case{5, 0.2}, Case{12, 0.48}, Case{13, 0.48}, Case{20, 0.48}}) {
    EXPECT_NEAR(TavroRise::delay(c.index), c.delay, 1e-12) << c.index;
  }
}

TEST(TavroRise, ABlockStaysHiddenUntilItsDelayThenRisesIntoPlace) {
  test::ScopedVirtualClock clock;
  // A black 40 pt block on white, 20 pt from the top.
  HeadlessHost host(VStack({tavroRise(Rectangle().fill(Color::black()).frame(40, 40), 20), Spacer()})
                        .padding(20)
                        .background(Color::white()),
                    {80, 120}, {});
  // Renders afresh on each call, so it sees the block at the clock's current time. The coordinates
  // are points, not the doubled pixels, and x 40 is the middle of the 80 pt window.
  auto at = [&host](double y) { return host.render(Appearance::light, 2).pixel({40, y}); };
  // Before its 0.48 s the block is invisible; it lies 14 pt lower until it has risen.
  host.advance(milliseconds(470));
  // Index 20 is capped at 12 steps, so the delay is 0.48 s and 470 ms falls 10 ms short of it.
  // Uncapped it would be 0.8 s.
  EXPECT_TRUE(test::near(at(40), Rgba::hex(0xFFFFFF)));
  host.advance(milliseconds(1500));
  // At rest the block covers y 20 to 60. Still 14 pt low it would cover 34 to 74, leaving 21 white
  // and turning 63 black, so these three samples pin its final place.
  EXPECT_TRUE(test::near(at(21), Rgba::hex(0x000000)));
  EXPECT_TRUE(test::near(at(59), Rgba::hex(0x000000)));
  EXPECT_TRUE(test::near(at(63), Rgba::hex(0xFFFFFF)));
}

struct ToastOwner : View<ToastOwner> {
  // No value means no toast, while an empty string is still a toast; the three lines of text below
  // set each case.
  State<std::optional<std::string>> toast;
  Element body() const {
    return tavroToast(VStack({Text("set").onTapGesture([this] { toast = std::string("Copied"); }),
                              Text("empty").onTapGesture([this] { toast = std::string(); }),
                              Text("clear").onTapGesture([this] { toast = std::nullopt; }), Spacer()})
                          .fullSize(),
                      toast.binding());
  }
};

TEST(TavroToast, ShowsTheBoundTextAtTheBottomUntilItsOwnerClearsIt) {
  test::ScopedVirtualClock clock;
  HeadlessHost host(ToastOwner(), {390, 844}, {});
  host.settleAnimations();
  // Counted before any toast is up, so that later counts differ by the capsule alone.
  const std::size_t shapes = host.findAll(Query::byRole(Role::shape)).size();
  host.tap(Query::byText("set"));
  NodeRef toast = host.get(Query::byText("Copied"));
  EXPECT_EQ(toast.font(), Font::callout());
  // 12 pt inside the capsule and 24 pt above the bottom edge.
  EXPECT_NEAR(toast.frame().maxY(), 844 - 24 - 12, 0.01);
  // No timer of its own.
  host.advance(std::chrono::seconds(10));
  EXPECT_TRUE(host.find(Query::byText("Copied")));
  // An empty text still shows its capsule; none shows nothing.
  host.tap(Query::byText("empty"));
  // An empty text leaves nothing to search for, so the capsule is found by the number of shapes.
  // One more than before also shows that it replaced the first toast instead of joining it.
  EXPECT_EQ(host.findAll(Query::byRole(Role::shape)).size(), shapes + 1);
  host.tap(Query::byText("clear"));
  EXPECT_EQ(host.findAll(Query::byRole(Role::shape)).size(), shapes);
}

// The toast slides up into place and back down, drawn all the way: 100 ms into either, its
// text's ink shows in part, and lower than where it stands.
TEST(TavroToast, SlidesInAndOutDrawnAllTheWay) {
  test::ScopedVirtualClock clock;
  HeadlessHost host(ToastOwner(), {390, 844}, {});
  const Rect band{0, 844 - 120, 390, 120};
  // The darkest pixel of the band: how dark (0 white, 1 black) and on which row.
  auto ink = [&](const RenderedImage& image) {
    // The comparison is strict, so among equally dark pixels the topmost row wins. The half-point
    // offsets sample pixel centres at scale 1.
    std::pair<double, double> most{0, 0};
    for (double y = band.y + 0.5; y < band.maxY(); y += 1) {
      for (double x = band.x + 0.5; x < band.maxX(); x += 1) {
        const Rgba c = image.pixel({x, y});
        const double dark = 1 - (0.3 * c.r + 0.59 * c.g + 0.11 * c.b);
        if (dark > most.first) most = {dark, y};
      }
    }
    return most;
  };
  // The two reference pictures are taken with animations settled at once; they are switched back
  // on before the slides are measured.
  host.settleAnimations();
  host.update();
  const auto none = ink(host.render(Appearance::light, 1));
  host.tap(Query::byText("set"));
  const auto full = ink(host.render(Appearance::light, 1));
  // Guards the division below: without clear contrast between the empty and the full picture, the
  // fraction would mean nothing.
  ASSERT_GT(full.first - none.first, 0.5);
  host.tap(Query::byText("clear"));
  host.settleAnimations(false);
  // The toast is down when the loop starts, so "set" has to come before "clear". The full second
  // at the end of each pass lets one slide finish before the next begins.
  for (const char* way : {"set", "clear"}) {
    SCOPED_TRACE(way);
    host.tap(Query::byText(way));
    host.advance(milliseconds(100));
    const auto now = ink(host.render(Appearance::light, 1));
    // 0 is the empty band and 1 the toast at rest: with 0 for none, 0.8 for full and 0.4 now, the
    // part is 0.5.
    const double part = (now.first - none.first) / (full.first - none.first);
    EXPECT_GT(part, 0.1);
    EXPECT_LT(part, 0.9);
    EXPECT_GT(now.second, full.second) << "on its way it stands lower";
    host.advance(std::chrono::seconds(1));
  }
}

TEST(TavroButtonLabel, PrimaryIsFilledAndDisabledIsDimmedButStillTakesTaps) {
  test::ScopedVirtualClock clock;
  Log log;
  HeadlessHost host(VStack({Button([&log] { log.push_back("primary"); }, TavroButtonLabel("Next", true)),
                            Button([&log] { log.push_back("off"); }, TavroButtonLabel("Skip", false, false))})
                        .padding(20)
                        .background(Color::white()),
                    {300, 200}, {});
  host.settleAnimations();
  RenderedImage image = host.render(Appearance::light, 2);
  NodeRef next = host.get(Query::byText("Next"));
  NodeRef skip = host.get(Query::byText("Skip"));
  EXPECT_EQ(next.foreground(), Theme::onAccent());
  EXPECT_EQ(skip.foreground(), Theme::ink());
  // x 30 is 10 pt inside the padding, which samples the label's face rather than its text.
  Rgba filled = image.pixel({30, next.frame().midY()});
  EXPECT_TRUE(test::near(filled, Theme::accent().resolve(Appearance::light))) << test::describe(filled);
  // The secondary face: a card fill under a 0.4 veil on white stays white.
  Rgba faded = image.pixel({30, skip.frame().midY()});
  EXPECT_TRUE(test::near(faded, Rgba::hex(0xFFFFFF))) << test::describe(faded);
  host.tap(Query::byText("Skip"));
  // The label's disabled flag changes only its look; the enclosing button is not disabled, so its
  // action still runs.
  EXPECT_EQ(log, (Log{"off"}));
}

TEST(TavroKV, ALongValueWrapsTrailingAlignedOnTheKeysBaseline) {
  test::ScopedVirtualClock clock;
  HeadlessHost host(
      VStack({TavroKV("Identity", "Ulvo Frames with a very long name that cannot fit on a single line"), Spacer()}),
      {260, 200}, {});
  NodeRef key = host.get(Query::byText("Identity"));
  NodeRef value = host.get(Query::containing("very long name"));
  // At least two lines, with 1 pt of slack: a key 20 pt high asks for a value over 39.
  EXPECT_GT(value.frame().height, 2 * key.frame().height - 1);
  // With the key at the row's top inset of 7, a shared baseline means that it lines up with the
  // value's first line, not its middle or last.
  EXPECT_NEAR(*key.baseline(), *value.baseline(), 0.5);
  EXPECT_NEAR(value.frame().maxX(), 260, 0.5);
  EXPECT_EQ(key.frame().y, 7);
}

TEST(TavroMono, SelectableMonospacedTextAndAnEmptyPanelKeepsItsPadding) {
  test::ScopedVirtualClock clock;
  HeadlessHost host(VStack(0, {TavroMono("link   up\nmtu    185", 12), TavroMono(""), Spacer()}), {300, 400}, {});
  NodeRef text = host.get(Query::containing("mtu"));
  EXPECT_TRUE(text.isSelectable());
  EXPECT_EQ(text.font(), Font::system(12, FontWeight::regular, FontDesign::monospaced));
  std::vector<NodeRef> texts = host.findAll(Query::byRole(Role::text));
  ASSERT_EQ(texts.size(), 2u);
  // The stack's spacing is 0, so the gap is purely the bottom padding of the first panel plus the
  // top padding of the empty one.
  EXPECT_EQ(texts[1].frame().y - text.frame().maxY(), 28);
}

TEST(TavroHint, SmallSecondaryTextAcrossTheWidth) {
  test::ScopedVirtualClock clock;
  HeadlessHost host(VStack({TavroHint("Only the glasses you pick are linked."), Spacer()}), {300, 100}, {});
  NodeRef hint = host.get(Query::containing("Only the glasses"));
  EXPECT_EQ(hint.font(), Font::system(12));
  EXPECT_EQ(hint.foreground(), Theme::dim());
  // The hint starts at its inset; centred in the 300 pt width, a line this short would start
  // further right.
  EXPECT_EQ(hint.frame().x, 6);
  EXPECT_EQ(hint.frame().y, 6);
}

}  // namespace
}  // namespace tavro
