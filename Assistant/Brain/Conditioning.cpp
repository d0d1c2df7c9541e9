/*
 * Filters an utterance and then scales it in a second pass, because the gain depends on the
 * loudness and peak of the filtered signal. The filtered samples stay in place even when no gain
 * is applied.
 */
#include "Assistant/Brain/Conditioning.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tavro::Conditioning {

namespace {

// The high-pass biquad of the audio-equaliser cookbook, normalised by a0.
struct Biquad {
  double b0, b1, b2, a1, a2;
};

Biquad highPass() {
  const double w0 = 2.0 * std::numbers::pi * static_cast<double>(HP_CUTOFF_HZ) / SAMPLE_RATE;
  // Dividing by 1.414, twice the quality factor, gives a Q of about 0.707.
  const double alpha = std::sin(w0) / Q_DIVISOR;
  const double c = std::cos(w0);
  const double a0 = 1.0 + alpha;
  return {(1.0 + c) / 2.0 / a0, -(1.0 + c) / a0, (1.0 + c) / 2.0 / a0, -2.0 * c / a0, (1.0 - alpha) / a0};
}

}  // namespace

void forAsr(std::span<float> samples, std::int64_t count) {
  const std::int64_t n = std::min<std::int64_t>(count, static_cast<std::int64_t>(samples.size()));
  if (n <= 0) return;
  const std::span<float> part = samples.first(static_cast<std::size_t>(n));

  static const Biquad f = highPass();
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0, sumSq = 0;
  for (float& sample : part) {
    const double x = sample;
    const double y = f.b0 * x + f.b1 * x1 + f.b2 * x2 - f.a1 * y1 - f.a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    sample = static_cast<float>(y);
    sumSq += y * y;
  }

  const double rms = std::sqrt(sumSq / static_cast<double>(n)) * 32768.0;
  if (rms <= 1.0) return;
  // A loudness of 500 gives a gain of 5; 100 would give 25 and is held to 24.
  float gain = static_cast<float>(std::min(static_cast<double>(MAX_GAIN), static_cast<double>(TARGET_RMS) / rms));
  if (gain <= GAIN_DEAD_BAND) return;

  float peak = 0;
  for (float v : part) peak = std::max(peak, std::fabs(v));
  // A peak of 0.3 with gain 5 would reach 1.5, so the gain falls to about 3.27. The dead band is
  // then tested again.
  if (peak * gain > PEAK_CEILING) gain = PEAK_CEILING / peak;
  if (gain <= GAIN_DEAD_BAND) return;
  for (float& v : part) v *= gain;
}

}  // namespace tavro::Conditioning
