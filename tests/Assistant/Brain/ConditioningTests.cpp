#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

#include "Assistant/Brain/Conditioning.h"

using namespace tavro;

namespace {

// One second of a 1 kHz sine (a whole number of periods, far above the 90 Hz corner, so the
// filter leaves its level alone) whose root-mean-square is `rms` in 16-bit units.
std::vector<float> sine(double rms, std::size_t n = 16000) {
  std::vector<float> s(n);
  const double amplitude = rms * std::numbers::sqrt2 / 32768.0;
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * 1000 * i / 16000.0));
  return s;
}

double rmsOf(const std::vector<float>& s) {
  double sum = 0;
  for (float v : s) sum += double(v) * v;
  return std::sqrt(sum / static_cast<double>(s.size())) * 32768.0;
}

float peakOf(const std::vector<float>& s) {
  float p = 0;
  for (float v : s) p = std::max(p, std::fabs(v));
  return p;
}

// The filter alone on `input`: the filter is linear, and an input 1000 times louder is well above
// the target, so it is filtered and never scaled.
std::vector<float> filteredOnly(const std::vector<float>& input) {
  std::vector<float> loud(input);
  for (float& v : loud) v *= 1000.0f;
  Conditioning::forAsr(loud, static_cast<std::int64_t>(loud.size()));
  for (float& v : loud) v /= 1000.0f;
  return loud;
}

}  // namespace

TEST(ConditioningTest, GainFollowsTheFilteredLevelAndThePeakCeiling) {
  struct Case {
    const char* what;
    std::vector<float> input;
    std::optional<double> gain;  // none: not scaled at all
  };
  std::vector<float> spiky = sine(50);
  spiky[8000] = 0.05f;  // sets the peak: 24 x 0.049 would clip
  std::vector<float> hot(16000, 0.0f);
  hot[4000] = 0.999f;  // quiet overall, but the filtered doublet already peaks above 0.98
  hot[4001] = -0.999f;

  std::vector<Case> cases;
  cases.push_back({"rms 5000", sine(5000), std::nullopt});
  cases.push_back({"rms 500", sine(500), 5.0});
  cases.push_back({"rms 50", sine(50), 24.0});
  cases.push_back({"rms 50, peak 0.05", spiky, -1.0});  // limited to 0.98 / peak
  cases.push_back({"rms 2480", sine(2480), std::nullopt});
  cases.push_back({"peak at the ceiling", hot, std::nullopt});

  for (const Case& c : cases) {
    const std::vector<float> reference = filteredOnly(c.input);
    std::vector<float> out = c.input;
    Conditioning::forAsr(out, static_cast<std::int64_t>(out.size()));
    if (!c.gain) {
      // Equal up to the rounding of the louder reference run; a gain of 1.01 would show.
      const float tolerance = peakOf(reference) * 1e-5f;
      for (std::size_t i = 0; i < out.size(); ++i)
        ASSERT_NEAR(out[i], reference[i], tolerance) << c.what << " at " << i;
      continue;
    }
    const auto at =
        static_cast<std::size_t>(std::max_element(reference.begin(), reference.end(),
                                                  [](float a, float b) { return std::fabs(a) < std::fabs(b); }) -
                                 reference.begin());
    const double applied = out[at] / reference[at];
    if (*c.gain > 0) {
      EXPECT_NEAR(applied, *c.gain, *c.gain * 0.01) << c.what;
    } else {
      EXPECT_NEAR(applied, 0.98 / peakOf(reference), 1e-3) << c.what;
      EXPECT_NEAR(peakOf(out), 0.98f, 1e-6f) << c.what;
    }
  }
}

TEST(ConditioningTest, LoudSpeechKeepsItsLevel) {
  std::vector<float> s = sine(5000);
  Conditioning::forAsr(s, static_cast<std::int64_t>(s.size()));
  EXPECT_NEAR(rmsOf(s), 5000, 50);
  s = sine(500);
  Conditioning::forAsr(s, static_cast<std::int64_t>(s.size()));
  EXPECT_NEAR(rmsOf(s), 2500, 25);
}

TEST(ConditioningTest, ConstantInputDecaysToNothing) {
  std::vector<float> dc(16000, 0.5f);
  Conditioning::forAsr(dc, 16000);
  EXPECT_GT(std::fabs(dc[0]), 0.4f) << "the step passes at first";
  for (std::size_t i = 8000; i < dc.size(); ++i) ASSERT_LT(std::fabs(dc[i]), 1e-4f) << i;
}

TEST(ConditioningTest, OnlyTheCountedSamplesChange) {
  std::vector<float> empty;
  Conditioning::forAsr(empty, 10);
  EXPECT_TRUE(empty.empty());

  const std::vector<float> original = sine(500, 3200);
  for (std::int64_t count : {0, -4}) {
    std::vector<float> s = original;
    Conditioning::forAsr(s, count);
    EXPECT_EQ(s, original) << count;
  }
  std::vector<float> part = original;
  Conditioning::forAsr(part, 1600);
  EXPECT_NE(std::vector<float>(part.begin(), part.begin() + 1600),
            std::vector<float>(original.begin(), original.begin() + 1600));
  EXPECT_EQ(std::vector<float>(part.begin() + 1600, part.end()),
            std::vector<float>(original.begin() + 1600, original.end()));

  std::vector<float> longer = original;
  Conditioning::forAsr(longer, 1 << 30);  // more than there is: the whole array
  std::vector<float> whole = original;
  Conditioning::forAsr(whole, static_cast<std::int64_t>(whole.size()));
  EXPECT_EQ(longer, whole);
}

TEST(ConditioningTest, SilenceStaysSilent) {
  std::vector<float> zeros(4000, 0.0f);
  Conditioning::forAsr(zeros, 4000);
  EXPECT_EQ(zeros, std::vector<float>(4000, 0.0f));
}
