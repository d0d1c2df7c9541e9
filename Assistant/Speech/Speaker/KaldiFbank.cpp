/*
 * Turns samples into rows of log-mel energies. The constructor builds the window and the mel
 * triangles once; after that, each frame is cut and conditioned into frame_, transformed into re_
 * and im_, and summed under the triangles into one row. Because those buffers are shared by all
 * frames, a frame must be finished before the next is extracted. Mean removal is a separate step
 * that the caller applies to the finished rows.
 */
#include "Assistant/Speech/Speaker/KaldiFbank.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tavro {

double KaldiFbank::mel(double hz) {
  return 1127.0 * std::log(1.0 + hz / 700.0);
}

KaldiFbank::KaldiFbank()
    : window_(FRAME_LEN),
      binStart_(NUM_BINS),
      binWeight_(NUM_BINS),
      re_(FFT_N),
      im_(FFT_N),
      frame_(FFT_N, 0.0f),
      fft_(FFT_N) {
  const double twoPi = 2.0 * std::numbers::pi;
  for (int i = 0; i < FRAME_LEN; ++i) {
    // A raised cosine to the power 0.85: 0 at both ends and close to 1 in the middle. Dividing by
    // FRAME_LEN - 1 makes it symmetric.
    window_[static_cast<std::size_t>(i)] =
        static_cast<float>(std::pow(0.5 - 0.5 * std::cos(twoPi * i / (FRAME_LEN - 1)), 0.85));
  }
  const double melLow = mel(LOW_FREQ), melHigh = mel(HIGH_FREQ);
  // 80 half-overlapping triangles have 82 edge points, hence 81 equal steps on the mel scale.
  const double delta = (melHigh - melLow) / (NUM_BINS + 1);
  const double binHz = static_cast<double>(SAMPLE_RATE) / FFT_N;
  for (int b = 0; b < NUM_BINS; ++b) {
    const double left = melLow + b * delta, centre = melLow + (b + 1) * delta, right = melLow + (b + 2) * delta;
    int first = -1;
    std::vector<float> weights;
    for (int k = 0; k < POWER_BINS; ++k) {
      const double m = mel(binHz * k);
      // Both edges are excluded, as a bin there would weigh 0. Bins are 31.25 Hz apart, so
      // triangle 0 (about 31.7 to 99.8 mel) takes bins 1 and 2 with weights of about 0.51 and
      // 0.10, and its start is 1.
      if (!(left < m && m < right)) continue;
      const double w = m <= centre ? (m - left) / (centre - left) : (right - m) / (right - centre);
      if (first < 0) first = k;
      // The bins with a weight are consecutive: a triangle on a rising scale.
      weights.resize(static_cast<std::size_t>(k - first + 1), 0.0f);
      weights.back() = static_cast<float>(w);
    }
    // A triangle that caught no bin would get start 0 and no weights, and so yield the floor
    // value.
    binStart_[static_cast<std::size_t>(b)] = std::max(first, 0);
    binWeight_[static_cast<std::size_t>(b)] = std::move(weights);
  }
}

std::int64_t KaldiFbank::numFrames(std::int64_t n) {
  // Rounds to the nearest whole frame: 79 samples give 0 frames, 80 give 1 and 16000 give 100.
  return n <= 0 ? 0 : (n + FRAME_SHIFT / 2) / FRAME_SHIFT;
}

std::optional<KaldiFbank::Matrix> KaldiFbank::compute(std::span<const float> samples, std::int64_t count) {
  const std::int64_t n = std::min<std::int64_t>(count, static_cast<std::int64_t>(samples.size()));
  const std::int64_t frames = numFrames(n);
  if (frames <= 0) return std::nullopt;
  Matrix rows(static_cast<std::size_t>(frames));
  for (std::int64_t f = 0; f < frames; ++f) {
    extract(samples, n, f);
    rows[static_cast<std::size_t>(f)].resize(NUM_BINS);
    computeOne(rows[static_cast<std::size_t>(f)]);
  }
  return rows;
}

// Fills frame_ with frame f, ready for computeOne. It needs n > 0, which compute ensures by
// stopping when there are no frames; with n = 0 the reflection below would never end.
void KaldiFbank::extract(std::span<const float> samples, std::int64_t n, std::int64_t f) {
  // Centres the frame on its 160-sample step, so frame 0 starts at -120 and needs reflected
  // samples.
  const std::int64_t s0 = FRAME_SHIFT * f + FRAME_SHIFT / 2 - FRAME_LEN / 2;
  if (s0 >= 0 && s0 + FRAME_LEN <= n) {
    std::copy_n(samples.begin() + s0, FRAME_LEN, frame_.begin());
  } else {
    for (int i = 0; i < FRAME_LEN; ++i) {
      // Mirrors with the edge sample repeated: -1 reads 0 and n reads n - 1. A short signal can
      // need several reflections: with n = 80, -120 becomes 119, then 40.
      std::int64_t s = s0 + i;
      while (s < 0 || s >= n) s = s < 0 ? -s - 1 : 2 * n - 1 - s;
      frame_[static_cast<std::size_t>(i)] = samples[static_cast<std::size_t>(s)];
    }
  }
  // Only the frame's own samples; the transform's padding after them stays 0.
  float* x = frame_.data();
  float sum = 0.0f;
  for (int i = 0; i < FRAME_LEN; ++i) sum += x[i];
  const float mean = sum / FRAME_LEN;
  for (int i = 0; i < FRAME_LEN; ++i) x[i] -= mean;
  // Runs backwards so that each sample is reduced by its neighbour's original value, not by one
  // already filtered.
  for (int i = FRAME_LEN - 1; i >= 1; --i) {
    frame_[static_cast<std::size_t>(i)] -= PREEMPH * frame_[static_cast<std::size_t>(i - 1)];
  }
  // The first sample has no predecessor and uses itself, which leaves 0.03 of it.
  frame_[0] -= PREEMPH * frame_[0];
  for (int i = 0; i < FRAME_LEN; ++i) frame_[static_cast<std::size_t>(i)] *= window_[static_cast<std::size_t>(i)];
}

void KaldiFbank::computeOne(std::vector<float>& row) {
  fft_.transformReal(frame_.data(), re_.data(), im_.data());
  for (int b = 0; b < NUM_BINS; ++b) {
    const auto& w = binWeight_[static_cast<std::size_t>(b)];
    const int start = binStart_[static_cast<std::size_t>(b)];
    float energy = 0.0f;
    for (std::size_t j = 0; j < w.size(); ++j) {
      const auto k = static_cast<std::size_t>(start) + j;
      energy += w[j] * (re_[k] * re_[k] + im_[k] * im_[k]);
    }
    // The floor keeps the logarithm finite: a silent frame gives about -15.94 in every bin.
    row[static_cast<std::size_t>(b)] = static_cast<float>(std::log(static_cast<double>(std::max(energy, FLT_EPS))));
  }
}

void KaldiFbank::subtractMean(Matrix& rows) {
  if (rows.empty()) return;
  const std::size_t d = rows.front().size();
  for (std::size_t j = 0; j < d; ++j) {
    double sum = 0.0;
    // Rows are expected to be as wide as the first; a shorter one counts as 0 and is not touched.
    for (const auto& row : rows) sum += j < row.size() ? static_cast<double>(row[j]) : 0.0;
    const auto mean = static_cast<float>(sum / static_cast<double>(rows.size()));
    for (auto& row : rows) {
      if (j < row.size()) row[j] -= mean;
    }
  }
}

}  // namespace tavro
