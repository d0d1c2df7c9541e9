/*
 * Turns audio into normalised log-mel values in two stages. The constructor builds what depends
 * only on the sizes: the window, the cosine and sine rows and one triangle of weights per band.
 * Then compute pads the samples, windows overlapping frames, projects them on both sets of rows,
 * squares the sums to power, weighs that by band and takes logs. The final scaling needs the
 * loudest value of the block, so it waits until the last frame is done.
 */
#include "Assistant/Speech/Whisper/WhisperMel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "Assistant/Speech/Whisper/VectorDot.h"

namespace tavro {

namespace {

// Below 1000 Hz the scale is linear at 200/3 Hz per mel, which puts the break at mel 15. Above it,
// 27 mels multiply the frequency by 6.4, so mel 42 is 6400 Hz.
constexpr double F_SP = 200.0 / 3.0;
constexpr double MIN_LOG_HZ = 1000.0;
constexpr double MIN_LOG_MEL = MIN_LOG_HZ / F_SP;
const double LOGSTEP = std::log(6.4) / 27.0;

double hzToMel(double hz) {
  return hz < MIN_LOG_HZ ? hz / F_SP : MIN_LOG_MEL + std::log(hz / MIN_LOG_HZ) / LOGSTEP;
}

double melToHz(double mel) {
  return mel < MIN_LOG_MEL ? F_SP * mel : MIN_LOG_HZ * std::exp(LOGSTEP * (mel - MIN_LOG_MEL));
}

}  // namespace

WhisperMel::WhisperMel(std::int64_t nMels) : nMels_(nMels) {
  if (nMels < 1) throw std::invalid_argument("a log-mel block needs at least one band");
  const double twoPi = 2.0 * std::numbers::pi;
  window_.resize(N_FFT);
  for (std::int64_t n = 0; n < N_FFT; ++n) {
    // Dividing by N_FFT, not N_FFT - 1, makes the Hann window periodic: 0 at n = 0, 1 at n = 200,
    // and not quite 0 at n = 399.
    window_[static_cast<std::size_t>(n)] =
        static_cast<float>(0.5 - 0.5 * std::cos(twoPi * static_cast<double>(n) / static_cast<double>(N_FFT)));
  }
  // Row k holds one frequency over 400 samples. 201 rows are enough because the upper bins of a
  // real signal mirror the lower ones.
  cosT_.resize(BINS * N_FFT);
  sinT_.resize(BINS * N_FFT);
  for (std::int64_t k = 0; k < BINS; ++k) {
    for (std::int64_t n = 0; n < N_FFT; ++n) {
      double angle = twoPi * static_cast<double>(k) * static_cast<double>(n) / static_cast<double>(N_FFT);
      cosT_[static_cast<std::size_t>(k * N_FFT + n)] = static_cast<float>(std::cos(angle));
      sinT_[static_cast<std::size_t>(k * N_FFT + n)] = static_cast<float>(std::sin(angle));
    }
  }
  // Slaney filters: nMels + 2 edges evenly spaced on the mel scale from 0 to 8000 Hz, each
  // triangle scaled to the same area.
  const double mMin = hzToMel(0.0), mMax = hzToMel(8000.0);
  std::vector<double> hz(static_cast<std::size_t>(nMels + 2));
  for (std::int64_t i = 0; i < nMels + 2; ++i) {
    hz[static_cast<std::size_t>(i)] =
        melToHz(mMin + (mMax - mMin) * static_cast<double>(i) / static_cast<double>(nMels + 1));
  }
  filters_.assign(static_cast<std::size_t>(nMels * BINS), 0.0f);
  for (std::int64_t m = 0; m < nMels; ++m) {
    const double a = hz[static_cast<std::size_t>(m)], c = hz[static_cast<std::size_t>(m + 1)],
                 b = hz[static_cast<std::size_t>(m + 2)];
    // The triangle runs from a to b with its peak at c, and a height of 2 / (b - a) gives it unit
    // area in Hz.
    const double norm = 2.0 / (b - a);
    for (std::int64_t k = 0; k < BINS; ++k) {
      const double f = static_cast<double>(k) * static_cast<double>(SR) / static_cast<double>(N_FFT);
      // Bins lie 40 Hz apart. Outside the triangle one slope is negative, so the max below turns
      // the weight into 0.
      const double rise = (f - a) / (c - a), fall = (b - f) / (b - c);
      filters_[static_cast<std::size_t>(m * BINS + k)] = static_cast<float>(std::max(0.0, std::min(rise, fall)) * norm);
    }
  }
}

std::vector<float> WhisperMel::compute(std::span<const float> samples, std::int64_t count) const {
  const std::int64_t n = std::max<std::int64_t>(0, std::min({count, CHUNK, static_cast<std::int64_t>(samples.size())}));
  // Centre padding by reflection around the 30 s block, whose tail after the audio is silence.
  // Only the part that frames with audio read is built: a short utterance costs little.
  constexpr std::int64_t PAD = N_FFT / 2;
  // For n = 16000 this is 16200 / 160 + 1 = 102: frame 101 starts at padded index 16160, before
  // the audio ends at 16200, and frame 102 is already silent. A full block is capped at 2999.
  const std::int64_t lastFrame = std::min<std::int64_t>(FRAMES - 1, (n + PAD) / HOP + 1);
  const std::int64_t used = lastFrame * HOP + N_FFT;
  std::vector<float> padded(static_cast<std::size_t>(used), 0.0f);
  auto block = [&](std::int64_t j) { return j < n ? samples[static_cast<std::size_t>(j)] : 0.0f; };
  std::copy_n(samples.begin(), std::min(n, used - PAD), padded.begin() + PAD);
  // The edge sample is not repeated: index 199 gets sample 1, next to sample 0 at index 200. The
  // right side is written only when the frames reach it; a full block uses 40 of its values.
  for (std::int64_t m = 0; m < PAD; ++m) {
    padded[static_cast<std::size_t>(PAD - 1 - m)] = block(m + 1);
    if (CHUNK + PAD + m < used) padded[static_cast<std::size_t>(CHUNK + PAD + m)] = block(CHUNK - 2 - m);
  }

  // -10 is log10 of the 1e-10 floor used below, so frames that are never computed hold what
  // silence would give.
  std::vector<float> out(static_cast<std::size_t>(nMels_ * FRAMES), -10.0f);
  // The two tables are larger than a core's own cache: each pass over them serves BATCH frames,
  // every frame's sums formed as one frame at a time would form them.
  constexpr std::size_t BATCH = 8;
  const std::size_t bins = static_cast<std::size_t>(BINS), mels = static_cast<std::size_t>(nMels_);
  AlignedFloats x(BATCH * N_FFT);
  std::vector<float> re(BATCH * bins), im(BATCH * bins), power(BATCH * bins), energy(BATCH * mels);
  const float* xs[BATCH];
  const float* powers[BATCH];
  float* res[BATCH];
  float* ims[BATCH];
  float* energies[BATCH];
  for (std::size_t f = 0; f < BATCH; ++f) {
    xs[f] = x.data() + f * N_FFT;
    res[f] = re.data() + f * bins;
    ims[f] = im.data() + f * bins;
    powers[f] = power.data() + f * bins;
    energies[f] = energy.data() + f * mels;
  }
  float top = -std::numeric_limits<float>::infinity();
  for (std::int64_t t0 = 0; t0 <= lastFrame; t0 += static_cast<std::int64_t>(BATCH)) {
    const auto frames = static_cast<std::size_t>(std::min<std::int64_t>(BATCH, lastFrame + 1 - t0));
    for (std::size_t f = 0; f < frames; ++f) {
      const float* frame = padded.data() + (t0 + static_cast<std::int64_t>(f)) * HOP;
      float* into = x.data() + f * N_FFT;
      for (std::size_t j = 0; j < static_cast<std::size_t>(N_FFT); ++j) into[j] = frame[j] * window_[j];
    }
    dotProductsMany(xs, frames, cosT_.data(), N_FFT, bins, res);
    dotProductsMany(xs, frames, sinT_.data(), N_FFT, bins, ims);
    for (std::size_t k = 0; k < frames * bins; ++k) {
      // Squaring removes the sign of the sine sum, so the table can use +sin.
      power[k] = static_cast<float>(static_cast<double>(re[k]) * re[k] + static_cast<double>(im[k]) * im[k]);
    }
    dotProductsMany(powers, frames, filters_.data(), bins, mels, energies);
    for (std::size_t f = 0; f < frames; ++f) {
      const std::size_t t = static_cast<std::size_t>(t0) + f;
      for (std::size_t m = 0; m < mels; ++m) {
        const auto v = static_cast<float>(std::log10(std::max<double>(energies[f][m], 1e-10)));
        out[m * FRAMES + t] = v;
        top = std::max(top, v);
      }
    }
  }
  // Values span at most 8 before scaling and 2 after. With top = 1 they end between -0.75 and
  // 1.25; pure silence gives -1.5 throughout.
  const float floorValue = top - 8.0f;
  for (float& v : out) {
    if (v < floorValue) v = floorValue;
    v = (v + 4.0f) / 4.0f;
  }
  return out;
}

}  // namespace tavro
