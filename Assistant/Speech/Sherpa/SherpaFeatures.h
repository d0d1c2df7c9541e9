#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tavro {

// Reshaping and normalisation of row-major feature matrices (rows are frames, columns features)
// before they go into a sherpa-format model. Dimensions travel beside the flat arrays.
namespace SherpaFeatures {

// A feature matrix with its number of rows.
struct Matrix {
  std::vector<float> x;
  std::int64_t frames = 0;
};

// Low-frame-rate stacking: output frame f holds input frames f*n - (m-1)/2 .. f*n - (m-1)/2 + m - 1
// side by side, clamped to the first and last frame; ceil(T / n) rows of m*dim values. Empty for
// unusable sizes.
std::vector<float> applyLfr(std::span<const float> feats, std::int64_t dim, std::int64_t m, std::int64_t n);
// x = (x + negMean[c]) * invStddev[c] over every whole row of negMean.size() values; nothing when
// the two vectors differ in length or are empty.
void applyCmvn(std::span<float> x, std::span<const float> negMean, std::span<const float> invStddev);
// Each of the D columns of the first T rows brought to mean 0 and deviation 1 over this utterance
// (deviation over T, plus 1e-5).
void nemoNormalizePerFeature(std::span<float> x, std::int64_t frames, std::int64_t dim);
// The rows x cols matrix as cols x rows, in an array as long as the input.
std::vector<float> transpose(std::span<const float> x, std::int64_t rows, std::int64_t cols);

}  // namespace SherpaFeatures

}  // namespace tavro
