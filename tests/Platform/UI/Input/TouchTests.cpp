/*
 * Drives views in a HeadlessHost with scripted fingers and drags and checks which view each touch
 * ends up with. The callbacks append short strings to a Log owned by the test, so comparing the
 * whole vector checks order and unwanted extra calls along with the expected ones. The clock and
 * the log are declared before the host and so are destroyed after it, which matters because the
 * views keep bare pointers or references to the log. The last two tests use the same host for
 * embedded platform views: making, updating, laying out and taking them down, and drawing a video
 * frame handed over by another thread.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "Platform/UI/Hosts/HeadlessHost.h"
#include "Platform/UI/UI.h"
#include "TestClock.h"
#include "UiTestSupport.h"

namespace tavro::ui {
namespace {

using std::chrono::milliseconds;
using Log = std::vector<std::string>;

// One log entry per touch, with coordinates rounded to whole points: finger 7 going down at (100,
// 100) gives "7 began 100,100". The id is cast because %lld needs exactly a long long.
std::string event(const Touch& t) {
  char s[96];
  std::snprintf(s, sizeof s, "%lld %s %.0f,%.0f", static_cast<long long>(t.id), toString(t.phase), t.location.x,
                t.location.y);
  return s;
}

// A surface in the middle of the screen, a button beside it.
Element surfaceAndButton(Log& events, Log& presses) {
  return VStack(0,
                {TouchSurface([&events](const Touch& t) { events.push_back(event(t)); }).frame(300, 300).id("surface"),
                 Button([&presses] { presses.push_back("button"); }, Text("button").padding(20))});
}

TEST(UiTouch, ASurfaceGetsEveryFingerWithItsIdAndPhaseInOrder) {
  test::ScopedVirtualClock clock;
  Log events, presses;
  HeadlessHost host(surfaceAndButton(events, presses), {390, 844}, {});
  Rect s = host.get(Query::byId("surface")).frame();
  // Turns a point inside the surface into a window point, which is what the host takes. The
  // expected entries can then use the same numbers as the calls: at(100, 130) is logged as 100,130
  // wherever the surface lies.
  auto at = [&](double x, double y) { return Point{s.x + x, s.y + y}; };
  host.touch(7, at(100, 100), TouchPhase::began);
  host.touch(8, at(140, 100), TouchPhase::began);
  host.touch(7, at(100, 130), TouchPhase::moved);
  host.touch(8, at(140, 130), TouchPhase::moved);
  // Finger 8 lifts while 7 is still down, so the end of one finger must not end the other.
  host.touch(8, at(140, 130), TouchPhase::ended);
  host.touch(7, at(100, 130), TouchPhase::ended);
  // Locations are in the surface's own coordinates.
  EXPECT_EQ(events, (Log{"7 began 100,100", "8 began 140,100", "7 moved 100,130", "8 moved 140,130", "8 ended 140,130",
                         "7 ended 100,130"}));
  // A cancel (focus lost) reaches it for every finger down.
  events.clear();
  host.touch(1, at(10, 10), TouchPhase::began);
  host.touch(2, at(20, 20), TouchPhase::began);
  // No location is passed here, so each cancel has to carry the place where its finger was last
  // seen, in the order the fingers went down.
  host.tree().cancelTouches();
  EXPECT_EQ(events, (Log{"1 began 10,10", "2 began 20,20", "1 cancelled 10,10", "2 cancelled 20,20"}));
}

TEST(UiTouch, ASurfaceTakesItsTouchesExclusively) {
  test::ScopedVirtualClock clock;
  Log events, presses;
  HeadlessHost host(surfaceAndButton(events, presses), {390, 844}, {});
  Rect s = host.get(Query::byId("surface")).frame();
  Rect b = host.get(Query::byRole(Role::button)).frame();
  // While the surface follows a finger, a touch on the button is ignored...
  host.touch(1, s.center(), TouchPhase::began);
  // A complete press inside the button, which would log "button" if finger 1 were not down.
  host.touch(2, b.center(), TouchPhase::began);
  host.touch(2, b.center(), TouchPhase::ended);
  host.touch(1, s.center(), TouchPhase::ended);
  EXPECT_TRUE(presses.empty());
  // ...and while the button is held, the surface takes no touch.
  events.clear();
  host.touch(3, b.center(), TouchPhase::began);
  host.touch(4, s.center(), TouchPhase::began);
  host.touch(4, s.center(), TouchPhase::ended);
  host.touch(3, b.center(), TouchPhase::ended);
  EXPECT_TRUE(events.empty());
  // Nothing was logged here by finger 2, so the single entry is the press of finger 3, which
  // finger 4 did not disturb.
  EXPECT_EQ(presses, (Log{"button"}));
}

// A button inside a stack that carries a 30-point drag, so that one touch can go to either. Both
// write to the same log; the swipe's width is cut to an integer, and its sign shows the direction.
struct Swiper : View<Swiper> {
  Log* log = nullptr;
  explicit Swiper(Log& l) : log(&l) {}
  Element body() const {
    return VStack({Button([this] { log->push_back("button"); }, Text("button").padding(30)), Spacer()})
        .contentShape()
        .gesture(DragGesture(30).onEnded(
            [this](const DragValue& v) { log->push_back("swipe " + std::to_string(int(v.translation.width))); }));
  }
};

TEST(UiTouch, ADragBeginsAtItsMinimumDistanceAndTakesTheTouchFromAButton) {
  test::ScopedVirtualClock clock;
  Log log;
  HeadlessHost host{Swiper(log)};
  Point b = host.get(Query::byRole(Role::button)).frame().center();
  host.drag(b, {b.x + 20, b.y});  // too short: still the button's
  EXPECT_EQ(log, (Log{"button"}));
  log.clear();
  // 70 points is past the minimum of 30, to the left as well as to the right. The button has
  // already seen this touch begin, yet must not log a press when it ends.
  host.drag(b, {b.x - 70, b.y});
  EXPECT_EQ(log, (Log{"swipe -70"}));
}

TEST(UiTouch, ADragTheSystemTakesAwayEndsThroughItsCancelHandlerOnly) {
  test::ScopedVirtualClock clock;
  Log log;
  HeadlessHost host(
      Text("key").padding(30).gesture(DragGesture(0)
                                          .onChanged([&log](const DragValue&) { log.push_back("changed"); })
                                          .onEnded([&log](const DragValue&) { log.push_back("ended"); })
                                          .onCancelled([&log] { log.push_back("cancelled"); })));
  Point k = host.get(Query::byText("key")).frame().center();
  // With a minimum distance of 0 the drag begins as the finger lands, which is why "changed" is
  // logged without any move.
  host.touch(1, k, TouchPhase::began);
  host.tree().cancelTouches();
  host.touch(2, k, TouchPhase::began);
  host.touch(2, k, TouchPhase::ended);
  host.tree().cancelTouches();  // nothing under way: nothing to cancel
  EXPECT_EQ(log, (Log{"changed", "cancelled", "changed", "ended"}));
}

// 40 rows of at least 44 points make 1760 or more, well beyond the height of the window; the test
// sets 3 rows for content that fits.
struct LongPage : View<LongPage> {
  bool basedOnSize = false;
  int rows = 40;
  Element body() const {
    Elements items;
    for (int i = 0; i < rows; ++i) items.push_back(Text("row " + std::to_string(i)).frame(FlexFrame{.minHeight = 44}));
    Element scroll = ScrollView(VStack(0, items)).id("scroll");
    if (basedOnSize) scroll = scroll.scrollBounceBehavior(ScrollBounceBehavior::basedOnSize);
    return scroll;
  }
};

TEST(UiTouch, AScrollViewFollowsTheFingerGlidesOnAndBouncesOnlyWhenLarger) {
  test::ScopedVirtualClock clock;
  HeadlessHost host{LongPage()};
  auto node = [&] { return host.get(Query::byRole(Role::scroll)); };
  host.drag(Point{195, 600}, Point{195, 400}, milliseconds(400));
  // The finger travels 200 points; the check is a lower bound, not an exact offset.
  double afterDrag = scrollOffset(node().node()).y;
  EXPECT_GT(afterDrag, 150);
  // A flick glides on after the finger lifts.
  host.drag(Point{195, 600}, Point{195, 500}, milliseconds(50), 4);
  // The finger itself covers 100 points in 50 ms, so whatever lies beyond afterDrag + 100 is
  // glide, and more than 50 points of it are wanted.
  double glide = scrollOffset(node().node()).y;
  EXPECT_GT(glide, afterDrag + 100 + 50);
  // Pulled past the top it springs back to the top.
  host.drag(Point{195, 200}, Point{195, 800}, milliseconds(300));
  // Two pulls of 600 points each use up the offset left by the flick and carry the content past
  // its top.
  host.drag(Point{195, 200}, Point{195, 800}, milliseconds(300));
  // Gives the spring time to come to rest, since the offset is then compared with exactly 0.
  host.advance(std::chrono::seconds(2));
  EXPECT_EQ(scrollOffset(node().node()).y, 0);

  // Content that fits: nothing moves with the bounce based on size.
  LongPage few;
  few.basedOnSize = true;
  few.rows = 3;
  HeadlessHost small{few};
  small.touch(0, {195, 300}, TouchPhase::began);
  small.touch(0, {195, 400}, TouchPhase::moved);
  // Read with the finger still held 100 points below its start, to be compared with the frame
  // after it lifts.
  Rect first = small.get(Query::byText("row 0")).frame();
  small.touch(0, {195, 400}, TouchPhase::ended);
  EXPECT_EQ(small.get(Query::byText("row 0")).frame(), first);
}

// The embedding seam: made once, updated at every build of its owner, taken down when it goes.
struct Probe : PlatformView {
  // makeView must set this before the first layout, because layoutSubviews uses it unchecked.
  Log* log = nullptr;
  int value = 0;
  void layoutSubviews() override { log->push_back("layout " + std::to_string(int(bounds().width))); }
};

struct Embedded : Representable<Embedded, Probe> {
  Log* log = nullptr;
  int value = 0;
  Embedded(Log& l, int v) : log(&l), value(v) {}
  std::unique_ptr<Probe> makeView(Context&) const {
    log->push_back("make");
    auto p = std::make_unique<Probe>();
    p->log = log;
    return p;
  }
  void updateView(Probe& p, Context&) const {
    // Kept in the view so that dismantleView can report the value of the last update.
    p.value = value;
    log->push_back("update " + std::to_string(value));
  }
  void dismantleView(Probe& p, Coordinator&) const { log->push_back("dismantle " + std::to_string(p.value)); }
};

struct EmbedHolder : View<EmbedHolder> {
  Log* log = nullptr;
  State<int> value{1};
  State<bool> shown{true};
  explicit EmbedHolder(Log& l) : log(&l) {}
  Element body() const {
    return VStack({If(*shown, Embedded(*log, *value).frame(120, 60)),
                   Text("bump").onTapGesture([this] { value = *value + 1; }),
                   Text("remove").onTapGesture([this] { shown = false; })});
  }
};

TEST(UiTouch, APlatformViewIsMadeOnceUpdatedAtEveryBuildAndDismantled) {
  test::ScopedVirtualClock clock;
  Log log;
  HeadlessHost host{EmbedHolder(log)};
  // No state has changed yet, so building the host and this call together may log "update 1" only
  // once.
  host.update();
  host.tap(Query::byText("bump"));
  host.tap(Query::byText("remove"));
  // The bump turns 1 into 2 and updates the same probe, with no second "make" and, its frame still
  // being 120 by 60, no second "layout". Removing it then reports the 2 it last received.
  EXPECT_EQ(log, (Log{"make", "update 1", "layout 120", "update 2", "dismantle 2"}));
}

// The cast viewer's picture layer: the latest frame, fitted whole on black.
struct LayerHost : PlatformView {
  std::shared_ptr<PictureLayer> hosted;
  void layoutSubviews() override {
    if (hosted) hosted->setFrame(bounds());
  }
};

struct Video : Representable<Video, LayerHost> {
  std::shared_ptr<PictureLayer> layer;
  std::unique_ptr<LayerHost> makeView(Context&) const {
    auto h = std::make_unique<LayerHost>();
    h->setBackgroundColor(Color::black());
    return h;
  }
  void updateView(LayerHost& h, Context&) const {
    // Updates come at every build; without this check an unchanged layer would be taken out and
    // added again each time.
    if (h.hosted == layer) return;
    if (h.hosted) h.hosted->removeFromSuperlayer();
    h.hosted = layer;
    h.layer().addSublayer(layer);
    // The layer gets its frame in layoutSubviews alone, so a new one needs a layout pass even if
    // the host view keeps its size.
    h.setNeedsLayout();
  }
};

TEST(UiTouch, APictureLayerShowsTheLatestFrameFittedOnBlack) {
  test::ScopedVirtualClock clock;
  auto layer = std::make_shared<PictureLayer>();
  Video v;
  v.layer = layer;
  HeadlessHost host(Element(v).frame(200, 100), {200, 100}, {});
  // A square picture, white, from another thread.
  VideoFrame frame;
  frame.width = frame.height = 4;
  // 4 pixels of 4 bytes make a row of 16 bytes, and 4 rows make the 64 bytes filled below. With
  // every byte 0xFF the picture is white whatever the channel order.
  frame.stride = 16;
  frame.pixels.assign(64, 0xFF);
  // Joined at once, so enqueue has returned before anything is checked and the captured frame
  // outlives its use.
  std::thread([&] { layer->enqueue(frame); }).join();
  clock->settle();
  EXPECT_TRUE(host.tree().needsDisplay());
  RenderedImage image = host.render(Appearance::light, 1);
  EXPECT_NEAR(image.pixel({100, 50}).r, 1, 0.01);  // the picture, in the middle
  EXPECT_NEAR(image.pixel({20, 50}).r, 0, 0.01);   // black bars beside it
  // The scale is the smaller of 200 / 4 and 100 / 4, so 25: a 100-point square with (200 - 100) /
  // 2 = 50 points of black on either side. That is why x = 20 is black and x = 100 white.
  EXPECT_EQ(PictureLayer::fitted({4, 4}, {0, 0, 200, 100}), (Rect{50, 0, 100, 100}));
  layer->flush();
  // With the frame flushed, the view's black background shows where the picture was.
  EXPECT_NEAR(host.render(Appearance::light, 1).pixel({100, 50}).r, 0, 0.01);
}

}  // namespace
}  // namespace tavro::ui
