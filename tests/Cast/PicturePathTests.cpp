#include <gtest/gtest.h>

#include "Cast/CastReceiver.h"
#include "CastStreams.h"
#include "LogLines.h"
#include "Platform/Log/LinkLog.h"
#include "Platform/Video/RecordingVideoSink.h"
#include "Platform/Video/VideoFormat.h"
#include "TestClock.h"

using namespace tavro;

namespace {

using Unit = AnnexBParser::Unit;

std::vector<Unit> unitsOf(const std::vector<test::StreamUnit>& source) {
  test::UnitLog log;
  log.parser.feed(test::castStream(source));
  return std::move(log.units);
}

// A slice that names a picture parameter set that does not exist: the decoder refuses it.
Unit brokenSlice(const Unit& like) {
  Unit u = like;
  u.key = false;
  // 0x41: a non-IDR slice; then first_mb_in_slice 0, slice_type 0, pic_parameter_set_id 200.
  u.nals = {Bytes{0x41, 0xC0, 0x64, 0x80}};
  return u;
}

std::string eventText(const CastReceiverEvent& e) {
  switch (e.kind) {
    case CastReceiverEvent::Kind::picture: return "picture " + std::to_string(e.width) + "x" + std::to_string(e.height);
    case CastReceiverEvent::Kind::connected: return "connected " + e.text;
    case CastReceiverEvent::Kind::disconnected: return "disconnected " + e.text;
    case CastReceiverEvent::Kind::failed: return "failed " + e.text;
    case CastReceiverEvent::Kind::listening: return "listening";
  }
  return {};
}

class PicturePath : public ::testing::Test {
 protected:
  void SetUp() override {
    LinkLog::clear();
    CastReceiver::Options o;
    o.sink = sink;
    o.audioOutput = ManualAudioOutput::factory(std::make_shared<ManualAudioOutput::Record>());
    rx = CastReceiver::make(o);
    rx->onEvent = [this](const CastReceiverEvent& e) { events.push_back(eventText(e)); };
  }
  void decode(const Unit& u) {
    rx->onQueue([&] { rx->decode(u); });
    DispatchQueue::drainMain();
  }
  std::vector<std::string> takeEvents() { return std::exchange(events, {}); }
  std::vector<std::string> takeLog() {
    auto l = test::logLinesOf("VeziDiveRx");
    LinkLog::clear();
    return l;
  }

  test::ScopedVirtualClock clock;
  std::shared_ptr<RecordingVideoSink> sink = std::make_shared<RecordingVideoSink>();
  std::shared_ptr<CastReceiver> rx;
  std::vector<std::string> events;
};

}  // namespace

TEST_F(PicturePath, EveryPictureOfARecordedStreamDecodesAtItsCroppedSize) {
  auto units = unitsOf(test::encodedScreen(1920, 886, 8));
  ASSERT_EQ(units.size(), 8u);
  auto facts = parseSps(*units[0].sps);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->codedHeight, 896);  // whole macroblocks; the SPS crops 10 lines away
  for (auto& u : units) decode(u);
  EXPECT_EQ(takeEvents(), std::vector<std::string>{"picture 1920x886"});
  EXPECT_EQ(takeLog(), std::vector<std::string>{"I stream is video/avc 1920x886"});
  EXPECT_EQ(sink->shown(), 8u);
  for (auto& size : sink->sizes()) EXPECT_EQ(size, std::make_pair(1920, 886));
  const auto latest = sink->latest();
  ASSERT_TRUE(latest);
  // The picture is the synthetic screen: the frame-number marker of the last one reads back.
  EXPECT_EQ(test::frameNumberOf(*latest), 7);
}

