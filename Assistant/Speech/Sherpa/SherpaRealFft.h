#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tavro {

// The power spectrum of a real frame by an iterative radix-2 decimation-in-time FFT in single
// precision, with its twiddles and bit-reversal table made once. Immutable after construction,
// so any number of threads may use one transform at once.
class SherpaRealFft final {
 public:
  // `n` must be a power of two (1 included); anything else is refused with std::invalid_argument.
  explicit SherpaRealFft(std::int64_t n);

  std::int64_t n() const { return n_; }

  // Reads the first n values of `frame` and writes the power of bins 0 .. n/2 into the first
  // n/2 + 1 entries of `into`, unscaled. Both must be long enough (std::length_error otherwise).
  void powerSpectrum(std::span<const float> frame, std::span<float> into) const;
  // The same on the caller's two work arrays of n values, so that a loop over frames allocates
  // nothing.
  void powerSpectrum(std::span<const float> frame, std::span<float> into, std::span<float> re,
                     std::span<float> im) const;

  // The transform of the n real values at `x` into `re` and `im` (n values each, not aliasing x).
  void transformReal(const float* x, float* re, float* im) const;

 private:
  // The butterfly stages from blocks of `len` values on, in place over bit-reversed input.
  void stages(float* re, float* im, std::int64_t len) const;

  std::int64_t n_;
  std::vector<float> cosT_, sinT_;
  std::vector<std::int64_t> rev_;
  // The twiddles stage by stage (n - 1 of each), in the order the butterflies read them.
  std::vector<float> stageCos_, stageSin_;
};

}  // namespace tavro
