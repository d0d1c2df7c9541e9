/*
 * Checks the log-mel block from three sides: against stored reference spectra within a tolerance,
 * against the one-frame-at-a-time computation bit for bit, and on fixed properties such as the
 * silence value and the window's shape. A separate test holds the many-vector dot product to the
 * sums of single calls, also bit for bit. The reference files show that the numbers are right,
 * while the exact comparisons show that batching changes no bit of them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "Assistant/Speech/Whisper/VectorDot.h"
#include "Assistant/Speech/Whisper/WhisperMel.h"
#include "SpeechFixtures.h"
#include "WhisperMelFrameByFrame.h"

using namespace tavro;
using namespace tavro::test;

// The cases also pin how the input is cut. The number of samples used is the smallest of the
// count, 480000 and the span's length, so the 512000-sample clip must give the same block as its
// first 480000 samples, and a count of 1 << 20 simply means all there is.
TEST(WhisperMelTest, MatchesTheNumpyReference) {
  const std::vector<float> speech = readF32(fixture("ref/speech.f32"));
  const std::vector<float> longer = readF32(fixture("ref/longer.f32"));
  const std::vector<float> shortClip = readF32(fixture("ref/short.f32"));
  // The clip has to exceed 480000 samples, or the case for longer input would test no cutting at
  // all, and first(480000) below would reach past the end.
  ASSERT_EQ(longer.size(), 512000u);
  WhisperMel mel80(80), mel128(128);
  struct Case {
    const char* name;
    const WhisperMel& mel;
    std::span<const float> samples;
    std::int64_t count;
    const char* reference;
  };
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
    // Values more than 8 below the loudest are raised to that floor, then each becomes (v + 4) /
    // 4, so the spread cannot pass 8 / 4 = 2.
    auto [lo, hi] = std::minmax_element(out.begin(), out.end());
    EXPECT_LE(*hi - *lo, 2.0f);  // the dynamic range is 8 decades, 2 after scaling
  }
}

// With no usable samples the energies are zero and are clamped to 1e-10, whose log10 is -10. The
// floor then sits at -18 and changes nothing, and (-10 + 4) / 4 = -1.5. A negative count is
// treated as 0, even when samples are present.
TEST(WhisperMelTest, SilenceIsMinusOneAndAHalfEverywhere) {
  WhisperMel mel(80);
  std::vector<float> none;
  std::vector<float> some(100, 0.5f);
  for (auto out : {mel.compute(none, 10), mel.compute(some, 0), mel.compute(some, -7)}) {
    // The block keeps its full size whatever the input length: 80 bands of 3000 frames here, and
    // 128 * 3000 = 384000 below.
    ASSERT_EQ(out.size(), 240000u);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == -1.5f; }));
  }
  EXPECT_EQ(WhisperMel(128).compute(none, 0).size(), 384000u);
}

TEST(WhisperMelTest, WindowAndFilters) {
  WhisperMel mel(80);
  EXPECT_EQ(mel.mels(), 80);
  // These three points fix a window with a period of 400: zero at the start, one at the middle and
  // half at the quarter. A symmetric window over 400 points would peak between 199 and 200 and
  // miss the exact 1.
  EXPECT_EQ(mel.window()[0], 0.0f);
  EXPECT_EQ(mel.window()[200], 1.0f);
  EXPECT_FLOAT_EQ(mel.window()[100], 0.5f);
  // Band 0 rises from 0 Hz: bin 0 has no weight, and the first band peaks at its centre, which
  // lies below the second bin (40 Hz) for 80 bands.
  for (std::int64_t m = 0; m < 80; ++m) EXPECT_EQ(mel.filter(m)[0], 0.0f);
  EXPECT_GT(mel.filter(0)[1], 0.0f);
  // The last band has fallen back to zero at bin 200, the highest of the 201 bins.
  EXPECT_EQ(mel.filter(79)[200], 0.0f);
  EXPECT_THROW(WhisperMel(0), std::invalid_argument);
}

// In the short cases the number in the label is the index of the last frame computed: 640 samples
// give (640 + 200) / 160 + 1 = 6, so frames 0 to 6 are worked out and the rest keep the silence
// value.
TEST(WhisperMelTest, EqualsTheFrameByFrameComputationBitForBit) {
  const std::vector<float> speech = readF32(fixture("ref/speech.f32"));
  const std::vector<float> longer = readF32(fixture("ref/longer.f32"));
  WhisperMel mel80(80), mel128(128), mel1(1);
  struct Case {
    const char* name;
    const WhisperMel& mel;
    std::span<const float> samples;
    std::int64_t count;
  };
  // Counts whose frames fill the passes over the tables exactly, or leave one to seven over.
  const Case cases[] = {
      {"speech", mel80, speech, static_cast<std::int64_t>(speech.size())},
      {"30 s", mel80, longer, 1 << 20},
      {"128 bands", mel128, speech, static_cast<std::int64_t>(speech.size())},
      {"one band", mel1, speech, 16000},
      {"nothing", mel80, speech, 0},
      {"6 frames", mel80, speech, 640},
      {"8 frames", mel80, speech, 960},
      {"9 frames", mel128, speech, 1120},
      {"15 frames", mel80, speech, 2080},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> batched = c.mel.compute(c.samples, c.count);
    const std::vector<float> alone = WhisperMelFrameByFrame(c.mel).compute(c.samples, c.count);
    // The sizes must agree first, because memcmp reads the batched length from both buffers.
    ASSERT_EQ(batched.size(), alone.size());
    // Comparing bytes is stricter than comparing floats: 0.0 and -0.0 count as different.
    EXPECT_EQ(std::memcmp(batched.data(), alone.data(), batched.size() * sizeof(float)), 0);
  }
}

// The fixed seed makes a failing combination repeatable. Results lie vector by vector, so the sum
// of vector v with row r is at v * count + r in both buffers.
TEST(VectorDotTest, ManyVectorsGiveTheSumsOfOneCallEachBitForBit) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  // Row lengths with and without a tail after the whole lanes; every leftover of rows (taken three
  // at a time) and of vectors (four at a time).
  for (std::size_t n : {400u, 201u, 16u, 5u}) {
    for (std::size_t count : {1u, 2u, 3u, 4u, 7u}) {
      for (std::size_t vectors = 1; vectors <= 9; ++vectors) {
        AlignedFloats rows(count * n), xs(vectors * n);
        for (float& v : rows) v = value(rng);
        for (float& v : xs) v = value(rng);
        // The batched results start as NaN, so a sum that was never written differs from the
        // finite one next to it.
        std::vector<float> many(vectors * count, std::nanf("")), alone(vectors * count);
        std::vector<const float*> in(vectors);
        std::vector<float*> out(vectors);
        for (std::size_t v = 0; v < vectors; ++v) {
          in[v] = xs.data() + v * n;
          out[v] = many.data() + v * count;
          dotProducts(in[v], rows.data(), n, count, alone.data() + v * count);
        }
        dotProductsMany(in.data(), vectors, rows.data(), n, count, out.data());
        EXPECT_EQ(std::memcmp(many.data(), alone.data(), many.size() * sizeof(float)), 0)
            << n << " values, " << count << " rows, " << vectors << " vectors";
      }
    }
  }
}