TEST_F(PicturePath, FormatsAreBuiltOnlyFromKeyUnitsWithNewSets) {
  auto units = unitsOf(test::encodedScreen(640, 360, 6));
  ASSERT_EQ(units.size(), 6u);
  ASSERT_TRUE(units[0].key);

  // Before any format nothing is shown and nothing said, also for a key unit without its sets.
  decode(units[1]);
  Unit bare = units[0];
  bare.sps.reset();
  decode(bare);
  EXPECT_TRUE(takeEvents().empty());
  EXPECT_TRUE(takeLog().empty());
  EXPECT_EQ(sink->shown(), 0u);

  decode(units[0]);
  decode(units[1]);
  EXPECT_EQ(takeEvents(), std::vector<std::string>{"picture 640x360"});
  EXPECT_EQ(takeLog(), std::vector<std::string>{"I stream is video/avc 640x360"});

  // The same sets again: no new format. A PPS that differs in its bytes only: a new one, same size.
  decode(units[0]);
  EXPECT_TRUE(takeEvents().empty());
  Unit newPps = units[0];
  newPps.pps->push_back(0x00);
  decode(newPps);
  EXPECT_EQ(takeEvents(), std::vector<std::string>{"picture 640x360"});
  EXPECT_EQ(takeLog(), std::vector<std::string>{"I stream changed to 640x360"});
  // Non-key units never change the format, whatever sets they carry.
  Unit p = units[2];
  p.pps->push_back(0x00);
  p.pps->push_back(0x00);
  decode(p);
  EXPECT_TRUE(takeEvents().empty());
  EXPECT_EQ(sink->shown(), 5u);
}

TEST_F(PicturePath, SetsThatMakeNoFormatHoldPicturesBackUntilTheNextKeyUnit) {
  auto units = unitsOf(test::encodedScreen(640, 360, 6));
  decode(units[0]);
  decode(units[1]);
  takeEvents();
  takeLog();
  Unit broken = units[0];
  broken.sps = Bytes{0x67, 0x64};  // cut short
  decode(broken);
  EXPECT_EQ(takeLog(), std::vector<std::string>{"W could not build a format from the SPS/PPS"});
  // The pictures after it belong to the broken sets: none is drawn against the old format.
  decode(units[2]);
  decode(units[3]);
  EXPECT_EQ(sink->shown(), 2u);
  decode(units[0]);
  decode(units[1]);
  EXPECT_EQ(sink->shown(), 4u);
  EXPECT_TRUE(takeEvents().empty());
  EXPECT_TRUE(takeLog().empty());
}

TEST_F(PicturePath, AFailedDecoderWaitsForTheNextKeyUnit) {
  auto units = unitsOf(test::encodedScreen(640, 360, 8));
  decode(units[0]);
  decode(units[1]);
  decode(brokenSlice(units[2]));
  ASSERT_EQ(rx->displayLayer()->status(), SampleBufferDisplayLayer::Status::failed);
  takeLog();
  const auto before = sink->shown();
  decode(units[2]);  // sees the failure: reported once, the layer flushed, this unit dropped
  decode(units[3]);
  EXPECT_EQ(rx->displayLayer()->status(), SampleBufferDisplayLayer::Status::unknown);
  auto log = takeLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("W decoder failed (", 0), 0u) << log[0];
  EXPECT_NE(log[0].find(") — waiting for the next keyframe"), std::string::npos);
  EXPECT_EQ(sink->shown(), before);
  decode(units[0]);
  decode(units[1]);
  EXPECT_EQ(sink->shown(), before + 2);

  // A failure seen on a key unit shows that unit at once.
  decode(brokenSlice(units[2]));
  decode(units[0]);
  EXPECT_EQ(takeLog().size(), 1u);
  EXPECT_EQ(sink->shown(), before + 3);
}

TEST_F(PicturePath, StopForgetsTheFormatAndClearsThePicture) {
  auto units = unitsOf(test::encodedScreen(640, 360, 2));
  decode(units[0]);
  rx->stop();
  DispatchQueue::drainMain();
  EXPECT_EQ(sink->clears(), 1u);
  EXPECT_FALSE(sink->latest());
  decode(units[1]);  // no format any more
  decode(units[0]);
  EXPECT_EQ(takeLog(), (std::vector<std::string>{"I stream is video/avc 640x360", "I stream is video/avc 640x360"}));
}

