#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Assistant/Speech/Whisper/VectorDot.h"

namespace tavro {

// The log-mel block a Whisper encoder takes: up to 30 s of 16 kHz audio as a block of
// nMels x 3000 values. A direct DFT over precomputed tables (no FFT), the Slaney mel scale with
// area normalisation, and Whisper's fixed dynamic range. Read-only after construction, so
// several threads may compute at once.
class WhisperMel final {
 public:
  static constexpr std::int64_t SR = 16000;
  static constexpr std::int64_t N_FFT = 400;
  static constexpr std::int64_t HOP = 160;
  static constexpr std::int64_t CHUNK = 480000;
  static constexpr std::int64_t FRAMES = 3000;

  // `nMels` must be 1 or more; anything less is refused with std::invalid_argument.
  explicit WhisperMel(std::int64_t nMels);

  std::int64_t mels() const { return nMels_; }

  // nMels x 3000 values, band-major: band m at frame t is at m * 3000 + t. Uses the first
  // min(count, 480000, samples.size()) samples; the rest of the 30 s is silence.
  std::vector<float> compute(std::span<const float> samples, std::int64_t count) const;

  const std::vector<float>& window() const { return window_; }
  // The filter of band m: its weight for each of the 201 frequency bins.
  std::span<const float> filter(std::int64_t m) const {
    return std::span(filters_).subspan(static_cast<std::size_t>(m * BINS), static_cast<std::size_t>(BINS));
  }

 private:
  static constexpr std::int64_t BINS = 201;

  std::int64_t nMels_;
  std::vector<float> filters_;  // nMels rows of 201 weights
  std::vector<float> window_;
  AlignedFloats cosT_;
  AlignedFloats sinT_;
};

}  // namespace tavro
