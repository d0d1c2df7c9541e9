/*
 * Shows the viewer screen in a headless host and checks its layout, its text and when its controls
 * hide. Most tests feed receiver events through a fake into CastControl, update the host and query
 * the resulting elements. The last two go lower: one sends encoded pictures through a real
 * receiver to the rendered pixels, the other swaps the layer inside the hosting view. Time is
 * virtual, so the three-second rule can be tested to the tenth of a second.
 */
#include <gtest/gtest.h>

#include "Cast/CastControl.h"
#include "Cast/CastReceiver.h"
#include "Cast/CastReceiverView.h"
#include "Cast/VideoLayerView.h"
#include "CastFakes.h"
#include "CastNetSupport.h"
#include "CastStreams.h"
#include "Platform/Network/Interfaces.h"
#include "Platform/Strings/S.h"
#include "Platform/UI/Hosts/HeadlessHost.h"
#include "Platform/UI/Hosts/PlatformView.h"
#include "TestClock.h"
#include "TestHome.h"

using namespace tavro;
using namespace tavro::ui;
using namespace std::chrono_literals;

namespace {

// The fakes, the clock and the call record come from the base fixture; this one adds the control
// and a host showing its view.
class Viewer : public test::ControlTest {
 protected:
  void SetUp() override {
    control = CastControl::make({session, receiver, finder, screen});
    // The view refers to the control, so the control is made first, and TearDown destroys the host
    // before it.
    host = std::make_unique<HeadlessHost>(Element(CastReceiverView(*control)));
    host->settleAnimations();
    host->update();
  }
  void TearDown() override {
    host.reset();
    control.reset();
  }
  bool has(const std::string& text) { return host->find(Query::byText(text)).has_value(); }
  std::string waiting() { return S::t("waiting_for_a_picture"); }
  std::string stopTitle() { return S::t("stop_watching"); }
  // The event changes the control's state; the update then lets the view follow, without which the
  // queries would still see the old screen.
  void pictures() {
    receiver->emit(CastReceiverEvent::picture(1920, 886));
    host->update();
  }

  std::unique_ptr<HeadlessHost> host;
};

}  // namespace

TEST_F(Viewer, OpensOnBlackWithTheTitleAloneAndTheStopButtonTopRight) {
  auto title = host->get(Query::byText(waiting()));
  EXPECT_NEAR(title.frame().x + title.frame().width / 2, PHONE_SIZE.width / 2, 0.5);
  EXPECT_NEAR(title.frame().y + title.frame().height / 2, PHONE_SIZE.height / 2, 20);
  EXPECT_EQ(title.font().fontWeight(), FontWeight::semibold);
  auto stop = host->get(Query::byText(stopTitle()));
  ASSERT_TRUE(host->find(Query::bySymbol("xmark")));
  // The capsule's margins: 9 pt above the label, 14 pt beside it; the chrome keeps 54 pt from the
  // screen's top edge and 16 pt from its right edge.
  auto button = host->get(Query::byRole(Role::button));
  EXPECT_NEAR(button.frame().y, CastReceiverView::TOP_MARGIN, 0.5);
  EXPECT_NEAR(button.frame().x + button.frame().width, PHONE_SIZE.width - CastReceiverView::SIDE_MARGIN, 0.5);
  // The button begins to the left of its label, as the xmark and the margin come first.
  EXPECT_LT(button.frame().x, stop.frame().x);
  // The picture layer fills the whole screen, under the safe areas too.
  auto video = host->get(Query::byRole(Role::platformView));
  EXPECT_EQ(video.frame(), (Rect{0, 0, PHONE_SIZE.width, PHONE_SIZE.height}));
  auto image = host->render(Appearance::light, 1);
  // The point lies away from both title and button. At scale 1 a pixel is a point, and the light
  // appearance must not turn the ground white.
  EXPECT_NEAR(image.pixel({20, 400}).r, 0, 0.01) << "black where nothing is drawn";
  for (auto a : {Appearance::light, Appearance::dark}) {
    EXPECT_TRUE(host->writePng(
        a == Appearance::light ? "cast-viewer-waiting-light.png" : "cast-viewer-waiting-dark.png", a, 2));
  }
}

