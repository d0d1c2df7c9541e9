#include "Assistant/Speech/Sherpa/SherpaFbank.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace tavro {

namespace {

constexpr float ENERGY_FLOOR = 1.1920929e-07f;  // 2^-23
// The largest frame and bank this front end is built for; the recognisers ask for 400 samples and
// at most 512 bins.
constexpr std::int64_t MAX_WINDOW = std::int64_t(1) << 20;
constexpr std::int64_t MAX_BINS = std::int64_t(1) << 16;

// sampFreq x 0.001 x ms in single precision, the fraction dropped; 0 for what no count holds.
std::int64_t samplesOf(float sampFreq, float ms) {
  const float v = sampFreq * 0.001f * ms;
  if (!std::isfinite(v) || v <= -9.2e18f || v >= 9.2e18f) return 0;
  return static_cast<std::int64_t>(v);
}

const SherpaFbank::Options& checked(const SherpaFbank::Options& o) {
  const std::int64_t size = o.windowSize();
  if (!(o.sampFreq > 0.0f) || !std::isfinite(o.sampFreq) || o.windowShift() < 1 || size < 1 || size > MAX_WINDOW ||
      o.numBins < 0 || o.numBins > MAX_BINS) {
    throw std::invalid_argument("filter-bank options out of range");
  }
  return o;
}

}  // namespace

std::int64_t SherpaFbank::Options::windowShift() const {
  return samplesOf(sampFreq, frameShiftMs);
}

std::int64_t SherpaFbank::Options::windowSize() const {
  return samplesOf(sampFreq, frameLengthMs);
}

std::int64_t SherpaFbank::Options::paddedWindowSize() const {
  const std::int64_t size = windowSize();
  if (!roundToPowerOfTwo) return size;
  std::int64_t n = 1;
  while (n < size && n < (std::int64_t(1) << 62)) n *= 2;
  return n;
}

SherpaFbank::SherpaFbank(const Options& opts)
    : opts_(checked(opts)),
      window_(window(opts_.windowType, opts_.windowSize())),
      bins_(opts_.isLibrosa ? librosaBanks(opts_) : kaldiBanks(opts_)),
      fft_(opts_.paddedWindowSize()) {}

SherpaFbank::SherpaFbank() : SherpaFbank(Options()) {}

float SherpaFbank::logFloor() {
  return std::log(ENERGY_FLOOR);
}

std::vector<float> SherpaFbank::window(const std::string& name, std::int64_t length) {
  const auto n = static_cast<std::size_t>(std::max<std::int64_t>(length, 0));
  const double twoPi = 2.0 * std::numbers::pi;
  // "hann" is the periodic window, "hanning" the symmetric one. A one-sample window has no step.
  const double a = name == "hann" ? twoPi / static_cast<double>(length)
                   : length > 1   ? twoPi / static_cast<double>(length - 1)
                                  : 0.0;
  std::vector<float> w(n, 1.0f);
  for (std::size_t i = 0; i < n; ++i) {
    const double x = a * static_cast<double>(i);
    double v = 1.0;
    if (name == "hanning" || name == "hann") {
      v = 0.5 - 0.5 * std::cos(x);
    } else if (name == "hamming") {
      v = 0.54 - 0.46 * std::cos(x);
    } else if (name == "povey") {
      v = std::pow(0.5 - 0.5 * std::cos(x), 0.85);
    } else if (name == "sine") {
      v = std::sin(0.5 * x);
    } else if (name == "blackman") {
      v = 0.42 - 0.5 * std::cos(x) + 0.08 * std::cos(2.0 * x);
    }
    w[i] = static_cast<float>(v);
  }
  return w;
}

std::pair<float, float> SherpaFbank::range(const Options& opts) {
  const float high = opts.highFreq > 0.0f ? opts.highFreq : 0.5f * opts.sampFreq + opts.highFreq;
  return {opts.lowFreq, high};
}

float SherpaFbank::melScale(float f) {
  return 1127.0f * std::log(1.0f + f / 700.0f);
}

float SherpaFbank::melScaleSlaney(float f) {
  // 14.545078 is the single-precision value nearest 27 / ln(6.4).
  return f <= 1000.0f ? f * 3.0f / 200.0f : 15.0f + 14.545078f * std::log(f / 1000.0f);
}

float SherpaFbank::inverseMelScaleSlaney(float m) {
  return m <= 15.0f ? 66.666664f * m : 1000.0f * std::exp((m - 15.0f) * 0.068751775f);
}

namespace {

// The sparse bank of triangular filters: filter m rises from edge(m) to edge(m + 1) and falls to
// edge(m + 2) on the axis that point(i) places power-spectrum bin i on, each weight w given as
// scale(w, left, right). Only bins strictly inside a triangle are weighted, and those are
// consecutive, so each filter is its first bin and a run of weights.
template <typename Edge, typename Point, typename Scale>
std::vector<SherpaFbank::Bin> banks(std::int64_t numBins, std::int64_t lastBin, Edge edge, Point point, Scale scale) {
  std::vector<SherpaFbank::Bin> out(static_cast<std::size_t>(std::max<std::int64_t>(numBins, 0)));
  for (std::size_t m = 0; m < out.size(); ++m) {
    const float left = edge(m), centre = edge(m + 1), right = edge(m + 2);
    SherpaFbank::Bin& bin = out[m];
    for (std::int64_t i = 0; i <= lastBin; ++i) {
      const float x = point(i);
      if (!(left < x && x < right)) continue;
      const float w = x <= centre ? (x - left) / (centre - left) : (right - x) / (right - centre);
      if (bin.weights.empty()) bin.start = i;
      bin.weights.resize(static_cast<std::size_t>(i - bin.start + 1), 0.0f);
      bin.weights.back() = scale(w, left, right);
    }
  }
  return out;
}

}  // namespace