TEST(PictureSample, SlicesBecomeOneLengthPrefixedBlock) {
  auto units = unitsOf(test::encodedScreen(320, 240, 1));
  auto format = CastReceiver::makeFormat(*units[0].sps, *units[0].pps);
  ASSERT_TRUE(format);
  const std::vector<Bytes> slices{Bytes{0x65, 1, 2}, Bytes{0x65, 3}, Bytes{0x65, 4, 5, 6, 7}};
  auto s = CastReceiver::sample(slices, format);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->data(), (Bytes{0, 0, 0, 3, 0x65, 1, 2, 0, 0, 0, 2, 0x65, 3, 0, 0, 0, 5, 0x65, 4, 5, 6, 7}));
  EXPECT_EQ(s->sampleCount(), 1u);
  EXPECT_EQ(s->totalSampleSize(), s->data().size());
  EXPECT_TRUE(s->displayImmediately);
  EXPECT_EQ(s->format(), format);
  EXPECT_EQ(format->nalLengthSize(), 4);
  EXPECT_FALSE(CastReceiver::makeFormat(Bytes{0x67}, *units[0].pps));
  EXPECT_FALSE(CastReceiver::makeFormat(*units[0].sps, Bytes{0x68}));
}

namespace {

// An SPS of the High profile for 640 x 368 with the given chroma_format_idc and a scaling list
// whose first step is `delta`, written bit by bit (Exp-Golomb codes, emulation prevention added).
Bytes highProfileSps(std::uint64_t chroma, std::int64_t delta) {
  std::vector<bool> bits;
  auto put = [&](std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bits.push_back((v >> i) & 1);
  };
  auto ue = [&](std::uint64_t k) {
    int zeros = 0;
    while ((k + 1) >> (zeros + 1)) ++zeros;
    put(0, zeros);
    put(k + 1, zeros + 1);
  };
  auto se = [&](std::int64_t v) { ue(v > 0 ? std::uint64_t(2 * v - 1) : std::uint64_t(-2 * v)); };
  put(100, 8);  // profile_idc: High
  put(0, 8);
  put(40, 8);  // level_idc
  ue(0);       // seq_parameter_set_id
  ue(chroma);  // chroma_format_idc
  ue(0);       // bit depths
  ue(0);
  put(0, 1);  // qpprime_y_zero_transform_bypass_flag
  put(1, 1);  // seq_scaling_matrix_present_flag
  put(1, 1);  // the first list is present
  se(delta);
  for (int j = 1; j < 16; ++j) se(0);
  put(0, 7);  // the other seven lists are not
  ue(0);      // log2_max_frame_num_minus4
  ue(2);      // pic_order_cnt_type
  ue(1);      // max_num_ref_frames
  put(0, 1);  // gaps_in_frame_num_value_allowed_flag
  ue(39);     // 640 pixels wide
  ue(22);     // 368 high
  put(1, 1);  // frame_mbs_only_flag
  put(1, 1);  // direct_8x8_inference_flag
  put(0, 1);  // frame_cropping_flag
  put(0, 1);  // vui_parameters_present_flag
  put(1, 1);  // the stop bit
  while (bits.size() % 8) bits.push_back(false);
  Bytes out{0x67};
  int zeros = 0;
  for (std::size_t i = 0; i < bits.size(); i += 8) {
    std::uint8_t b = 0;
    for (int k = 0; k < 8; ++k) b = static_cast<std::uint8_t>(b << 1 | bits[i + k]);
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

}  // namespace

// A scaling list's steps lie in -128..127 and chroma_format_idc in 0..3; an SPS outside them
// makes no picture (a step used to overflow the scale's arithmetic, and a chroma format of 2^31
// or more read as a negative one and passed).
TEST(SequenceParameterSet, FieldsOutOfTheirRangesDoNotParse) {
  struct Case {
    std::uint64_t chroma;
    std::int64_t delta;
    bool parses;
  };
  for (Case c : {Case{1, 0, true}, Case{1, 127, true}, Case{1, -128, true}, Case{1, 128, false}, Case{1, -129, false},
                 Case{1, INT32_MAX, false}, Case{1, INT32_MIN + 1, false}, Case{4, 0, false},
                 Case{0x80000000, 0, false}, Case{0xFFFFFFFE, 0, false}}) {
    SCOPED_TRACE(std::to_string(c.chroma) + " " + std::to_string(c.delta));
    auto facts = parseSps(highProfileSps(c.chroma, c.delta));
    ASSERT_EQ(facts.has_value(), c.parses);
    if (c.parses) {
      EXPECT_EQ(std::make_pair(facts->width, facts->height), std::make_pair(640, 368));
    }
  }
}