TEST_F(Viewer, TheReceiversStatusStandsUnderTheTitleAndChangesInPlace) {
  receiver->emit(CastReceiverEvent::connected("192.168.1.30"));
  host->update();
  const Rect status = host->get(Query::byText("192.168.1.30")).frame();
  const Rect title = host->get(Query::byText(waiting())).frame();
  EXPECT_GT(status.y, title.y + title.height);
  receiver->emit(
      CastReceiverEvent::disconnected("the glasses stopped sending, and this reason is long enough to wrap"));
  host->update();
  // The new status takes the place of the old one instead of being added below it.
  EXPECT_FALSE(has("192.168.1.30"));
  auto reason = host->get(Query::containing("this reason is long"));
  EXPECT_GE(reason.frame().x, CastReceiverView::STATUS_MARGIN - 0.5);
  EXPECT_LE(reason.frame().x + reason.frame().width, PHONE_SIZE.width - CastReceiverView::STATUS_MARGIN + 0.5);
  // The address above filled one line, so its height serves as the measure for a single line.
  EXPECT_GT(reason.frame().height, status.height) << "wrapped on more than one line";
  EXPECT_TRUE(host->writePng("cast-viewer-lost-dark.png", Appearance::dark, 2));
}

TEST_F(Viewer, PicturesInTheFirstThreeSecondsLetTheChromeGoAfterThem) {
  // The three seconds run from when the view opens, not from the first picture. Pictures come at 1
  // s, the chrome is still there at 2.9 s and is gone at 3.0 s.
  clock->advance(1s);
  pictures();
  EXPECT_FALSE(has(waiting()));
  EXPECT_TRUE(has(stopTitle()));
  host->advance(1900ms);
  EXPECT_TRUE(has(stopTitle()));
  host->advance(100ms);
  EXPECT_FALSE(has(stopTitle()));
}

TEST_F(Viewer, PicturesAfterThreeSecondsKeepTheChromeUntilATap) {
  // Past the three-second mark with no picture yet, so the automatic hiding has lapsed and even
  // ten more seconds do not bring it back.
  host->advance(3500ms);
  pictures();
  host->advance(10s);
  EXPECT_TRUE(has(stopTitle()));
  // Three quarters down the middle is clear of the stop button and the title, so the tap reaches
  // the picture itself. Each such tap flips the chrome.
  host->tap(Point{PHONE_SIZE.width / 2, PHONE_SIZE.height * 0.75});
  EXPECT_FALSE(has(stopTitle()));
  host->tap(Point{PHONE_SIZE.width / 2, PHONE_SIZE.height * 0.75});
  EXPECT_TRUE(has(stopTitle()));
}

TEST_F(Viewer, ATapWhileWaitingTakesEffectOnceThePicturesCome) {
  // The tap flips the wish to show the chrome, but waiting overrides it. The effect is seen only
  // when pictures arrive.
  host->tap(Point{PHONE_SIZE.width / 2, PHONE_SIZE.height * 0.75});
  EXPECT_TRUE(has(stopTitle())) << "while waiting the chrome always shows";
  pictures();
  EXPECT_FALSE(has(stopTitle()));
  EXPECT_FALSE(has(waiting()));
  // The stream is lost: placeholder and chrome come back whatever the wish.
  receiver->emit(CastReceiverEvent::disconnected("read timed out"));
  host->update();
  EXPECT_TRUE(has(waiting()));
  EXPECT_TRUE(has(stopTitle()));
}

