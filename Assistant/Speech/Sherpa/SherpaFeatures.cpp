/*
 * Reshapes and scales flat feature arrays, with the sizes passed alongside. Stacking and
 * transposing return new arrays, while the two normalisers rewrite the caller's data in place.
 * Sizes that don't fit the data never cause a read past its end: the functions return an empty or
 * zero-filled array, or leave the input as it was.
 */
#include "Assistant/Speech/Sherpa/SherpaFeatures.h"

#include <algorithm>
#include <cmath>

namespace tavro::SherpaFeatures {

namespace {

// a * b when it fits the address space, else nothing.
bool product(std::int64_t a, std::int64_t b, std::int64_t& out) {
  // The builtin reports a wrapped product, and the cap of 2^40 elements then rejects sizes that
  // fit 64 bits but are still too large to allocate.
  return !__builtin_mul_overflow(a, b, &out) && out <= std::int64_t(1) << 40;
}

}  // namespace

std::vector<float> applyLfr(std::span<const float> feats, std::int64_t dim, std::int64_t m, std::int64_t n) {
  const auto length = static_cast<std::int64_t>(feats.size());
  if (dim <= 0 || m <= 0 || n <= 0 || length == 0 || length % dim != 0) return {};
  const std::int64_t frames = length / dim;
  // Rounds up without adding n to frames first, which could overflow: 10 frames with n = 6 give 9
  // / 6 + 1 = 2 rows.
  const std::int64_t outFrames = (frames - 1) / n + 1;
  const std::int64_t pad = (m - 1) / 2;
  std::int64_t width = 0, total = 0;
  if (!product(m, dim, width) || !product(outFrames, width, total)) return {};
  std::vector<float> out(static_cast<std::size_t>(total), 0.0f);
  for (std::int64_t f = 0; f < outFrames; ++f) {
    for (std::int64_t j = 0; j < m; ++j) {
      // With m = 7 and n = 6, pad is 3: row 0 takes frames 0 0 0 0 1 2 3 and row 1 takes frames 3
      // to 9.
      const std::int64_t s = std::clamp(f * n + j - pad, std::int64_t(0), frames - 1);
      std::copy_n(feats.begin() + s * dim, dim, out.begin() + (f * m + j) * dim);
    }
  }
  return out;
}

void applyCmvn(std::span<float> x, std::span<const float> negMean, std::span<const float> invStddev) {
  const std::size_t d = negMean.size();
  if (d == 0 || invStddev.size() != d) return;
  // Values after the last whole row are left unscaled.
  const std::size_t rows = x.size() / d;
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = x.data() + r * d;
    for (std::size_t c = 0; c < d; ++c) row[c] = (row[c] + negMean[c]) * invStddev[c];
  }
}

void nemoNormalizePerFeature(std::span<float> x, std::int64_t frames, std::int64_t dim) {
  std::int64_t cells = 0;
  if (frames <= 0 || dim <= 0 || !product(frames, dim, cells) || cells > static_cast<std::int64_t>(x.size())) return;
  const auto t = static_cast<std::size_t>(frames), d = static_cast<std::size_t>(dim);
  std::vector<float> mean(d, 0.0f), inv(d, 0.0f);
  for (std::size_t r = 0; r < t; ++r) {
    for (std::size_t c = 0; c < d; ++c) mean[c] += x[r * d + c];
  }
  for (float& v : mean) v /= static_cast<float>(frames);
  for (std::size_t r = 0; r < t; ++r) {
    for (std::size_t c = 0; c < d; ++c) {
      const float diff = x[r * d + c] - mean[c];
      inv[c] += diff * diff;
    }
  }
  // Until here inv holds sums of squared differences; now it becomes the reciprocal deviation. The
  // small constant keeps a constant column from dividing by zero.
  for (float& v : inv) v = 1.0f / (std::sqrt(v / static_cast<float>(frames)) + 0.00001f);
  for (std::size_t r = 0; r < t; ++r) {
    for (std::size_t c = 0; c < d; ++c) x[r * d + c] = (x[r * d + c] - mean[c]) * inv[c];
  }
}

std::vector<float> transpose(std::span<const float> x, std::int64_t rows, std::int64_t cols) {
  // As long as the input even when the sizes are refused, in which case it stays all zeros.
  std::vector<float> out(x.size(), 0.0f);
  std::int64_t cells = 0;
  if (rows <= 0 || cols <= 0 || !product(rows, cols, cells) || cells > static_cast<std::int64_t>(x.size())) return out;
  const auto r = static_cast<std::size_t>(rows), c = static_cast<std::size_t>(cols);
  for (std::size_t i = 0; i < r; ++i) {
    for (std::size_t j = 0; j < c; ++j) out[j * r + i] = x[i * c + j];
  }
  return out;
}

}  // namespace tavro::SherpaFeatures
