/*
 * Feeds H.264 byte streams to the Annex B parser and compares the units it hands on, with their
 * slices, key flag and parameter sets, to what was put in. Real encoder streams are cut in many
 * ways to show that block borders do not matter, while small hand-built streams pin where a unit
 * ends. UnitLog gathers the units from the parser's callback, so a unit still in progress does not
 * appear until something closes it.
 */
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/bsf.h>
#include <libavutil/opt.h>
}

#include <random>
#include <string>

#include "CastStreams.h"
#include "LogLines.h"
#include "Platform/Log/LinkLog.h"

using namespace tavro;
using tavro::test::StreamUnit;
using tavro::test::UnitLog;

namespace {

using Unit = AnnexBParser::Unit;

// A NAL unit with a start code: its header byte, then a first payload byte whose top bit is the
// slice's "first_mb_in_slice is 0" mark, then filler.
Bytes nal(std::uint8_t header, bool firstMbZero = true, std::uint8_t fill = 0x11, bool fourByteStart = true) {
  Bytes b = fourByteStart ? Bytes{0, 0, 0, 1} : Bytes{0, 0, 1};
  b.push_back(header);
  // 0x88 starts with a 1 bit, which is how the slice header codes first_mb_in_slice 0. 0x08 starts
  // with a 0 bit, so the slice continues a picture.
  b.push_back(firstMbZero ? 0x88 : 0x08);
  // The fill ends the NAL and must not be zero, as zeros in front of the next start code could be
  // taken for part of it.
  b.push_back(fill);
  b.push_back(fill);
  return b;
}
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Bytes AUD{0, 0, 0, 1, 0x09, 0xF0};
// The low five bits of the header give the type: 0x67 is 7 (SPS), 0x68 is 8 (PPS), 0x06 is 6
// (SEI), 0x65 is 5 (IDR slice) and 0x41 is 1 (other slice). The different fills let a test tell
// the first pair of sets from the second.
const Bytes SPS1 = nal(0x67, true, 0xA1), PPS1 = nal(0x68, true, 0xB1);
const Bytes SPS2 = nal(0x67, true, 0xA2), PPS2 = nal(0x68, true, 0xB2);
const Bytes SEI = nal(0x06, true, 0x05);
const Bytes IDR = nal(0x65), P = nal(0x41);

// One line per unit: "key 3 slices sps A1 pps B1" (the fill byte names the parameter set).
std::string describe(const Unit& u) {
  // The last byte of a set built by nal() is its fill, so SPS1 gives "A1". A missing set gives
  // "-". Three chars hold two hex digits and the terminator.
  auto tag = [](const std::optional<Bytes>& ps) {
    if (!ps) return std::string("-");
    char t[3];
    std::snprintf(t, sizeof t, "%02X", ps->back());
    return std::string(t);
  };
  return std::string(u.key ? "key " : "non-key ") + std::to_string(u.nals.size()) + " slices sps " + tag(u.sps) +
         " pps " + tag(u.pps);
}

std::vector<std::string> describeAll(const std::vector<Unit>& units) {
  std::vector<std::string> out;
  for (auto& u : units) out.push_back(describe(u));
  return out;
}

// The cuts are offsets from the start of the stream and must ascend, as cut - at is unsigned. With
// no cuts the stream goes in whole. A unit that is still open at the end is not in the result.
std::vector<Unit> parseInBlocks(const Bytes& stream, const std::vector<std::size_t>& cuts) {
  UnitLog log;
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    log.parser.feed(stream.data() + at, cut - at);
    at = cut;
  }
  log.parser.feed(stream.data() + at, stream.size() - at);
  return std::move(log.units);
}

bool sameUnits(const std::vector<Unit>& a, const std::vector<Unit>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].nals != b[i].nals || a[i].key != b[i].key || a[i].sps != b[i].sps || a[i].pps != b[i].pps) return false;
  }
  return true;
}

