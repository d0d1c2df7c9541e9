/*
 * Feeds pictures to a ScreenEncoder and examines the access units it hands back, by decoding them,
 * by reading their NAL units and by comparing key flags, times and logged notes. A test attaches
 * the fixture's collector to the encoder, encodes, and then looks at the collected units in order.
 * Some checks read the units right after encode, so they depend on delivery before that call
 * returns.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "BroadcastFixtures.h"
#include "H264Check.h"
#include "Platform/Broadcast/BroadcastSources.h"
#include "TestHome.h"
#include "UlvoTavroBroadcast/ScreenEncoder.h"

using namespace tavro;

namespace {

// One delivery from onAccessUnit, with its presentation time in microseconds.
struct Unit {
  Bytes bytes;
  bool key;
  std::int64_t us;
};

class ScreenEncoderTest : public ::testing::Test {
 protected:
  void attach(ScreenEncoder& e) {
    e.onAccessUnit = [this](Bytes b, bool key, std::int64_t us) { units.push_back({std::move(b), key, us}); };
  }
  std::vector<std::string> notes() { return test::traceOf(ScreenEncoder::tag, trace); }
  // Reading first pulls in the lines logged so far; clearing the list alone would let them turn up
  // in the next notes().
  void forgetNotes() {
    notes();
    trace.clear();
  }

  test::ScopedAppHome home;
  std::vector<Unit> units;
  std::vector<std::string> trace;
};

// A 1179 x 2556 screen, black, with a white block in its top-left corner.
std::shared_ptr<PixelBuffer> cornerMarked() {
  auto p = PixelBuffer::make(1179, 2556);
  std::fill(p->luma.begin(), p->luma.end(), 0);
  // The block is 294 x 639 samples, a quarter of each side. Rows are stepped by the stride, which
  // need not equal the width.
  for (int y = 0; y < 2556 / 4; ++y) {
    std::fill(p->luma.begin() + y * p->lumaStride, p->luma.begin() + y * p->lumaStride + 1179 / 4, 255);
  }
  return p;
}

// The low five bits of a NAL unit's first byte are its type: 0x67 gives 7, a sequence parameter
// set.
std::vector<int> types(const Bytes& au) {
  std::vector<int> out;
  for (const auto& nal : splitAnnexB(au.data(), au.size())) out.push_back(nal[0] & 0x1F);
  return out;
}

}  // namespace

// Each orientation gives its size and note, and the corner marker lands where the turn puts it,
// at full range.
TEST_F(ScreenEncoderTest, ScalesAndTurnsEachOrientationUpright) {
  // Upright, a height of 1080 gives a width of 1080 * 1179 / 2556 = 498.2, so 498; turned, 1920 *
  // 1179 / 2556 = 885.6 becomes 886. The turns run clockwise: 90° takes the top-left corner to the
  // top right, 180° to the bottom right and 270° to the bottom left. A mirrored orientation is
  // expected to act like its plain one, with no flip.
  struct Case {
    ImageOrientation o;
    int w, h;
    const char* note;
    double mx, my;  // where the marked corner ends up (fractions of the output)
  } cases[] = {
      {ImageOrientation::up, 498, 1080, "encoding 498x1080@60 14521 kbps (source 1179x2556)", 0.1, 0.1},
      {ImageOrientation::upMirrored, 498, 1080, "encoding 498x1080@60 14521 kbps (source 1179x2556)", 0.1, 0.1},
      {ImageOrientation::right, 1920, 886, "encoding 1920x886@60 40000 kbps (source 1179x2556, turned 90°)", 0.9, 0.1},
      {ImageOrientation::rightMirrored, 1920, 886, "encoding 1920x886@60 40000 kbps (source 1179x2556, turned 90°)",
       0.9, 0.1},
      {ImageOrientation::down, 498, 1080, "encoding 498x1080@60 14521 kbps (source 1179x2556, turned 180°)", 0.9, 0.9},
      {ImageOrientation::downMirrored, 498, 1080, "encoding 498x1080@60 14521 kbps (source 1179x2556, turned 180°)",
       0.9, 0.9},
      {ImageOrientation::left, 1920, 886, "encoding 1920x886@60 40000 kbps (source 1179x2556, turned 270°)", 0.1, 0.9},
      {ImageOrientation::leftMirrored, 1920, 886, "encoding 1920x886@60 40000 kbps (source 1179x2556, turned 270°)",
       0.1, 0.9},
  };
  auto source = cornerMarked();
  for (const auto& c : cases) {
    units.clear();
    forgetNotes();
    // A fresh encoder for each case, so that the size, the note and the single unit come from a
    // first picture.
    ScreenEncoder e;
    attach(e);
    e.encode(source, 1'000'000, c.o);
    e.stop();
    ASSERT_EQ(units.size(), 1u) << static_cast<int>(c.o);
    EXPECT_EQ(e.width(), c.w);
    EXPECT_EQ(e.height(), c.h);
    EXPECT_EQ(notes(), std::vector<std::string>{c.note});
    test::H264Check check;
    ASSERT_TRUE(check.decode(units[0].bytes));
    EXPECT_EQ(check.width, c.w);
    EXPECT_EQ(check.height, c.h);
    EXPECT_TRUE(check.fullRange);
    // Averages a box a tenth of the picture wide and high. Around (0.1, 0.1) it spans 0.05 to
    // 0.15, well inside a marker that reaches to 0.25, so blur at the marker's edge does not touch
    // the result.
    auto near = [&](double x, double y) { return check.mean(x - 0.05, y - 0.05, x + 0.05, y + 0.05); };
    EXPECT_GT(near(c.mx, c.my), 245) << c.note;         // white stays white
    EXPECT_LT(near(1 - c.mx, 1 - c.my), 10) << c.note;  // black stays black
    EXPECT_LT(near(c.mx, 1 - c.my), 10) << c.note;
  }
}

TEST_F(ScreenEncoderTest, NeverEnlargesAndReadsOrientationAttachments) {
  ScreenEncoder e;
  attach(e);
  e.encode(PixelBuffer::make(640, 480), 1'000'000, ImageOrientation::up);
  EXPECT_EQ(e.width(), 640);
  EXPECT_EQ(e.height(), 480);
  SampleBuffer s = test::screenSample(1);
  // A missing value, the numbers just outside 1 to 8, and a number held as text all fall back to
  // upright.
  for (auto attachment : std::vector<std::optional<std::variant<std::int64_t, std::string>>>{
           std::nullopt, std::int64_t(0), std::int64_t(9), std::string("6")}) {
    s.orientationAttachment = attachment;
    EXPECT_EQ(ScreenEncoder::orientation(s), ImageOrientation::up);
  }
  s.orientationAttachment = std::int64_t(8);
  EXPECT_EQ(ScreenEncoder::orientation(s), ImageOrientation::left);
}

// High profile with CABAC, the parameter sets exactly once in front of every key frame and
// nowhere else, no SEI of x264's and no delimiter, key frames at most a second apart, and times
// that only go forward.
TEST_F(ScreenEncoderTest, StreamShape) {
  ScreenEncoder e;
  attach(e);
  SyntheticScreen screen(480, 272);
  std::int64_t us = 5'000'000;
  for (int i = 0; i < 75; ++i) {
    // 30 pictures a second against the 60 the encoder expects: the one-second rule decides.
    e.encode(screen.capture(i), us, ImageOrientation::up);
    // 33,334 and not 33,333, because 30 steps must reach a full second: 30 * 33,334 = 1,000,020
    // us, while 30 * 33,333 = 999,990 would put the key frame one picture later.
    us += 33'334;
  }
  // The loop has already moved us one step past picture 74, so taking the step back repeats that
  // picture's time.
  e.encode(screen.capture(75), us - 33'334, ImageOrientation::up);   // the same time again
  e.encode(screen.capture(76), std::nullopt, ImageOrientation::up);  // no time: the host clock
  e.requestKeyframe();
  // A second ahead of the host clock keeps this picture later than the one before it, which took
  // its time from that clock.
  e.encode(screen.capture(77), hostClockUs() + 1'000'000, ImageOrientation::up);
  e.stop();
  ASSERT_EQ(units.size(), 78u);

  std::vector<int> keyAt;
  for (std::size_t i = 0; i < units.size(); ++i) {
    auto t = types(units[i].bytes);
    // Type 6 is SEI and type 9 the access unit delimiter.
    EXPECT_EQ(std::count(t.begin(), t.end(), 6) + std::count(t.begin(), t.end(), 9), 0) << i;
    if (units[i].key) {
      keyAt.push_back(static_cast<int>(i));
      // Asserted before the indexing below: sequence parameter set (7), picture parameter set (8),
      // then an IDR slice (5).
      ASSERT_GE(t.size(), 3u);
      EXPECT_EQ(t[0], 7);
      EXPECT_EQ(t[1], 8);
      EXPECT_EQ(std::count(t.begin(), t.end(), 7), 1);
      EXPECT_EQ(std::count(t.begin(), t.end(), 8), 1);
      EXPECT_EQ(t[2], 5);
    } else {
      EXPECT_EQ(std::count(t.begin(), t.end(), 7) + std::count(t.begin(), t.end(), 8), 0) << i;
    }
    if (i > 0) {
      EXPECT_GT(units[i].us, units[i - 1].us) << i;
    }
  }
  // Just the first, second and last key frames are pinned down. A count of 60 pictures would have
  // put the second at 60, so 30 shows that time decided it.
  EXPECT_EQ(keyAt.front(), 0);
  EXPECT_EQ(keyAt[1], 30);      // 1.0 s of presentation time
  EXPECT_EQ(keyAt.back(), 77);  // asked for
  // A time that does not advance is moved to 1000 us after the previous one.
  EXPECT_EQ(units[75].us, units[74].us + 1000);

  auto nals = splitAnnexB(units[0].bytes.data(), units[0].bytes.size());
  EXPECT_EQ(nals[0][1], 100);  // profile_idc: High
  // The flag sits behind two fields of variable length, so both have to be read to reach it.
  test::BitReader pps(nals[1]);
  pps.ue();                  // pic_parameter_set_id
  pps.ue();                  // seq_parameter_set_id
  EXPECT_EQ(pps.bit(), 1u);  // entropy_coding_mode_flag: CABAC

  // One decoder takes the whole stream in order, since pictures between key frames build on
  // earlier ones.
  test::H264Check check;
  int pictures = 0;
  for (const auto& u : units) pictures += check.decode(u.bytes);
  EXPECT_EQ(pictures, 78);
}

TEST_F(ScreenEncoderTest, KeyFramesAtLeastEveryFpsFrames) {
  // At 10 pictures a second by setting but 20 ms apart in time, all 25 pictures span 480 ms. The
  // one-second rule never applies, and the count of 10 places the key frames.
  ScreenEncoder e(10, 8000);
  attach(e);
  SyntheticScreen screen(320, 240);
  for (int i = 0; i < 25; ++i) e.encode(screen.capture(i), 1'000'000 + i * 20'000, ImageOrientation::up);
  e.stop();
  std::vector<int> keys;
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (units[i].key) keys.push_back(static_cast<int>(i));
  }
  EXPECT_EQ(keys, (std::vector<int>{0, 10, 20}));
}

TEST_F(ScreenEncoderTest, BitrateChangesAreClampedLoggedAndFollowed) {
  ScreenEncoder e;
  attach(e);
  e.setBitrate(5000);  // before the first picture: nothing
  EXPECT_EQ(e.currentKbps(), 0);
  EXPECT_EQ(e.geometryCeilingKbps(), 0);
  EXPECT_TRUE(notes().empty());

  SyntheticScreen screen(1179, 2556);
  auto source = PixelBuffer::make(1179, 2556);
  std::int64_t us = 1'000'000;
  auto run = [&](int frames) {
    std::size_t bytes = 0;
    for (int i = 0; i < frames; ++i) {
      // The frame number comes from the time, 59 for the first picture and one more for each after
      // it, so the motion carries on from one run to the next.
      screen.draw(us / 16'667, *source);
      std::size_t before = units.size();
      e.encode(source, us, ImageOrientation::up);
      for (std::size_t k = before; k < units.size(); ++k) bytes += units[k].bytes.size();
      us += 16'667;
    }
    return bytes;
  };
  // The first pictures set the encoder up at its ceiling, the rate from which the first change
  // below starts.
  run(30);
  EXPECT_EQ(e.geometryCeilingKbps(), 14521);
  struct Case {
    int asked, kbps;
  } cases[] = {{1000, 2500}, {100000, 14521}, {6000, 6000}};
  // Each note names the rate being left, so the expected values chain: 14521 to 2500, back to
  // 14521, then 6000.
  int previous = 14521;
  forgetNotes();
  for (const auto& c : cases) {
    e.setBitrate(c.asked);
    EXPECT_EQ(e.currentKbps(), c.kbps);
    EXPECT_EQ(notes(), std::vector<std::string>{"link feedback: bitrate " + std::to_string(previous) + " -> " +
                                                std::to_string(c.kbps) + " kbps"});
    forgetNotes();
    auto r = e.rate();
    ASSERT_TRUE(r);
    // The rate is in bits per second, with peak and buffer at one and a half times the average:
    // 6000 kbps gives 6,000,000 and 9,000,000.
    EXPECT_EQ(r->average, c.kbps * 1000LL);
    EXPECT_EQ(r->maxRate, c.kbps * 1500LL);
    EXPECT_EQ(r->buffer, c.kbps * 1500LL);
    previous = c.kbps;
  }
  // The two seconds after the change average within a fifth of the new rate.
  double kbps = static_cast<double>(run(120)) * 8 / 1000 / 2.0;
  // 120 pictures of 16,667 us last two seconds, so 1,500,000 bytes would be exactly 6000 kbps.
  EXPECT_NEAR(kbps, 6000, 1200);
}

TEST_F(ScreenEncoderTest, TurnChangeRebuildsAtTheNewCeilingAndKeepsTimeGoingForward) {
  ScreenEncoder e;
  attach(e);
  SyntheticScreen screen(1179, 2556);
  auto source = screen.capture(0);
  e.encode(source, 2'000'000, ImageOrientation::up);
  e.setBitrate(5000);
  forgetNotes();
  // The new shape discards the 5000 kbps set above and starts again at its own ceiling.
  e.encode(source, 1'000'000, ImageOrientation::right);  // earlier than the last picture
  EXPECT_EQ(notes(), std::vector<std::string>{"encoding 1920x886@60 40000 kbps (source 1179x2556, turned 90°)"});
  EXPECT_EQ(e.currentKbps(), 40000);
  e.stop();
  ASSERT_EQ(units.size(), 2u);
  // The last time sent survives the rebuild: 2,000,000 + 1000, although the picture asked for
  // 1,000,000.
  EXPECT_EQ(units[1].us, 2'001'000);
  EXPECT_TRUE(units[1].key);
}
