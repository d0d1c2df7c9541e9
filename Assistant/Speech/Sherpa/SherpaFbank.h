#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Assistant/Speech/Sherpa/SherpaRealFft.h"

namespace tavro {

// The acoustic front end of the sherpa-format recognisers: log mel filter-bank energies of an
// utterance, one row of `dim()` values per frame, row-major. Kaldi-style filters (mel scale
// 1127 ln(1 + f/700), triangles on the mel axis) or librosa-style ones (Slaney mel scale,
// triangles in hertz scaled to unit area). The window, filters and transform tables are made once;
// `compute` keeps nothing between calls, so one filter bank may serve several threads.
class SherpaFbank final {
 public:
  struct Options {
    float sampFreq = 16000.0f;
    float frameShiftMs = 10.0f;
    float frameLengthMs = 25.0f;
    // 0 turns pre-emphasis off.
    float preemphCoeff = 0.97f;
    bool removeDcOffset = true;
    // "hanning", "hann" (periodic), "hamming", "povey", "sine", "rectangular", "blackman"; any
    // other name is rectangular.
    std::string windowType = "povey";
    bool roundToPowerOfTwo = true;
    // True: only frames wholly inside the signal; false: frames centred on multiples of the
    // shift, the edges reflected.
    bool snipEdges = false;
    std::int64_t numBins = 80;
    float lowFreq = 20.0f;
    // 0 or less counts from the Nyquist frequency.
    float highFreq = -400.0f;
    bool isLibrosa = false;

    // Samples between frame starts and per frame (single precision, truncated), and the
    // transform length.
    std::int64_t windowShift() const;
    std::int64_t windowSize() const;
    std::int64_t paddedWindowSize() const;
  };

  // One filter of the bank: it gives weights[j] to power-spectrum bin start + j.
  struct Bin {
    std::int64_t start = 0;
    std::vector<float> weights;
  };

  // Options the bank cannot work with (a sample rate or frame that is not a positive finite
  // size, a transform length that is no power of two, a negative number of bins) are refused
  // with std::invalid_argument.
  explicit SherpaFbank(const Options& opts);
  SherpaFbank();

  const Options& opts() const { return opts_; }
  std::int64_t dim() const { return opts_.numBins; }

  // frames x dim() values; empty when the samples give no frame. Nothing is rescaled.
  std::vector<float> compute(std::span<const float> samples) const;

  static std::int64_t numFrames(std::int64_t count, const Options& opts);
  // Negative, or past the end, for the reflected edge frames.
  static std::int64_t firstSampleOfFrame(std::int64_t frame, const Options& opts);
  static std::vector<float> window(const std::string& name, std::int64_t length);
  static std::vector<Bin> kaldiBanks(const Options& opts);
  static std::vector<Bin> librosaBanks(const Options& opts);

  // The natural log of the energy floor 2^-23 (the single-precision epsilon): every silent cell.
  static float logFloor();

 private:
  static float melScale(float f);
  static float melScaleSlaney(float f);
  static float inverseMelScaleSlaney(float m);
  static std::pair<float, float> range(const Options& opts);
  void processWindow(float* x) const;

  Options opts_;
  std::vector<float> window_;
  std::vector<Bin> bins_;
  SherpaRealFft fft_;
};

}  // namespace tavro