// Every way of cutting the stream the reader may meet: whole, a byte at a time, random blocks,
// and a cut inside every start code and between every NAL header and the byte after it.
void expectSplitIndependent(const Bytes& stream, const std::vector<Unit>& whole) {
  // Cutting at 1 to size - 1 makes each block a single byte, so the parser must carry its whole
  // state from one call to the next.
  std::vector<std::size_t> everyByte;
  for (std::size_t i = 1; i < stream.size(); ++i) everyByte.push_back(i);
  EXPECT_TRUE(sameUnits(parseInBlocks(stream, everyByte), whole)) << "one byte at a time";

  std::mt19937 rng(20);
  for (int round = 0; round < 5; ++round) {
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0;;) {
      // Blocks are 1 to 3000 bytes long; the fixed seed repeats the same cuts in each run.
      at += 1 + rng() % 3000;
      if (at >= stream.size()) break;
      cuts.push_back(at);
    }
    EXPECT_TRUE(sameUnits(parseInBlocks(stream, cuts), whole)) << "random blocks, round " << round;
  }

  std::vector<std::size_t> tricky;
  for (std::size_t i = 0; i + 3 < stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      // For 0, 0, 1 at i, the first two cuts fall inside the start code, i + 3 falls before the
      // header and i + 4 right after it, where the first-slice bit has not arrived yet.
      for (std::size_t c : {i + 1, i + 2, i + 3, i + 4}) {
        // Start codes close together give overlapping cuts: codes at 0 and 3 both ask for 4.
        // Skipping what is not beyond the last cut keeps the list ascending and without repeats.
        if (c < stream.size() && (tricky.empty() || tricky.back() < c)) tricky.push_back(c);
      }
    }
  }
  EXPECT_TRUE(sameUnits(parseInBlocks(stream, tricky), whole)) << "cut in start codes and after headers";
}

// The slices (types 1 and 5) of an Annex B unit, as the parser hands them on.
std::vector<Bytes> slicesOf(const Bytes& annexB) {
  std::vector<Bytes> out;
  for (auto& n : test::nalsOf(annexB)) {
    // The bytes come without their start code, so the first one is the header, and its low five
    // bits are the type.
    int type = n[0] & 0x1F;
    if (type == 1 || type == 5) out.push_back(n);
  }
  return out;
}

// The count may be lower than the number of source units when the last one is still open. A wrong
// count ends this helper before the loop could index past the units, but the calling test goes on.
void expectUnitsOf(const std::vector<StreamUnit>& source, const std::vector<Unit>& units, std::size_t count) {
  ASSERT_EQ(units.size(), count);
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(units[i].nals, slicesOf(source[i].annexB)) << "unit " << i;
    EXPECT_EQ(units[i].key, source[i].key) << "unit " << i;
    EXPECT_TRUE(units[i].sps && units[i].pps) << "unit " << i;
  }
}

}  // namespace

TEST(AnnexBParser, X264StreamsGiveTheSameUnitsHoweverTheyAreCut) {
  for (const auto& source : {test::fixtureStream(), test::encodedScreen(640, 360, 12)}) {
    ASSERT_FALSE(source.empty());
    const Bytes stream = test::castStream(source);
    UnitLog whole;
    whole.parser.feed(stream);
    // The delimiter after each unit hands it on at once: no unit waits for the next picture.
    expectUnitsOf(source, whole.units, source.size());
    expectSplitIndependent(stream, whole.units);
  }
}

