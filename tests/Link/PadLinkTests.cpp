// The touchpad link against the session and simulated glasses, on the virtual clock.
#include <gtest/gtest.h>

#include "CompanionFixture.h"
#include "Link/PadLink.h"

using namespace tavro;
using namespace std::chrono_literals;

namespace {

class PadLinkTest : public test::CompanionFixture {
 protected:
  void SetUp() override {
    CompanionFixture::SetUp();
    upAndLetIn();
    pad = PadLink::make();
    pad->attach(companion);
    clock->settle();
    base = writes();
  }

  // Writes of the phone since the set-up: each PAD here is one packet, counted as it is written.
  std::int64_t writes() const { return radio->stats(sim->identifier()).writes - base; }
  std::vector<Bytes> pads() {
    run(100ms);  // let the packets reach the glasses
    return glasses->recordsOf(Wire::PAD);
  }
  // More than 2048 bytes wait: motion is refused until `releaseBacklog`.
  void congest() { holdBacklog(2100); }

  static Bytes move(std::int16_t dx, std::int16_t dy) { return PadLink::movePacket(dx, dy); }

  std::shared_ptr<PadLink> pad;
  std::int64_t base = 0;
};

}  // namespace

TEST_F(PadLinkTest, EveryRecordHasItsBytes) {
  struct Case {
    const char* what;
    std::function<void(PadLink&)> call;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"scroll clamped", [](PadLink& p) { p.scroll(200, -300); }, {0x03, 0x7F, 0x81}},
      {"scroll at the clamp", [](PadLink& p) { p.scroll(-127, 127); }, {0x03, 0x81, 0x7F}},
      {"page signs", [](PadLink& p) { p.page(5, -2); }, {0x09, 0x01, 0xFF}},
      {"page still", [](PadLink& p) { p.page(0, 0); }, {0x09, 0x00, 0x00}},
      {"re-centre key", [](PadLink& p) { p.key(PadLink::KEY_RECENTER); }, {0x04, 0xFF, 0x01}},
      {"enter key", [](PadLink& p) { p.key(PadLink::Key::ENTER); }, {0x04, 0x00, 0x42}},
      {"key, low 16 bits", [](PadLink& p) { p.key(0x12345); }, {0x04, 0x23, 0x45}},
      {"button, low 8 bits", [](PadLink& p) { p.button(0x102, true); }, {0x02, 0x02, 0x01}},
      {"button up", [](PadLink& p) { p.button(1, false); }, {0x02, 0x01, 0x00}},
      {"edit", [](PadLink& p) { p.edit(2, 5, "é"); }, {0x07, 0, 0, 0, 2, 0, 0, 0, 5, 0xC3, 0xA9}},
      {"edit removing", [](PadLink& p) { p.edit(-1, 0x100000000LL, ""); }, {0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
      {"select", [](PadLink& p) { p.select(3, 1); }, {0x08, 0, 0, 0, 3, 0, 0, 0, 1}},
      {"session on", [](PadLink& p) { p.session(true); }, {0x06, 0x01}},
      {"session off", [](PadLink& p) { p.session(false); }, {0x06, 0x00}},
  };
  std::vector<Bytes> expected;
  for (const auto& c : cases) {
    c.call(*pad);
    expected.push_back(c.bytes);
  }
  auto got = pads();
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << cases[i].what;
}

TEST_F(PadLinkTest, MotionIsSummedIntoOneMoveAFrameLater) {
  pad->move(3, 4);
  pad->move(-3, -4);
  run(100ms);
  EXPECT_EQ(writes(), 0);  // nothing left to send
  pad->move(10, -5);
  pad->move(5, 5);
  run(15ms);
  EXPECT_EQ(writes(), 0);
  run(1ms);
  EXPECT_EQ(writes(), 1);
  EXPECT_EQ(pads(), std::vector<Bytes>{move(15, 0)});
}

TEST_F(PadLinkTest, MotionBeyondTheClampGoesInFramesOneAfterAnother) {
  pad->move(70000, -40000);
  for (std::int64_t n : {1, 2, 3}) {
    run(16ms);
    EXPECT_EQ(writes(), n);
  }
  run(16ms);
  EXPECT_EQ(writes(), 3);
  EXPECT_EQ(pads(), (std::vector<Bytes>{move(32000, -32000), move(32000, -8000), move(6000, 0)}));
}

TEST_F(PadLinkTest, RefusedMotionKeepsItsWholeSumsAndRetriesEachFrame) {
  congest();
  base = radio->stats(sim->identifier()).writes;
  pad->move(20000, 1);
  run(16ms);  // refused: the link is congested
  pad->move(20000, 2);
  run(16ms);  // refused again, the moves add up
  pad->move(5, 5);
  run(20ms);
  releaseBacklog();
  run(300ms);
  // The first flush the link takes carries the total, clamped; the rest follows a frame later.
  auto got = glasses->recordsOf(Wire::PAD);
  EXPECT_EQ(got, (std::vector<Bytes>{move(32000, 8), move(8005, 0)}));
}

TEST_F(PadLinkTest, APressTakesThePendingMotionAlongEvenOnACongestedLink) {
  congest();
  pad->move(40000, 7);
  pad->button(1, true);
  clock->settle();
  releaseBacklog();
  run(100ms);
  // The press first puts the pointer where the finger was (as much as one move holds); the rest
  // goes with the frame flush.
  EXPECT_EQ(glasses->recordsOf(Wire::PAD),
            (std::vector<Bytes>{move(32000, 7), Bytes{0x02, 0x01, 0x01}, move(8000, 0)}));
}

TEST_F(PadLinkTest, AClickReleasesFortyMillisecondsAfterThePress) {
  pad->click(1);
  clock->settle();
  EXPECT_EQ(writes(), 1);
  run(39ms);
  EXPECT_EQ(writes(), 1);
  run(1ms);
  EXPECT_EQ(writes(), 2);
  EXPECT_EQ(pads(), (std::vector<Bytes>{{0x02, 0x01, 0x01}, {0x02, 0x01, 0x00}}));
}

TEST_F(PadLinkTest, NothingGoesBeforeAttachOrWithoutALinkAndMotionWaits) {
  auto detached = PadLink::make();
  detached->key(PadLink::Key::HOME);
  detached->move(7, 8);
  run(200ms);
  EXPECT_EQ(writes(), 0);
  detached->attach(companion);
  run(20ms);
  EXPECT_EQ(pads(), std::vector<Bytes>{move(7, 8)});  // the key before attach is lost; the motion waited

  radio->dropLink(sim->identifier(), std::nullopt);
  clock->settle();
  detached->move(1, 2);
  detached->key(PadLink::Key::BACK);
  run(1s);  // no link: the flush keeps trying every frame
  run(2s);  // back up and let in: the motion goes
  EXPECT_EQ(glasses->recordsOf(Wire::PAD), (std::vector<Bytes>{move(7, 8), move(1, 2)}));
}

TEST_F(PadLinkTest, ReleasingTheLinkLetsItsQueuedJobsFinish) {
  pad->move(5, 6);
  pad->click(2);
  pad->move(1, 1);
  pad.reset();  // the screen goes; the flush and the click's release still hold the link
  run(100ms);
  EXPECT_EQ(glasses->recordsOf(Wire::PAD),
            (std::vector<Bytes>{move(5, 6), Bytes{0x02, 0x02, 0x01}, move(1, 1), Bytes{0x02, 0x02, 0x00}}));
}

TEST_F(PadLinkTest, EditsReachTheFocusedFieldOfTheGlasses) {
  glasses->focus("héllo");
  run(100ms);
  pad->edit(1, 2, "e");   // UTF-16 offsets
  pad->edit(5, 5, " 👋");  // appended
  pad->select(0, 0);
  run(100ms);
  EXPECT_EQ(glasses->fieldText(), "hello 👋");
}
