#include "Assistant/Speech/Sherpa/SherpaRealFft.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <string>

namespace tavro {

SherpaRealFft::SherpaRealFft(std::int64_t n) : n_(n) {
  if (n < 1 || (n & (n - 1)) != 0)
    throw std::invalid_argument("FFT length " + std::to_string(n) + " is no power of two");
  const auto half = static_cast<std::size_t>(n / 2);
  cosT_.resize(half);
  sinT_.resize(half);
  for (std::size_t k = 0; k < half; ++k) {
    const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
    cosT_[k] = static_cast<float>(std::cos(angle));
    sinT_[k] = static_cast<float>(std::sin(angle));
  }
  int bits = 0;
  while ((std::int64_t(1) << bits) < n) ++bits;
  rev_.resize(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    std::int64_t r = 0;
    for (int b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
    rev_[static_cast<std::size_t>(i)] = r;
  }
  for (std::int64_t len = 2; len <= n; len *= 2) {
    const std::int64_t step = n / len;
    for (std::int64_t j = 0; j < len / 2; ++j) {
      stageCos_.push_back(cosT_[static_cast<std::size_t>(step * j)]);
      stageSin_.push_back(sinT_[static_cast<std::size_t>(step * j)]);
    }
  }
}

void SherpaRealFft::transformReal(const float* x, float* re, float* im) const {
  if (n_ < 4) {
    for (std::int64_t i = 0; i < n_; ++i) re[rev_[static_cast<std::size_t>(i)]] = x[i];
    std::fill_n(im, n_, 0.0f);
    stages(re, im, 2);
    return;
  }
  // The bit-reversed load and the first two stages in one pass. With a real input every
  // imaginary part entering them is 0, so the terms that multiply it vanish exactly; what is left
  // is the same arithmetic (up to the sign of a zero, which no power sees).
  const std::int64_t half = n_ / 2;
  const float c = cosT_[static_cast<std::size_t>(n_ / 4)], s = sinT_[static_cast<std::size_t>(n_ / 4)];
  for (std::int64_t k = 0; k < n_; k += 4) {
    const std::int64_t r0 = rev_[static_cast<std::size_t>(k)], r2 = rev_[static_cast<std::size_t>(k + 2)];
    const float a0 = x[r0] + x[r0 + half], a1 = x[r0] - x[r0 + half];
    const float b0 = x[r2] + x[r2 + half], b1 = x[r2] - x[r2 + half];
    const float tr = b1 * c, ti = b1 * s;
    re[k] = a0 + b0;
    im[k] = 0.0f;
    re[k + 1] = a1 + tr;
    im[k + 1] = ti;
    re[k + 2] = a0 - b0;
    im[k + 2] = 0.0f;
    re[k + 3] = a1 - tr;
    im[k + 3] = -ti;
  }
  stages(re, im, 8);
}

void SherpaRealFft::stages(float* re, float* im, std::int64_t from) const {
  // Four butterflies at once where a block has room: the same arithmetic per element, in a
  // vector type the compiler maps onto the machine's 128-bit (or wider) units.
  using Four = float __attribute__((vector_size(16)));
  auto load = [](Four& v, const float* p) { std::memcpy(&v, p, sizeof v); };
  auto store = [](float* p, const Four& v) { std::memcpy(p, &v, sizeof v); };
  // The twiddles of the stages before `from` come first in the tables.
  std::size_t offset = static_cast<std::size_t>(from / 2 - 1);
  for (std::int64_t len = from; len <= n_; offset += static_cast<std::size_t>(len / 2), len *= 2) {
    const std::int64_t half = len / 2;
    const float* wr = stageCos_.data() + offset;
    const float* wi = stageSin_.data() + offset;
    for (std::int64_t s = 0; s < n_; s += len) {
      float* ar = re + s;
      float* ai = im + s;
      float* br = ar + half;
      float* bi = ai + half;
      std::int64_t j = 0;
      for (; j + 4 <= half; j += 4) {
        Four vbr, vbi, vwr, vwi, var, vai;
        load(vbr, br + j);
        load(vbi, bi + j);
        load(vwr, wr + j);
        load(vwi, wi + j);
        load(var, ar + j);
        load(vai, ai + j);
        const Four tr = vbr * vwr - vbi * vwi;
        const Four ti = vbr * vwi + vbi * vwr;
        store(br + j, var - tr);
        store(bi + j, vai - ti);
        store(ar + j, var + tr);
        store(ai + j, vai + ti);
      }
      for (; j < half; ++j) {
        const float tr = br[j] * wr[j] - bi[j] * wi[j];
        const float ti = br[j] * wi[j] + bi[j] * wr[j];
        br[j] = ar[j] - tr;
        bi[j] = ai[j] - ti;
        ar[j] = ar[j] + tr;
        ai[j] = ai[j] + ti;
      }
    }
  }
}

void SherpaRealFft::powerSpectrum(std::span<const float> frame, std::span<float> into) const {
  std::vector<float> re(static_cast<std::size_t>(n_)), im(static_cast<std::size_t>(n_));
  powerSpectrum(frame, into, re, im);
}

void SherpaRealFft::powerSpectrum(std::span<const float> frame, std::span<float> into, std::span<float> re,
                                  std::span<float> im) const {
  const auto n = static_cast<std::size_t>(n_);
  if (frame.size() < n || into.size() < n / 2 + 1 || re.size() < n || im.size() < n) {
    throw std::length_error("power spectrum buffers are shorter than the transform");
  }
  transformReal(frame.data(), re.data(), im.data());
  for (std::size_t k = 0; k <= n / 2; ++k) into[k] = re[k] * re[k] + im[k] * im[k];
}

}  // namespace tavro
