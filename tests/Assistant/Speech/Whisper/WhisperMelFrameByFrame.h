#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <span>
#include <vector>

#include "Assistant/Speech/Whisper/VectorDot.h"
#include "Assistant/Speech/Whisper/WhisperMel.h"

namespace tavro::test {

// The log-mel block as the front end computed it before it took several frames per pass over its
// tables: one frame at a time, two dotProducts calls against the DFT tables and one against the
// filters. The window and filters are the front end's own; the tables are built by the same
// formula. Tests and the benchmark hold WhisperMel::compute to it bit for bit.
class WhisperMelFrameByFrame {
 public:
  explicit WhisperMelFrameByFrame(const WhisperMel& mel) : mel_(mel) {
    const double twoPi = 2.0 * std::numbers::pi;
    cosT_.resize(BINS * N_FFT);
    sinT_.resize(BINS * N_FFT);
    for (std::int64_t k = 0; k < BINS; ++k) {
      for (std::int64_t n = 0; n < N_FFT; ++n) {
        double angle = twoPi * static_cast<double>(k) * static_cast<double>(n) / static_cast<double>(N_FFT);
        cosT_[static_cast<std::size_t>(k * N_FFT + n)] = static_cast<float>(std::cos(angle));
        sinT_[static_cast<std::size_t>(k * N_FFT + n)] = static_cast<float>(std::sin(angle));
      }
    }
    for (std::int64_t m = 0; m < mel.mels(); ++m) {
      std::span<const float> row = mel.filter(m);
      filters_.insert(filters_.end(), row.begin(), row.end());
    }
  }

  std::vector<float> compute(std::span<const float> samples, std::int64_t count) const {
    std::vector<float> re(BINS), im(BINS);
    return computeWith(samples, count, [&](const float* x, float* power) {
      dotProducts(x, cosT_.data(), N_FFT, BINS, re.data());
      dotProducts(x, sinT_.data(), N_FFT, BINS, im.data());
      for (std::size_t k = 0; k < static_cast<std::size_t>(BINS); ++k) {
        power[k] = static_cast<float>(static_cast<double>(re[k]) * re[k] + static_cast<double>(im[k]) * im[k]);
      }
    });
  }

  // The same block with the power spectrum of each windowed frame (400 values in, 201 out) from
  // `powerOf`: the benchmark's floor puts an FFT there.
  template <class PowerOf>
  std::vector<float> computeWith(std::span<const float> samples, std::int64_t count, PowerOf&& powerOf) const {
    const std::int64_t nMels = mel_.mels();
    const std::vector<float>& window = mel_.window();
    const std::int64_t n =
        std::max<std::int64_t>(0, std::min({count, CHUNK, static_cast<std::int64_t>(samples.size())}));
    constexpr std::int64_t PAD = N_FFT / 2;
    const std::int64_t lastFrame = std::min<std::int64_t>(FRAMES - 1, (n + PAD) / HOP + 1);
    const std::int64_t used = lastFrame * HOP + N_FFT;
    std::vector<float> padded(static_cast<std::size_t>(used), 0.0f);
    auto block = [&](std::int64_t j) { return j < n ? samples[static_cast<std::size_t>(j)] : 0.0f; };
    std::copy_n(samples.begin(), std::min(n, used - PAD), padded.begin() + PAD);
    for (std::int64_t m = 0; m < PAD; ++m) {
      padded[static_cast<std::size_t>(PAD - 1 - m)] = block(m + 1);
      if (CHUNK + PAD + m < used) padded[static_cast<std::size_t>(CHUNK + PAD + m)] = block(CHUNK - 2 - m);
    }

    std::vector<float> out(static_cast<std::size_t>(nMels * FRAMES), -10.0f);
    std::vector<float> x(N_FFT), power(BINS), energy(static_cast<std::size_t>(nMels));
    float top = -std::numeric_limits<float>::infinity();
    for (std::int64_t t = 0; t <= lastFrame; ++t) {
      const float* frame = padded.data() + t * HOP;
      for (std::size_t j = 0; j < static_cast<std::size_t>(N_FFT); ++j) x[j] = frame[j] * window[j];
      powerOf(x.data(), power.data());
      dotProducts(power.data(), filters_.data(), BINS, static_cast<std::size_t>(nMels), energy.data());
      for (std::int64_t m = 0; m < nMels; ++m) {
        const auto v = static_cast<float>(std::log10(std::max<double>(energy[static_cast<std::size_t>(m)], 1e-10)));
        out[static_cast<std::size_t>(m * FRAMES + t)] = v;
        top = std::max(top, v);
      }
    }
    const float floorValue = top - 8.0f;
    for (float& v : out) {
      if (v < floorValue) v = floorValue;
      v = (v + 4.0f) / 4.0f;
    }
    return out;
  }

 private:
  static constexpr std::int64_t N_FFT = WhisperMel::N_FFT, HOP = WhisperMel::HOP, CHUNK = WhisperMel::CHUNK,
                                FRAMES = WhisperMel::FRAMES, BINS = N_FFT / 2 + 1;

  const WhisperMel& mel_;
  std::vector<float> cosT_, sinT_, filters_;
};

}  // namespace tavro::test
