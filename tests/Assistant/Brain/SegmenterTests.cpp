/*
 * Feeds BrainSegmenter chunks of 16-bit samples and checks where it ends an utterance. feed
 * collects samples and returns the segments it finished as floats, cut ends the utterance on
 * request, and snapshot copies what is held. The live flag lowers the length cap and adds cuts at
 * pauses, which are found by comparing each chunk's level with a running estimate of the speech
 * level. A default chunk of 320 samples is 20 ms at 16 kHz.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Assistant/Brain/BrainSegmenter.h"

using namespace tavro;

namespace {

// A chunk whose level (root-mean-square in 16-bit units) is exactly `level`.
std::vector<std::int16_t> chunk(int level, std::size_t n = 320) {
  // Alternating between plus and minus level makes each square equal to level squared, so the mean
  // is exact for any length above zero.
  std::vector<std::int16_t> c(n);
  for (std::size_t i = 0; i < n; ++i) c[i] = static_cast<std::int16_t>(i % 2 ? -level : level);
  return c;
}

// Feeds `count` chunks; returns the 1-based number of the chunk that returned a segment (0 when
// none did) and that segment's length.
std::pair<int, std::size_t> feedUntilSegment(BrainSegmenter& seg, const std::vector<std::int16_t>& c, int count,
                                             bool live) {
  for (int i = 1; i <= count; ++i) {
    auto out = seg.feed(c, live);
    if (!out.empty()) return {i, out.front().size()};
  }
  return {0, 0};
}

}  // namespace

TEST(BrainSegmenterTest, CutKeepsUtterancesOfAtLeastTheMinimum) {
  struct Case {
    int samples;
    bool kept;
  };
  // 5600 samples, 0.35 s, is the smallest utterance kept. One sample fewer is thrown away, and the
  // held count goes back to zero either way.
  for (Case c : {Case{5599, false}, Case{5600, true}, Case{0, false}}) {
    BrainSegmenter seg;
    seg.feed(chunk(1000, static_cast<std::size_t>(c.samples)), false);
    auto out = seg.cut();
    EXPECT_EQ(out.has_value(), c.kept) << c.samples;
    if (out) {
      EXPECT_EQ(out->size(), static_cast<std::size_t>(c.samples));
      EXPECT_FLOAT_EQ((*out)[0], 1000.0f / 32768.0f);
      EXPECT_FLOAT_EQ((*out)[1], -1000.0f / 32768.0f);
    }
    EXPECT_EQ(seg.segN(), 0);
  }
}

TEST(BrainSegmenterTest, CutsAreLoggedWithTheirLength) {
  BrainSegmenter seg;
  std::vector<std::string> lines;
  seg.setLog([&](const std::string& l) { lines.push_back(l); });
  seg.cut();  // nothing held: no line
  seg.feed(chunk(500, 100), false);
  seg.cut();
  // No cut is called here: 190400 samples lie 1600 below the cap, where feed ends the segment
  // itself, and 190400 / 16000 gives the logged 11.9 s.
  seg.feed(chunk(500, 190400), false);
  EXPECT_EQ(lines, (std::vector<std::string>{"segment too short (100 samples) — discarded",
                                             "segment cut: 11.9 s queued for the ASR"}));
}

TEST(BrainSegmenterTest, LengthCapEndsTheUtteranceJustBeforeIt) {
  struct Case {
    bool live;
    int chunkNumber;
    std::size_t length;
  };
  // The cut comes once the held count is within 1600 samples of the cap: 192000 - 1600 = 190400 is
  // 595 chunks, and 128000 - 1600 = 126400 is 395.
  for (Case c : {Case{false, 595, 190400}, Case{true, 395, 126400}}) {
    BrainSegmenter seg;
    EXPECT_EQ(feedUntilSegment(seg, chunk(8000), 2000, c.live), std::make_pair(c.chunkNumber, c.length))
        << (c.live ? "live" : "not live");
    EXPECT_EQ(seg.segN(), 0);
  }
  BrainSegmenter seg;
  EXPECT_EQ(seg.capSamples(false), 192000);
  EXPECT_EQ(seg.capSamples(true), 128000);
}

TEST(BrainSegmenterTest, OneFeedPastTheCapCutsBeforeTheOverflowingSample) {
  BrainSegmenter seg;
  std::vector<std::int16_t> ramp(200000);
  // The value tells a sample's position while staying within 16 bits, so the checks below can
  // prove that the segment ends at sample 191999 and the remainder starts at 192000.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::int16_t>(i % 30000);
  auto out = seg.feed(ramp, false);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].size(), 192000u);
  EXPECT_FLOAT_EQ(out[0].back(), static_cast<float>(191999 % 30000) / 32768.0f);
  EXPECT_EQ(seg.segN(), 8000);
  auto rest = seg.snapshot(0);
  ASSERT_TRUE(rest);
  EXPECT_FLOAT_EQ(rest->front(), static_cast<float>(192000 % 30000) / 32768.0f);

  // Switching to live while more than the live cap is held cuts at the next sample.
  BrainSegmenter switching;
  // 130000 is above the live cap but below the other one, so nothing is cut yet.
  switching.feed(chunk(3000, 130000), false);
  out = switching.feed(chunk(3000), true);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].size(), 130000u);
  EXPECT_EQ(switching.segN(), 320);
}

TEST(BrainSegmenterTest, LivePauseNeedsEnoughSpeechAndEnoughQuiet) {
  struct Case {
    int speechChunks;
    int cutOnQuietChunk;
    std::size_t length;
  };
  // 2.6 s of speech: the 23rd quiet chunk (460 ms) cuts. 2 s: the quiet adds up, but the cut
  // waits until the utterance reaches 40000 samples (the 25th quiet chunk).
  for (Case c : {Case{130, 23, 48960}, Case{100, 25, 40000}}) {
    BrainSegmenter seg;
    ASSERT_EQ(feedUntilSegment(seg, chunk(8000), c.speechChunks, true).first, 0);
    EXPECT_EQ(feedUntilSegment(seg, chunk(1000), 40, true), std::make_pair(c.cutOnQuietChunk, c.length))
        << c.speechChunks;
    EXPECT_EQ(seg.quietRunMs(), 0);
  }
}

TEST(BrainSegmenterTest, NotLiveNeverCutsAtPausesNorTracksTheLevel) {
  BrainSegmenter seg;
  feedUntilSegment(seg, chunk(8000), 130, false);
  // Altogether 230 chunks, 73600 samples, stay well below the cap, so a cut here could come from a
  // pause only.
  EXPECT_EQ(feedUntilSegment(seg, chunk(1000), 100, false).first, 0);
  EXPECT_EQ(seg.speechEnergy(), 0);
  EXPECT_EQ(seg.quietRunMs(), 0);
}

TEST(BrainSegmenterTest, DigitalSilenceNeverMakesAPause) {
  BrainSegmenter seg;
  // Zero samples leave the estimate at zero, and without a speech level there is nothing to be
  // quieter than. The live length cap ends the segment instead.
  EXPECT_EQ(feedUntilSegment(seg, chunk(0), 500, true), std::make_pair(395, std::size_t(126400)));
  EXPECT_EQ(seg.speechEnergy(), 0);
}

TEST(BrainSegmenterTest, LevelEstimateFollowsOnlyChunksAboveHalfOfIt) {
  BrainSegmenter seg;
  seg.feed(chunk(8000), true);
  EXPECT_DOUBLE_EQ(seg.speechEnergy(), 8000);
  seg.feed(chunk(10000), true);
  // The first chunk sets the estimate outright; later ones move it by a twentieth, here from 8000
  // to 8100.
  EXPECT_DOUBLE_EQ(seg.speechEnergy(), 0.95 * 8000 + 0.05 * 10000);
  const double estimate = seg.speechEnergy();

  seg.feed(chunk(1000), true);
  // 100 samples are 6.25 ms, rounded down to 6, on top of the 20 ms before.
  seg.feed(chunk(1000, 100), true);  // a 100-sample chunk counts 6 ms
  EXPECT_EQ(seg.quietRunMs(), 26);
  // Louder than a quarter, softer than half: not quiet, and the estimate stays.
  seg.feed(chunk(3000), true);
  EXPECT_EQ(seg.quietRunMs(), 0);
  EXPECT_DOUBLE_EQ(seg.speechEnergy(), estimate);
}

TEST(BrainSegmenterTest, EmptyChunkChangesNothingButMayForceTheCut) {
  BrainSegmenter seg;
  seg.feed(chunk(8000), true);
  seg.feed(chunk(1000), true);
  const double e = seg.speechEnergy();
  EXPECT_TRUE(seg.feed({}, true).empty());
  EXPECT_EQ(seg.quietRunMs(), 20);
  EXPECT_DOUBLE_EQ(seg.speechEnergy(), e);
  EXPECT_EQ(seg.segN(), 640);

  // The length check runs even when no sample was added, so a count raised from outside to the
  // live threshold is cut at once.
  seg.setSegN(126400);
  auto out = seg.feed({}, true);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].size(), 126400u);
}

TEST(BrainSegmenterTest, ResetKeepsTheLevelEstimate) {
  BrainSegmenter seg;
  feedUntilSegment(seg, chunk(8000), 50, true);
  seg.reset();
  EXPECT_EQ(seg.segN(), 0);
  EXPECT_DOUBLE_EQ(seg.speechEnergy(), 8000);
  // Had the reset cleared the estimate, this chunk would have set it to 1000 and passed for
  // speech.
  seg.feed(chunk(1000), true);
  EXPECT_EQ(seg.quietRunMs(), 20) << "the first chunk after a reset is judged against the old estimate";
}

TEST(BrainSegmenterTest, SnapshotCopiesWithoutCutting) {
  BrainSegmenter seg;
  // One sample below the minimum gives nothing; exactly the minimum gives a copy, and the held
  // count stays as it was.
  seg.feed(chunk(2000, 11199), false);
  EXPECT_FALSE(seg.snapshot(11200));
  seg.feed(chunk(2000, 1), false);
  auto snap = seg.snapshot(11200);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->size(), 11200u);
  EXPECT_EQ(seg.segN(), 11200);
}

TEST(BrainSegmenterTest, OwnerSetCountStaysInsideTheBuffer) {
  BrainSegmenter seg;
  // The count is clamped at both ends, to the buffer's size and to zero. With the buffer full, a
  // single further sample forces a cut.
  seg.setSegN(1 << 30);
  EXPECT_EQ(seg.segN(), BrainSegmenter::BUFFER_SAMPLES);
  EXPECT_EQ(seg.feed(chunk(100, 1), false).size(), 1u);
  seg.setSegN(-5);
  EXPECT_EQ(seg.segN(), 0);
}