// Here the delimiter comes in front of each unit instead of after it, so a unit is known to be
// complete only when the next one starts.
TEST(AnnexBParser, DelimitersInFrontOfUnitsAsTheMetadataFilterWritesThem) {
  auto source = test::fixtureStream();
  const AVBitStreamFilter* filter = av_bsf_get_by_name("h264_metadata");
  ASSERT_NE(filter, nullptr);
  AVBSFContext* bsf = nullptr;
  ASSERT_EQ(av_bsf_alloc(filter, &bsf), 0);
  // The codec must be set before the filter is initialised, as initialisation checks it against
  // the codecs that the filter supports.
  bsf->par_in->codec_id = AV_CODEC_ID_H264;
  ASSERT_EQ(av_opt_set(bsf->priv_data, "aud", "insert", 0), 0);
  ASSERT_EQ(av_bsf_init(bsf), 0);
  Bytes stream;
  AVPacket* pkt = av_packet_alloc();
  for (auto& u : source) {
    av_new_packet(pkt, static_cast<int>(u.annexB.size()));
    std::copy(u.annexB.begin(), u.annexB.end(), pkt->data);
    // Sending hands the packet's data over to the filter and leaves the packet blank, so the same
    // packet can receive the output and then carry the next unit.
    ASSERT_EQ(av_bsf_send_packet(bsf, pkt), 0);
    // The output is drained until the filter asks for more input, before the next packet is sent.
    while (av_bsf_receive_packet(bsf, pkt) == 0) {
      stream.insert(stream.end(), pkt->data, pkt->data + pkt->size);
      av_packet_unref(pkt);
    }
  }
  av_packet_free(&pkt);
  av_bsf_free(&bsf);
  // The filter's first start code has four bytes, so index 4 is the first header; type 9 is the
  // delimiter.
  ASSERT_EQ(stream[4] & 0x1F, 9) << "the filter puts a delimiter first";

  UnitLog whole;
  whole.parser.feed(stream);
  // Each unit leaves with the delimiter of the next; the last one waits for more bytes.
  expectUnitsOf(source, whole.units, source.size() - 1);
  // This must run before the closing delimiter is fed: the stream being cut does not contain it,
  // so the expected units must still lack the last one.
  expectSplitIndependent(stream, whole.units);
  whole.parser.feed(AUD.data(), AUD.size());
  expectUnitsOf(source, whole.units, source.size());
}

TEST(AnnexBParser, UnitBoundariesAndParameterSets) {
  struct Case {
    const char* what;
    Bytes stream;
    std::vector<std::string> units;
  };
  // These slices have the first-slice bit clear, so they join the open picture instead of starting
  // one.
  const Bytes IDR_CONT = nal(0x65, false), P_CONT = nal(0x41, false);
  const std::vector<Case> cases = {
      {"delimited key and non-key units",
       AUD + SPS1 + PPS1 + IDR + AUD + P + AUD,
       {"key 1 slices sps A1 pps B1", "non-key 1 slices sps A1 pps B1"}},
      {"parameter sets and SEI before the first slice make no unit",
       SEI + SPS1 + PPS1 + SEI + IDR + AUD,
       {"key 1 slices sps A1 pps B1"}},
      {"three slices of one picture, a fourth opens the next without a delimiter",
       SPS1 + PPS1 + P + P_CONT + P_CONT + P + AUD,
       {"non-key 3 slices sps A1 pps B1", "non-key 1 slices sps A1 pps B1"}},
      {"new sets reach the next unit only",
       SPS1 + PPS1 + IDR + AUD + P + SPS2 + PPS2 + IDR + AUD,
       {"key 1 slices sps A1 pps B1", "non-key 1 slices sps A1 pps B1", "key 1 slices sps A2 pps B2"}},
      {"an IDR slice makes the unit key", SPS1 + PPS1 + IDR + P_CONT + AUD, {"key 2 slices sps A1 pps B1"}},
      {"an empty NAL changes nothing",
       SPS1 + PPS1 + Bytes{0, 0, 1, 0, 0, 1} + IDR + IDR_CONT + AUD,
       {"key 2 slices sps A1 pps B1"}},
      {"end of sequence and filler open no unit",
       SPS1 + PPS1 + IDR + nal(0x0A) + nal(0x0C) + IDR_CONT + AUD,
       {"key 2 slices sps A1 pps B1"}},
  };
  // A fresh parser for each case keeps parameter sets from leaking into the next one.
  for (const Case& c : cases) {
    UnitLog log;
    log.parser.feed(c.stream);
    EXPECT_EQ(describeAll(log.units), c.units) << c.what;
  }
}