std::vector<SherpaFbank::Bin> SherpaFbank::kaldiBanks(const Options& opts) {
  const std::int64_t n = opts.paddedWindowSize();
  const float binWidth = opts.sampFreq / static_cast<float>(n);
  const auto [low, high] = range(opts);
  const float melLow = melScale(low), melHigh = melScale(high);
  const float delta = (melHigh - melLow) / static_cast<float>(opts.numBins + 1);
  // Triangles on the mel axis, each bin at its mel value; the Nyquist bin n/2 is never weighted.
  return banks(
      opts.numBins, n / 2 - 1, [&](std::size_t k) { return melLow + static_cast<float>(k) * delta; },
      [&](std::int64_t i) { return melScale(binWidth * static_cast<float>(i)); },
      [](float w, float, float) { return w; });
}

std::vector<SherpaFbank::Bin> SherpaFbank::librosaBanks(const Options& opts) {
  const std::int64_t n = opts.paddedWindowSize();
  const float binWidth = opts.sampFreq / static_cast<float>(n);
  const auto [low, high] = range(opts);
  const float melLow = melScaleSlaney(low), melHigh = melScaleSlaney(high);
  const float delta = (melHigh - melLow) / static_cast<float>(opts.numBins + 1);
  // Triangles in hertz with unit area, the Nyquist bin included.
  return banks(
      opts.numBins, n / 2, [&](std::size_t k) { return inverseMelScaleSlaney(melLow + static_cast<float>(k) * delta); },
      [&](std::int64_t i) { return binWidth * static_cast<float>(i); },
      [](float w, float left, float right) { return w * (2.0f / (right - left)); });
}

std::int64_t SherpaFbank::numFrames(std::int64_t count, const Options& opts) {
  const std::int64_t shift = opts.windowShift(), size = opts.windowSize();
  if (shift < 1) return 0;
  if (opts.snipEdges) return count < size ? 0 : (count - size) / shift + 1;
  return count < 0 ? 0 : (count + shift / 2) / shift;
}

std::int64_t SherpaFbank::firstSampleOfFrame(std::int64_t frame, const Options& opts) {
  const std::int64_t shift = opts.windowShift();
  if (opts.snipEdges) return frame * shift;
  return frame * shift + shift / 2 - opts.windowSize() / 2;
}

void SherpaFbank::processWindow(float* x) const {
  const auto size = static_cast<std::size_t>(opts_.windowSize());
  if (opts_.removeDcOffset) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < size; ++i) sum += x[i];
    const float mean = sum / static_cast<float>(size);
    for (std::size_t i = 0; i < size; ++i) x[i] -= mean;
  }
  // Pre-emphasis and the window in one backward pass: each value still uses its original
  // predecessor, and is multiplied by the window after its subtraction, as in two passes.
  const float* w = window_.data();
  if (const float p = opts_.preemphCoeff; p != 0.0f) {
    for (std::size_t i = size - 1; i >= 1; --i) x[i] = (x[i] - p * x[i - 1]) * w[i];
    x[0] = (x[0] - p * x[0]) * w[0];
  } else {
    for (std::size_t i = 0; i < size; ++i) x[i] *= w[i];
  }
}

std::vector<float> SherpaFbank::compute(std::span<const float> samples) const {
  const auto count = static_cast<std::int64_t>(samples.size());
  const std::int64_t frames = numFrames(count, opts_);
  if (frames <= 0 || samples.empty()) return {};
  const std::int64_t size = opts_.windowSize();
  const auto n = static_cast<std::size_t>(opts_.paddedWindowSize());
  const auto bins = static_cast<std::size_t>(opts_.numBins);
  std::vector<float> out(static_cast<std::size_t>(frames) * bins, 0.0f);
  std::vector<float> frame(n), spectrum(n / 2 + 1), re(n), im(n);
  for (std::int64_t t = 0; t < frames; ++t) {
    std::fill(frame.begin(), frame.end(), 0.0f);
    const std::int64_t first = firstSampleOfFrame(t, opts_);
    if (first >= 0 && first + size <= count) {
      std::copy_n(samples.begin() + first, size, frame.begin());
    } else {
      // Positions outside the signal are reflected (-1 reads sample 0, count reads count - 1),
      // as often as it takes: the reflection repeats with period 2 x count.
      const std::int64_t period = 2 * count;
      for (std::int64_t i = 0; i < size; ++i) {
        std::int64_t p = (first + i) % period;
        if (p < 0) p += period;
        if (p >= count) p = period - 1 - p;
        frame[static_cast<std::size_t>(i)] = samples[static_cast<std::size_t>(p)];
      }
    }
    processWindow(frame.data());
    fft_.powerSpectrum(frame, spectrum, re, im);
    float* row = out.data() + static_cast<std::size_t>(t) * bins;
    for (std::size_t m = 0; m < bins; ++m) {
      const Bin& bin = bins_[m];
      const float* power = spectrum.data() + bin.start;
      float energy = 0.0f;
      for (std::size_t j = 0; j < bin.weights.size(); ++j) energy += bin.weights[j] * power[j];
      row[m] = std::log(std::max(energy, ENERGY_FLOOR));
    }
  }
  return out;
}

}  // namespace tavro
