#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Assistant/Speech/Sherpa/SherpaRealFft.h"

namespace tavro {

// 80-bin log-mel filter-bank features of 16 kHz audio, one row per 10 ms frame, in the Kaldi
// recipe with one fixed configuration: 25 ms frames centred on the signal (edges reflected), DC
// removal, pre-emphasis 0.97, the Povey window, a 512-point FFT, the power of each bin, 80 Kaldi-mel
// triangles from 20 to 7600 Hz and the natural log with a floor. The scratch buffers belong to
// the instance: one computation at a time.
class KaldiFbank final {
 public:
  static constexpr std::int64_t SAMPLE_RATE = 16000;
  static constexpr int NUM_BINS = 80;
  static constexpr int FRAME_LEN = 400;
  static constexpr int FRAME_SHIFT = 160;
  static constexpr int FFT_N = 512;
  static constexpr int POWER_BINS = 256;
  static constexpr float PREEMPH = 0.97f;
  static constexpr float LOW_FREQ = 20.0f;
  static constexpr float HIGH_FREQ = 7600.0f;
  static constexpr float FLT_EPS = 1.1920929e-07f;

  using Matrix = std::vector<std::vector<float>>;

  KaldiFbank();

  // numFrames(n) rows of 80 values for the first n = min(count, samples.size()) samples; none
  // when that gives no frame.
  std::optional<Matrix> compute(std::span<const float> samples, std::int64_t count);

  static std::int64_t numFrames(std::int64_t n);
  // Removes each column's mean over all rows, in place.
  static void subtractMean(Matrix& rows);

  const std::vector<float>& window() const { return window_; }
  const std::vector<int>& binStart() const { return binStart_; }
  const std::vector<std::vector<float>>& binWeight() const { return binWeight_; }

 private:
  static double mel(double hz);
  void extract(std::span<const float> samples, std::int64_t n, std::int64_t frame);
  void computeOne(std::vector<float>& row);

  std::vector<float> window_;
  std::vector<int> binStart_;
  std::vector<std::vector<float>> binWeight_;
  // frame_ holds the transform's 512 values: the frame's 400 samples, then zeros.
  std::vector<float> re_, im_, frame_;
  SherpaRealFft fft_;
};

}  // namespace tavro
