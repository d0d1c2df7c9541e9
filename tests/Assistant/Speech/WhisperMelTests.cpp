/*
 * Tests the log-mel block against stored reference spectra and on the properties that need no
 * reference: the fixed output size, the value of silence, and the shape of the window and filters.
 * The audio comes from fixture files, and the results are compared within 1e-4 instead of exactly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "Assistant/Speech/WhisperMel.h"
#include "SpeechFixtures.h"

using namespace tavro;
using namespace tavro::test;

TEST(WhisperMelTest, MatchesTheNumpyReference) {
  const std::vector<float> speech = readF32(fixture("ref/speech.f32"));
  const std::vector<float> longer = readF32(fixture("ref/longer.f32"));
  const std::vector<float> shortClip = readF32(fixture("ref/short.f32"));
  // The cases need more than 480000 samples here, both to take the first 480000 and to show that
  // what follows them is ignored.
  ASSERT_EQ(longer.size(), 512000u);
  WhisperMel mel80(80), mel128(128);
  struct Case {
    const char* name;
    const WhisperMel& mel;
    std::span<const float> samples;
    std::int64_t count;
    const char* reference;
  };
  // Two cases share one reference on purpose: 480000 samples and the whole 512000 must give the
  // same block. The 1 << 20 count asks for more than a block can take.
  const Case cases[] = {
      {"speech", mel80, speech, static_cast<std::int64_t>(speech.size()), "ref/mel80_speech.f32"},
      {"exactly 30 s", mel80, std::span(longer).first(480000), 480000, "ref/mel80_full.f32"},
      {"longer than 30 s", mel80, longer, static_cast<std::int64_t>(longer.size()), "ref/mel80_full.f32"},
      {"a short clip, 128 bands", mel128, shortClip, 1 << 20, "ref/mel128_short.f32"},
      {"a count below the samples", mel128, speech, 24000, "ref/mel128_speech_half.f32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> out = c.mel.compute(c.samples, c.count);
    EXPECT_LT(maxDifference(out, readF32(fixture(c.reference))), 1e-4f);
    auto [lo, hi] = std::minmax_element(out.begin(), out.end());
    EXPECT_LE(*hi - *lo, 2.0f);  // the dynamic range is 8 decades, 2 after scaling
  }
}

// An empty span, a zero count and a negative count must agree: each gives a full block of one
// constant, not an empty or shorter result.
TEST(WhisperMelTest, SilenceIsMinusOneAndAHalfEverywhere) {
  WhisperMel mel(80);
  std::vector<float> none;
  std::vector<float> some(100, 0.5f);
  for (auto out : {mel.compute(none, 10), mel.compute(some, 0), mel.compute(some, -7)}) {
    // 80 bands of 3000 frames; the 128-band block below has 128 * 3000 = 384000 values.
    ASSERT_EQ(out.size(), 240000u);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == -1.5f; }));
  }
  EXPECT_EQ(WhisperMel(128).compute(none, 0).size(), 384000u);
}

TEST(WhisperMelTest, WindowAndFilters) {
  WhisperMel mel(80);
  EXPECT_EQ(mel.mels(), 80);
  EXPECT_EQ(mel.window()[0], 0.0f);
  // An exact 1 at index 200 means that the window's period is 400, not 399.
  EXPECT_EQ(mel.window()[200], 1.0f);
  EXPECT_FLOAT_EQ(mel.window()[100], 0.5f);
  // Band 0 rises from 0 Hz: bin 0 has no weight, and the first band peaks at its centre, which
  // lies below the second bin (40 Hz) for 80 bands.
  for (std::int64_t m = 0; m < 80; ++m) EXPECT_EQ(mel.filter(m)[0], 0.0f);
  EXPECT_GT(mel.filter(0)[1], 0.0f);
  // The highest bin has no weight in the last band, just as bin 0 has none in any band.
  EXPECT_EQ(mel.filter(79)[200], 0.0f);
  EXPECT_THROW(WhisperMel(0), std::invalid_argument);
}