// The start code is not part of what is handed on: the slice begins with its header 0x65 and the
// set with 0x67, whichever start code came first.
TEST(AnnexBParser, ThreeAndFourByteStartCodesGiveTheSameBytes) {
  UnitLog four, three;
  four.parser.feed(SPS1 + PPS1 + nal(0x65, true, 0x33, true) + AUD);
  three.parser.feed(SPS1 + PPS1 + nal(0x65, true, 0x33, false) + AUD);
  ASSERT_EQ(four.units.size(), 1u);
  ASSERT_TRUE(sameUnits(four.units, three.units));
  EXPECT_EQ(four.units[0].nals[0], (Bytes{0x65, 0x88, 0x33, 0x33}));
  EXPECT_EQ(*four.units[0].sps, (Bytes{0x67, 0x88, 0xA1, 0xA1}));
}

TEST(AnnexBParser, WithoutACallbackUnitsAreStillClosed) {
  UnitLog log;
  auto callback = std::move(log.parser.onUnit);
  // A moved-from callback is not sure to be empty, so it is cleared explicitly.
  log.parser.onUnit = nullptr;
  log.parser.feed(SPS1 + PPS1 + IDR + AUD);
  log.parser.onUnit = std::move(callback);
  log.parser.feed(P + AUD);
  // The IDR unit was closed while nobody listened and is not delivered later, nor do its slices
  // join the next unit. Its parameter sets still apply.
  EXPECT_EQ(describeAll(log.units), std::vector<std::string>{"non-key 1 slices sps A1 pps B1"});
}

TEST(AnnexBParser, ResetForgetsTheParameterSetsAndTheUnitInProgress) {
  UnitLog log;
  log.parser.feed(SPS1 + PPS1 + IDR + AUD + P);
  log.parser.reset();
  // The slice before the reset is gone: the next unit has one slice, not two, and no sets until
  // SPS2 and PPS2 arrive. The callback outlives the reset.
  log.parser.feed(P + AUD + SPS2 + PPS2 + IDR + AUD);
  EXPECT_EQ(describeAll(log.units),
            (std::vector<std::string>{"key 1 slices sps A1 pps B1", "non-key 1 slices sps - pps -",
                                      "key 1 slices sps A2 pps B2"}));
}

TEST(AnnexBParser, AHugeNalIsDroppedAndSplittingGoesOn) {
  // The log is shared by the process, so it is emptied before its lines are counted.
  LinkLog::clear();
  UnitLog log;
  log.parser.feed(SPS1 + PPS1 + IDR);
  const Bytes head{0, 0, 1, 0x21, 0x00};  // a slice that continues the picture (first_mb_in_slice not 0)
  log.parser.feed(head);
  // The NAL in progress is kept from its header on: 2 bytes so far; exactly 8 MiB is still allowed.
  Bytes filler(AnnexBParser::maxBuffered - 2, 0x55);
  // The filler has no zero bytes, so no start code can end the NAL early. Together with the two
  // bytes already kept it reaches the limit exactly.
  log.parser.feed(filler);
  EXPECT_EQ(test::countInLog("dropping the buffer"), 0);
  // One byte more makes 8388609, the first size that is refused.
  log.parser.feed(Bytes{0x55});
  EXPECT_EQ(test::logLinesOf("VeziDiveRx"),
            std::vector<std::string>{"W no access-unit boundary in 8388609 bytes — dropping the buffer"});
  // Dropping the buffer is milder than a reset: the sets survive, so the later P unit still
  // carries A1 and B1.
  log.parser.feed(AUD + P + AUD);
  // The slice gathered before the big NAL still leaves with its unit; the big NAL is lost.
  EXPECT_EQ(describeAll(log.units),
            (std::vector<std::string>{"key 1 slices sps A1 pps B1", "non-key 1 slices sps A1 pps B1"}));
}
