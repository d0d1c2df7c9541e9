#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "Platform/UI/Hosts/HeadlessHost.h"
#include "Platform/UI/UI.h"
#include "TestClock.h"
#include "UiTestSupport.h"

namespace tavro::ui {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Log = std::vector<std::string>;

// How far the view a node belongs to is on its way in: the transition sits on the view that was
// inserted, which may wrap the node.
double wayIn(const NodeRef& ref) {
  for (const Node* n = &ref.node(); n; n = n->parent()) {
    if (n->transition()) return n->transitionProgress();
  }
  return 1;
}

TEST(UiAnimation, CurvesRunFromTheirStartToTheirEndAndSettle) {
  struct Case {
    const char* name;
    Animation a;
  };
  const std::vector<Case> cases = {
      {"ease in-out", Animation::easeInOut(0.3)}, {"ease out", Animation::easeOut(2.4)},

      {"spring", Animation::spring(0.45, 0)},     {"bouncy spring", Animation::spring(0.5, 0.4)},
      {"the default", Animation::standard()},     {"delayed", Animation::spring(0.45, 0).delay(0.48)},
  };
  for (const auto& c : cases) {
    const double end = c.a.totalDuration();
    ASSERT_TRUE(std::isfinite(end)) << c.name;
    EXPECT_EQ(c.a.progress(0), 0) << c.name;
    EXPECT_DOUBLE_EQ(c.a.progress(end), 1) << c.name;
    EXPECT_TRUE(c.a.isDone(end)) << c.name;
    double mid = c.a.progress(end / 2);
    EXPECT_GT(mid, 0) << c.name;
    EXPECT_LT(mid, c.a.repeatsForever() ? 2 : 1.2) << c.name;
  }
  // Without bounce a spring never passes its end; with bounce it does, and comes back.
  Animation flat = Animation::spring(0.45, 0), bouncy = Animation::spring(0.5, 0.4);
  double flatMax = 0, bouncyMax = 0;
  for (double t = 0; t < 2; t += 0.005) {
    flatMax = std::max(flatMax, flat.progress(t));
    bouncyMax = std::max(bouncyMax, bouncy.progress(t));
  }
  EXPECT_LE(flatMax, 1.0);
  EXPECT_GT(bouncyMax, 1.05);
  // A delay holds the start; ease curves are symmetric about their middle.
  EXPECT_EQ(cases.back().a.progress(0.47), 0);
  EXPECT_NEAR(Animation::easeInOut(1).progress(0.5), 0.5, 1e-6);
  EXPECT_LT(Animation::easeOut(1).progress(0.2), 1 - Animation::easeOut(1).progress(0.8) + 0.6);
  // Repeating: forever never ends; reversing runs back on every other run.
  Animation pulse = Animation::easeInOut(0.9).repeatForever(true);
  EXPECT_FALSE(std::isfinite(pulse.totalDuration()));
  EXPECT_NEAR(pulse.progress(0.9 + 0.45), 0.5, 1e-6);
  EXPECT_NEAR(pulse.progress(1.8 - 0.01), 0.0, 0.01);
  Animation rings = Animation::easeOut(2.4).repeatForever(false);
  EXPECT_NEAR(rings.progress(2.4 + 0.001), 0.0, 0.01);
}

// A box whose width and colour follow a flag, animated with a spring keyed on it.
struct Grower : View<Grower> {
  State<bool> wide{false};
  Element body() const {
    return VStack({Rectangle()
                       .fill(*wide ? Color::hex(0xFF0000) : Color::hex(0x0000FF))
                       .frame(*wide ? 200 : 100, 40)
                       .id("box"),
                   Text("grow").onTapGesture([this] { wide = !*wide; }), Spacer()})
        .animation(Animation::spring(0.5, 0), *wide);
  }
};

TEST(UiAnimation, AFrameAndAColourTravelUnderAnAnimationAndSettle) {
  test::ScopedVirtualClock clock;
  HeadlessHost host{Grower()};
  host.update();
  host.tap(Query::byText("grow"));
  auto box = host.get(Query::byId("box"));
  EXPECT_EQ(box.frame().width, 200);  // layout knows where it ends
  EXPECT_EQ(box.shownFrame().width, 100);
  host.advance(milliseconds(150));
  double mid = box.shownFrame().width;
  EXPECT_GT(mid, 100);
  EXPECT_LT(mid, 200);
  Rgba c = host.render(Appearance::light, 1).pixel(box.frame().center());
  EXPECT_GT(c.r, 0.05);
  EXPECT_GT(c.b, 0.05);  // between blue and red
  EXPECT_TRUE(host.tree().isAnimating());
  host.advance(seconds(1));
  EXPECT_EQ(box.shownFrame(), box.frame());
  c = host.render(Appearance::light, 1).pixel(box.frame().center());
  EXPECT_NEAR(c.r, 1, 0.01);
  EXPECT_NEAR(c.b, 0, 0.01);
  EXPECT_FALSE(host.tree().isAnimating()) << "the window would go on drawing";

  // The settle switch: changes jump, nothing moves.
  host.settleAnimations();
  host.tap(Query::byText("grow"));
  EXPECT_EQ(box.shownFrame().width, 100);
}

struct Pulse : View<Pulse> {
  State<bool> pulse{false};
  Element body() const {
    return Circle()
        .fill(Color::hex(0x00AA00))
        .frame(8, 8)
        .scaleEffect(*pulse ? 1.35 : 1)
        .animation(Animation::easeInOut(0.9).repeatForever(true), *pulse)
        .onAppear([this] { pulse = true; });
  }
};

struct PulseHolder : View<PulseHolder> {
  State<bool> shown{true};
  Element body() const {
    return VStack({If(*shown, Pulse()), Text("hide").onTapGesture([this] { shown = false; })});
  }
};

TEST(UiAnimation, ARepeatingAnimationStopsWithItsView) {
  test::ScopedVirtualClock clock;
  HeadlessHost host{PulseHolder()};
  host.render();
  host.advance(seconds(30));
  host.render();
  EXPECT_TRUE(host.tree().isAnimating());
  host.tap(Query::byText("hide"));
  host.render();
  EXPECT_FALSE(host.tree().isAnimating());
}

// A coloured panel of its own size with its name in the middle, saying when it comes and goes.
struct Logged : View<Logged> {
  std::string name;
  Log* log = nullptr;
  Color color;
  Size size;
  Logged(std::string n, Log& l, Color c, Size s) : name(std::move(n)), log(&l), color(c), size(s) {}
  Element body() const {
    return Text(name)
        .frame(size.width, size.height)
        .background(Rectangle().fill(color))
        .onAppear([this] { log->push_back("appear " + name); })
        .onDisappear([this] { log->push_back("disappear " + name); });
  }
};

// A wide red panel and a tall blue one, swapped with a fade: they overlap in the middle.
struct Swap : View<Swap> {
  Log* log = nullptr;
  State<bool> first{true};
  explicit Swap(Log& l) : log(&l) {}
  Element body() const {
    return VStack(
        {ZStack({If(*first, Logged("a", *log, Color::hex(0xFF0000), {160, 60}).transition(Transition::opacity()),
                    Logged("b", *log, Color::hex(0x0000FF), {60, 160}).transition(Transition::opacity()))})
             .frame(200, 200)
             .animation(Animation::easeInOut(0.3), *first),
         Text("swap").onTapGesture([this] { first = !*first; })});
  }
};

TEST(UiAnimation, AFadeThatSwapsTwoViewsSaysGoodbyeBeforeHello) {
  test::ScopedVirtualClock clock;
  Log log;
  HeadlessHost host{Swap(log)};
  host.update();
  const Point middle = host.get(Query::byText("a")).frame().center();
  log.clear();
  host.tap(Query::byText("swap"));
  EXPECT_EQ(log, (Log{"disappear a", "appear b"}));
  // Halfway both are drawn, each at half strength, whatever lies inside them: where only one
  // stands it is half its colour over the white window, and where both stand they are mixed
  // half and half, with nothing of the window showing through.
  host.advance(milliseconds(150));
  auto b = host.get(Query::byText("b"));
  EXPECT_GT(wayIn(b), 0);
  EXPECT_LT(wayIn(b), 1);
  EXPECT_TRUE(host.tree().isAnimating());
  RenderedImage half = host.render(Appearance::light, 1);
  struct Spot {
    const char* name;
    Point at;
    Rgba expected;
  };
  const std::vector<Spot> spots{
      {"only the one going", {middle.x - 60, middle.y}, {1, 0.5, 0.5, 1}},
      {"only the one coming", {middle.x, middle.y - 60}, {0.5, 0.5, 1, 1}},
      {"both", {middle.x + 20, middle.y + 20}, {0.5, 0, 0.5, 1}},
  };
  for (const Spot& s : spots) {
    const Rgba c = half.pixel(s.at);
    EXPECT_NEAR(c.r, s.expected.r, 0.04) << s.name;
    EXPECT_NEAR(c.g, s.expected.g, 0.04) << s.name;
    EXPECT_NEAR(c.b, s.expected.b, 0.04) << s.name;
  }
  // It takes no touches while it goes, and is gone when its fade ends.
  host.advance(milliseconds(400));
  host.render();
  EXPECT_FALSE(host.tree().isAnimating());
  EXPECT_FALSE(host.find(Query::byText("a")));
  EXPECT_EQ(host.render(Appearance::light, 1).pixel({middle.x - 60, middle.y}), Rgba::hex(0xFFFFFF));
  // Without an animation the old one goes at once.
  host.settleAnimations();
  log.clear();
  host.tap(Query::byText("swap"));
  EXPECT_EQ(log, (Log{"disappear b", "appear a"}));
  EXPECT_FALSE(host.tree().isAnimating());
}

// A toast that moves in from the bottom edge with an explicit animation, and an implicit
// animation that is switched off with none.
struct Toast : View<Toast> {
  State<std::optional<std::string>> toast;
  State<int> count{0};
  Element body() const {
    return VStack({Text("show").onTapGesture(
                       [this] { withAnimation(Animation::spring(0.3, 0), [this] { toast = std::string("saved"); }); }),
                   Text("count").onTapGesture([this] { count = *count + 1; }),
                   Rectangle().frame(double(20 + 10 * *count), 10).id("bar").animation(std::nullopt, *count), Spacer()})
        .overlay(IfLet(*toast,
                       [](const std::string& t) {
                         return Text(t).padding(12).transition(
                             Transition::move(Edge::bottom).combined(Transition::opacity()));
                       }),
                 Alignment::bottom)
        .animation(Animation::easeInOut(1), *count);
  }
};

TEST(UiAnimation, TransactionsAndImplicitAnimationsChooseWhatMoves) {
  test::ScopedVirtualClock clock;
  HeadlessHost host{Toast()};
  host.update();
  host.tap(Query::byText("show"));
  auto toast = host.get(Query::byText("saved"));
  host.advance(milliseconds(60));
  double p = wayIn(toast);
  EXPECT_GT(p, 0);
  EXPECT_LT(p, 1);
  host.advance(seconds(1));
  // The inner `.animation(none, …)` wins over the outer one: the bar jumps.
  host.tap(Query::byText("count"));
  auto bar = host.get(Query::byId("bar"));
  EXPECT_EQ(bar.shownFrame().width, 30);
}

// A page that slides one way in and the other way out, and a count whose figures roll.
struct Pager : View<Pager> {
  State<int> page{0};
  Element body() const {
    Transition slide = Transition::asymmetric(Transition::move(Edge::trailing).combined(Transition::opacity()),
                                              Transition::move(Edge::leading).combined(Transition::opacity()));
    return VStack({ZStack({Text("page " + std::to_string(*page)).padding(40).id(*page).transition(slide)})
                       .frame(300, 120)
                       .clipped(),
                   Text(std::to_string(*page * 25) + "%").contentTransition(ContentTransition::numericText).id("pct"),
                   Text("next").onTapGesture(
                       [this] { withAnimation(Animation::easeInOut(0.4), [this] { page = *page + 1; }); })});
  }
};

TEST(UiAnimation, AsymmetricTransitionsAndContentTransitionsRunOnTheClock) {
  test::ScopedVirtualClock clock;
  HeadlessHost host{Pager()};
  host.update();
  host.tap(Query::byText("next"));
  host.advance(milliseconds(200));
  // The new page comes in from the trailing edge while the old one leaves by the leading one.
  const Node* incoming = &host.get(Query::byText("page 1")).node();
  while (incoming && !incoming->transition()) incoming = incoming->parent();
  ASSERT_TRUE(incoming);
  TransitionLook look = TransitionLook::of(incoming->transition()->effects, incoming->transitionProgress(), {300, 100});
  EXPECT_GT(look.dx, 0);
  EXPECT_LT(look.alpha, 1);
  TransitionLook out = TransitionLook::of(Transition::move(Edge::leading).removal(), 0.5, {300, 100});
  EXPECT_LT(out.dx, 0);
  // The figures are on their way too: the window keeps drawing until both are done.
  host.render();
  EXPECT_TRUE(host.tree().isAnimating());
  EXPECT_EQ(host.get(Query::byId("pct")).text(), "25%");
  host.advance(milliseconds(300));
  host.render();
  EXPECT_FALSE(host.tree().isAnimating());
  EXPECT_FALSE(host.find(Query::byText("page 0")));
}

}  // namespace
}  // namespace tavro::ui
