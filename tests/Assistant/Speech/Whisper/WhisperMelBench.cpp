// The Whisper log-mel front end against its floor: the same block computed with a real FFT
// (FFTW's single-precision real transform, planned with FFTW_MEASURE) in place of the direct DFT,
// with the same padding, window, power, mel product, log and scaling on the same frames (the
// frame-by-frame computation with its transform swapped). Also runs the
// frame-by-frame computation the front end replaced, whose output it must equal bit for bit.
// Target: the front end at most 1.6 times the floor, for 1, 10 and 30 s of speech-like audio.
//
// Each round times the three in turn (in a rotating order) on the thread's CPU clock; the figures
// are medians over the rounds, per second of audio. Run it on one core:
//   taskset -c 3 build/release/tests/Assistant/Speech/tavro_whisper_mel_bench
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <span>
#include <vector>

#include "Assistant/Speech/Whisper/VectorDot.h"
#include "Assistant/Speech/Whisper/WhisperMel.h"
#include "BenchAudio.h"
#include "WhisperMelFrameByFrame.h"

using namespace tavro;

namespace {

constexpr double TARGET = 1.6;
constexpr int ROUNDS = 9;
constexpr double MEASURE_SECONDS = 0.05;  // each side runs at least this long in a round

double threadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// FFTW's real transform of one windowed frame, as the power of bins 0 to 200.
class FftwPower {
 public:
  FftwPower() {
    in_ = fftwf_alloc_real(N_FFT);
    out_ = fftwf_alloc_complex(BINS);
    plan_ = fftwf_plan_dft_r2c_1d(N_FFT, in_, out_, FFTW_MEASURE);
  }
  ~FftwPower() {
    fftwf_destroy_plan(plan_);
    fftwf_free(in_);
    fftwf_free(out_);
  }
  FftwPower(const FftwPower&) = delete;
  FftwPower& operator=(const FftwPower&) = delete;

  void operator()(const float* x, float* power) const {
    std::copy_n(x, N_FFT, in_);
    fftwf_execute(plan_);
    for (std::size_t k = 0; k < static_cast<std::size_t>(BINS); ++k) {
      const float re = out_[k][0], im = out_[k][1];
      power[k] = static_cast<float>(static_cast<double>(re) * re + static_cast<double>(im) * im);
    }
  }

 private:
  static constexpr int N_FFT = static_cast<int>(WhisperMel::N_FFT), BINS = N_FFT / 2 + 1;
  float* in_ = nullptr;
  fftwf_complex* out_ = nullptr;
  fftwf_plan plan_ = nullptr;
};

using Compute = std::function<std::vector<float>(std::span<const float>, std::int64_t)>;

// Seconds of thread CPU time for one call, over enough calls to last MEASURE_SECONDS.
double timeOne(const Compute& compute, const std::vector<float>& x) {
  const auto count = static_cast<std::int64_t>(x.size());
  double start = threadSeconds();
  std::vector<float> keep = compute(x, count);
  const double once = threadSeconds() - start;
  const int reps = std::max(1, static_cast<int>(MEASURE_SECONDS / std::max(once, 1e-6)));
  start = threadSeconds();
  for (int i = 0; i < reps; ++i) keep = compute(x, count);
  const double each = (threadSeconds() - start) / reps;
  if (keep.empty()) std::printf(" ");  // keeps the calls
  return each;
}

}  // namespace

int main() {
  WhisperMel mel(80);
  const test::WhisperMelFrameByFrame before(mel);
  const FftwPower fft;
  enum { FRONT, BEFORE, FLOOR, SIDES };
  const Compute sides[SIDES] = {
      [&](std::span<const float> s, std::int64_t c) { return mel.compute(s, c); },
      [&](std::span<const float> s, std::int64_t c) { return before.compute(s, c); },
      [&](std::span<const float> s, std::int64_t c) { return before.computeWith(s, c, fft); },
  };

  std::printf(
      "Whisper log-mel block, 80 bands, one thread: milliseconds of thread CPU time per second of audio,\n"
      "medians of %d rounds\n\n",
      ROUNDS);
  std::printf("%-6s %10s %15s %11s %18s %15s\n", "audio", "front end", "frame by frame", "FFT floor", "front end/floor",
              "before/front");
  bool met = true, identical = true;
  float floorDifference = 0.0f;
  for (std::int64_t seconds : {1, 10, 30}) {
    const std::vector<float> x = test::benchAudio(seconds);
    const auto count = static_cast<std::int64_t>(x.size());
    const std::vector<float> ours = mel.compute(x, count);
    const std::vector<float> old = before.compute(x, count);
    const bool same = ours.size() == old.size() && std::memcmp(ours.data(), old.data(), ours.size() * 4) == 0;
    identical = identical && same;
    const std::vector<float> floored = before.computeWith(x, count, fft);
    for (std::size_t i = 0; i < ours.size(); ++i) {
      floorDifference = std::max(floorDifference, std::fabs(ours[i] - floored[i]));
    }

    std::vector<double> times[SIDES];
    for (int round = 0; round < ROUNDS; ++round) {
      for (int k = 0; k < SIDES; ++k) {
        const int side = (round + k) % SIDES;
        times[side].push_back(timeOne(sides[side], x));
      }
    }
    double ms[SIDES];
    for (int side = 0; side < SIDES; ++side) ms[side] = median(times[side]) * 1000.0 / static_cast<double>(seconds);
    const double ratio = ms[FRONT] / ms[FLOOR];
    met = met && ratio <= TARGET;
    std::printf("%3lld s %7.3f ms %12.3f ms %8.3f ms %18.2f %15.2f%s\n", static_cast<long long>(seconds), ms[FRONT],
                ms[BEFORE], ms[FLOOR], ratio, ms[BEFORE] / ms[FRONT], same ? "" : "   OUTPUT DIFFERS");
  }
  std::printf("\noutput equal to the frame-by-frame computation bit for bit: %s\n", identical ? "yes" : "NO");
  std::printf("largest difference between the front end's and the floor's blocks: %.2g (the same block)\n",
              static_cast<double>(floorDifference));
  met = met && identical;
  std::printf("target (front end <= %.1f x the FFT floor at every length, output bit for bit): %s\n", TARGET,
              met ? "met" : "NOT met");
  return met ? 0 : 1;
}
