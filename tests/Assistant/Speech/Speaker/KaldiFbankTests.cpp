/*
 * Checks the filter-bank features used for speaker embeddings, from the frame count through the
 * log energies to mean removal. compute() gives one row of 80 values per frame, or nothing when
 * the audio is too short, and subtractMean() then changes those rows in place. Stored reference
 * arrays pin the numbers, while silence, a change of gain and the bank's layout pin properties
 * that can be worked out by hand.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Assistant/Speech/Speaker/KaldiFbank.h"
#include "SpeechFixtures.h"

using namespace tavro;
using namespace tavro::test;

namespace {

std::vector<float> flatten(const KaldiFbank::Matrix& rows) {
  std::vector<float> out;
  for (const auto& row : rows) out.insert(out.end(), row.begin(), row.end());
  return out;
}

}  // namespace

TEST(KaldiFbankTest, FrameCount) {
  // The count is n / 160 rounded to the nearest whole, (n + 80) / 160 in integers: 239 gives 319 /
  // 160 = 1 and 240 gives 320 / 160 = 2. Below 80 samples there is no frame.
  const std::pair<std::int64_t, std::int64_t> cases[] = {{0, 0},   {79, 0},     {80, 1},      {239, 1},
                                                         {240, 2}, {12800, 80}, {16000, 100}, {-5, 0}};
  for (auto [n, frames] : cases) EXPECT_EQ(KaldiFbank::numFrames(n), frames) << n;
}

TEST(KaldiFbankTest, MatchesTheNumpyReference) {
  const std::vector<float> speech = readF32(fixture("ref/speech.f32"));
  KaldiFbank fbank;
  auto rows = fbank.compute(speech, 1 << 30);  // a count past the samples uses them all
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 320u);
  EXPECT_LT(maxDifference(flatten(*rows), readF32(fixture("ref/fbank_speech.f32"))), 2e-3f);
  KaldiFbank::subtractMean(*rows);
  EXPECT_LT(maxDifference(flatten(*rows), readF32(fixture("ref/fbank_speech_cmn.f32"))), 2e-3f);
  // The last frames reflect at the count, not at the end of the array.
  auto cut = fbank.compute(speech, 13001);
  ASSERT_TRUE(cut);
  EXPECT_LT(maxDifference(flatten(*cut), readF32(fixture("ref/fbank_speech_13001.f32"))), 2e-3f);
}

TEST(KaldiFbankTest, TooLittleAudioGivesNothing) {
  KaldiFbank fbank;
  std::vector<float> x(79, 0.1f);
  EXPECT_FALSE(fbank.compute(x, 79));
  // A count larger than the array is cut to the 79 samples present, which is still one short of a
  // frame.
  EXPECT_FALSE(fbank.compute(x, 1000));
  x.resize(200, 0.1f);
  EXPECT_FALSE(fbank.compute(x, 0));
  EXPECT_FALSE(fbank.compute(x, -1));
  EXPECT_EQ(fbank.compute(x, 80)->size(), 1u);
}

TEST(KaldiFbankTest, SilenceSitsOnTheFloorAndMeanRemovalZeroesIt) {
  KaldiFbank fbank;
  std::vector<float> zeros(1600, 0.0f);
  auto rows = fbank.compute(zeros, 1600);
  ASSERT_EQ(rows->size(), 10u);
  for (const auto& row : *rows) {
    // The value is ln(2^-23), the log of the single-precision epsilon. A floor there keeps the log
    // of zero energy finite.
    for (float v : row) EXPECT_FLOAT_EQ(v, -15.942385f);
  }
  KaldiFbank::subtractMean(*rows);
  for (const auto& row : *rows) {
    for (float v : row) EXPECT_EQ(v, 0.0f);
  }
  // With no rows there is no mean to divide out, and the matrix must come back empty.
  KaldiFbank::Matrix empty;
  KaldiFbank::subtractMean(empty);
  EXPECT_TRUE(empty.empty());
  // A single frame is its own mean, so it turns to zeros whatever it held.
  KaldiFbank::Matrix one{{1.0f, -2.0f, 3.5f}};
  KaldiFbank::subtractMean(one);
  EXPECT_EQ(one, (KaldiFbank::Matrix{{0.0f, 0.0f, 0.0f}}));
}

TEST(KaldiFbankTest, GainChangesNothingAfterMeanRemoval) {
  const std::vector<float> speech = readF32(fixture("ref/speech.f32"));
  std::vector<float> louder(speech.size());
  for (std::size_t i = 0; i < speech.size(); ++i) louder[i] = speech[i] * 1.25f;
  KaldiFbank fbank;
  auto plain = *fbank.compute(speech, 16000), loud = *fbank.compute(louder, 16000);
  // Gain g multiplies every energy by g^2, which adds 2 ln g to its log: about 0.446 for 1.25.
  // Being the same in each frame, that constant goes with the mean.
  EXPECT_NEAR(loud[50][40] - plain[50][40], 2.0f * std::log(1.25f), 1e-4f);
  KaldiFbank::subtractMean(plain);
  KaldiFbank::subtractMean(loud);
  EXPECT_LT(maxDifference(flatten(plain), flatten(loud)), 1e-3f);
}

TEST(KaldiFbankTest, BankLayoutAndWindow) {
  KaldiFbank fbank;
  const auto& start = fbank.binStart();
  const auto& weight = fbank.binWeight();
  EXPECT_EQ(start[0], 1);
  EXPECT_EQ(weight[0].size(), 2u);
  EXPECT_EQ(start[1], 2);
  EXPECT_EQ(weight[1].size(), 1u);
  EXPECT_EQ(start[2], 3);
  EXPECT_EQ(weight[2].size(), 1u);
  EXPECT_EQ(start[79], 228);
  EXPECT_EQ(weight[79].size(), 16u);
  int last = 0;
  // Each filter needs at least one weight, or its output would carry no signal. A filter ends at
  // start + size - 1, so the last one reaches 228 + 16 - 1 = 243.
  for (int b = 0; b < 80; ++b) {
    EXPECT_FALSE(weight[static_cast<std::size_t>(b)].empty()) << b;
    last = std::max(
        last, start[static_cast<std::size_t>(b)] + static_cast<int>(weight[static_cast<std::size_t>(b)].size()) - 1);
  }
  EXPECT_EQ(last, 243);
  // Zero at both ends means that a frame's first and last samples add nothing to its spectrum.
  EXPECT_EQ(fbank.window().front(), 0.0f);
  EXPECT_EQ(fbank.window().back(), 0.0f);
}