TEST_F(Viewer, TheStopButtonStopsTheCastAndDoesNotFlipTheChrome) {
  host->advance(3500ms);
  pictures();
  // Empties the call record, so that the last entry read below comes from the tap on the button.
  calls->take();
  host->tap(Query::byText(stopTitle()));
  EXPECT_EQ(control->mode(), CastControl::Mode::none);
  EXPECT_EQ(calls->take().back(), "CAST stop");
  EXPECT_EQ(control->message(), std::nullopt);
  // Stopping brought the waiting screen back, which shows the chrome in any case. Pictures are
  // needed again to reveal whether the tap had also flipped the wish.
  pictures();  // the chrome's wish is still to show
  EXPECT_TRUE(has(stopTitle()));
}

TEST_F(Viewer, GoingAwayWithinThreeSecondsLeavesNothingBehind) {
  pictures();
  // Destroys the view while its three-second wait is still pending. Advancing by 5 s then passes
  // the moment at which that wait would have touched it, and the control keeps its state.
  host.reset();
  clock->advance(5s);
  EXPECT_TRUE(control->rxStreaming());
}

TEST(ViewerPicture, TheReceiversPicturesReachTheScreenFromItsQueue) {
  test::ScopedAppHome home;
  test::ScopedVirtualClock clock;
  auto calls = std::make_shared<test::CastCalls>();
  CastReceiver::Options o;
  o.audioOutput = ManualAudioOutput::factory(std::make_shared<ManualAudioOutput::Record>());
  auto rx = CastReceiver::make(o);
  // The receiver has its picture layer from the moment it is made; it is never started here, so no
  // network is involved.
  ASSERT_TRUE(rx->layer());
  auto control =
      CastControl::make({std::make_shared<test::FakeSession>(calls), rx, std::make_shared<test::FakeFinder>(calls),
                         std::make_shared<test::FakeScreen>(calls)});
  HeadlessHost host(Element(CastReceiverView(*control)), {400, 300}, {});
  host.settleAnimations();
  host.update();
  test::UnitLog log;
  log.parser.feed(test::castStream(test::encodedScreen(640, 360, 2)));
  // Decoding is handed to the receiver's own queue. The captured unit belongs to `log.units`,
  // which stays in place until the test ends, and settling the clock afterwards lets the work
  // finish.
  for (auto& u : log.units) rx->onQueue([&] { rx->decode(u); });
  clock->settle();
  host.update();
  ASSERT_TRUE(rx->layer()->hasPicture());
  // The 16:9 picture fits the 4:3 screen with black bars above and below.
  auto image = host.render(Appearance::light, 1);
  // 640x360 scaled to a width of 400 is 225 high, which leaves bars of 37.5 above and below in a
  // height of 300. Row 150 is inside the picture and row 10 in the upper bar.
  EXPECT_GT(image.pixel({200, 150}).g, 0.2) << "the synthetic screen in the middle";
  EXPECT_NEAR(image.pixel({200, 10}).g, 0, 0.02) << "a black bar above it";
  EXPECT_TRUE(host.writePng("cast-viewer-picture.png", Appearance::light, 2));
  rx->stop();
  clock->settle();
  EXPECT_FALSE(rx->layer()->hasPicture());
}

TEST(ViewerPicture, TheHostTakesAnotherLayerAndFramesIt) {
  test::ScopedVirtualClock clock;
  VideoLayerHost host;
  auto first = std::make_shared<PictureLayer>();
  auto second = std::make_shared<PictureLayer>();
  host.setHosted(first);
  host.setFrame({0, 0, 320, 200});
  host.layoutIfNeeded();
  EXPECT_EQ(first->frame(), (Rect{0, 0, 320, 200}));
  // The frame is not set again: the next layout must give the new layer the size the host already
  // has, and detach the old one.
  host.setHosted(second);
  host.layoutIfNeeded();
  EXPECT_EQ(first->superlayer(), nullptr);
  EXPECT_EQ(second->superlayer(), &host.layer());
  EXPECT_EQ(second->frame(), (Rect{0, 0, 320, 200}));
  EXPECT_EQ(host.layer().sublayers().size(), 1u);
}
