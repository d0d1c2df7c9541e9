/*
 * Turns audio samples into rows of log mel energies, one row per frame. The constructor builds the
 * window, the triangular mel filters and the FFT tables once, and compute() then sends each frame
 * through extract(), which fills frame_, and computeOne(), which runs fft() on re_ and im_ and
 * weighs the power spectrum. These three buffers belong to the object and are overwritten for
 * every frame, so one object serves one compute() at a time. subtractMean() is a separate step for
 * the caller, applied to the finished rows.
 */
#include "Assistant/Speech/KaldiFbank.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace tavro {

// The scale is nearly linear at low frequencies and logarithmic above: 0 Hz gives 0 and 1000 Hz
// gives about 1000.
double KaldiFbank::mel(double hz) {
  return 1127.0 * std::log(1.0 + hz / 700.0);
}

KaldiFbank::KaldiFbank()
    : window_(FRAME_LEN),
      binStart_(NUM_BINS),
      binWeight_(NUM_BINS),
      re_(FFT_N),
      im_(FFT_N),
      frame_(FRAME_LEN),
      bitRev_(FFT_N),
      cosTab_(FFT_N / 2),
      sinTab_(FFT_N / 2) {
  const double twoPi = 2.0 * std::numbers::pi;
  // A Hann window raised to the power 0.85, which lifts its flanks a little: a Hann value of 0.5
  // becomes about 0.55. Both ends stay 0.
  for (int i = 0; i < FRAME_LEN; ++i) {
    window_[static_cast<std::size_t>(i)] =
        static_cast<float>(std::pow(0.5 - 0.5 * std::cos(twoPi * i / (FRAME_LEN - 1)), 0.85));
  }
  const double melLow = mel(LOW_FREQ), melHigh = mel(HIGH_FREQ);
  const double delta = (melHigh - melLow) / (NUM_BINS + 1);
  const double binHz = static_cast<double>(SAMPLE_RATE) / FFT_N;
  // Neighbouring triangles overlap: the centre of filter b is the left edge of filter b + 1. The
  // slopes are linear in mel, not in hertz, so each FFT bin is converted to mel before it is
  // weighed.
  for (int b = 0; b < NUM_BINS; ++b) {
    const double left = melLow + b * delta, centre = melLow + (b + 1) * delta, right = melLow + (b + 2) * delta;
    int first = -1;
    std::vector<float> weights;
    for (int k = 0; k < POWER_BINS; ++k) {
      const double m = mel(binHz * k);
      if (!(left < m && m < right)) continue;
      const double w = m <= centre ? (m - left) / (centre - left) : (right - m) / (right - centre);
      if (first < 0) first = k;
      // The bins with a weight are consecutive: a triangle on a rising scale.
      weights.resize(static_cast<std::size_t>(k - first + 1), 0.0f);
      weights.back() = static_cast<float>(w);
    }
    // A filter too narrow to hold an FFT bin keeps an empty weight list. Its start of 0 is then
    // never read, and computeOne() gives it the floor value.
    binStart_[static_cast<std::size_t>(b)] = std::max(first, 0);
    binWeight_[static_cast<std::size_t>(b)] = std::move(weights);
  }
  // Reverses nine bits, which fits an FFT_N of 512 only; another size needs another bit count.
  // Index 3 (000000011) goes to 384 (110000000).
  for (int i = 0; i < FFT_N; ++i) {
    int r = 0;
    for (int bit = 0; bit < 9; ++bit) r |= ((i >> bit) & 1) << (8 - bit);
    bitRev_[static_cast<std::size_t>(i)] = r;
  }
  for (int k = 0; k < FFT_N / 2; ++k) {
    cosTab_[static_cast<std::size_t>(k)] = static_cast<float>(std::cos(-twoPi * k / FFT_N));
    sinTab_[static_cast<std::size_t>(k)] = static_cast<float>(std::sin(-twoPi * k / FFT_N));
  }
  // Stores the twiddles stage by stage, 1 + 2 + 4 and so on, so that fft() can read each stage's
  // factors from consecutive memory instead of striding through cosTab_.
  for (int size = 2; size <= FFT_N; size *= 2) {
    for (int j = 0; j < size / 2; ++j) {
      stageCos_.push_back(cosTab_[static_cast<std::size_t>(j * (FFT_N / size))]);
      stageSin_.push_back(sinTab_[static_cast<std::size_t>(j * (FFT_N / size))]);
    }
  }
}

// Rounds to the nearest whole number of shifts, so an input shorter than half a shift has no frame
// and compute() returns nothing for it.
std::int64_t KaldiFbank::numFrames(std::int64_t n) {
  return n <= 0 ? 0 : (n + FRAME_SHIFT / 2) / FRAME_SHIFT;
}

std::optional<KaldiFbank::Matrix> KaldiFbank::compute(std::span<const float> samples, std::int64_t count) {
  const std::int64_t n = std::min<std::int64_t>(count, static_cast<std::int64_t>(samples.size()));
  const std::int64_t frames = numFrames(n);
  if (frames <= 0) return std::nullopt;
  Matrix rows(static_cast<std::size_t>(frames));
  for (std::int64_t f = 0; f < frames; ++f) {
    extract(samples, n, f);
    rows[static_cast<std::size_t>(f)].resize(NUM_BINS);
    computeOne(rows[static_cast<std::size_t>(f)]);
  }
  return rows;
}

void KaldiFbank::extract(std::span<const float> samples, std::int64_t n, std::int64_t f) {
  // Frame f is centred on the middle of its shift, so the first frames can begin before sample 0
  // and the last can run past the end.
  const std::int64_t s0 = FRAME_SHIFT * f + FRAME_SHIFT / 2 - FRAME_LEN / 2;
  if (s0 >= 0 && s0 + FRAME_LEN <= n) {
    std::copy_n(samples.begin() + s0, FRAME_LEN, frame_.begin());
  } else {
    // Indices outside the input are mirrored at its edges, with the edge sample repeated: -1 reads
    // sample 0 and n reads n - 1. Short inputs may need several reflections: with n = 3, index -5
    // becomes 4 and then 1.
    for (int i = 0; i < FRAME_LEN; ++i) {
      std::int64_t s = s0 + i;
      while (s < 0 || s >= n) s = s < 0 ? -s - 1 : 2 * n - 1 - s;
      frame_[static_cast<std::size_t>(i)] = samples[static_cast<std::size_t>(s)];
    }
  }
  float sum = 0.0f;
  for (float v : frame_) sum += v;
  const float mean = sum / FRAME_LEN;
  for (float& v : frame_) v -= mean;
  // Runs backwards so that each sample is reduced by its unmodified predecessor. Sample 0 has none
  // and uses itself below.
  for (int i = FRAME_LEN - 1; i >= 1; --i) {
    frame_[static_cast<std::size_t>(i)] -= PREEMPH * frame_[static_cast<std::size_t>(i - 1)];
  }
  frame_[0] -= PREEMPH * frame_[0];
  for (int i = 0; i < FRAME_LEN; ++i) frame_[static_cast<std::size_t>(i)] *= window_[static_cast<std::size_t>(i)];
}

void KaldiFbank::computeOne(std::vector<float>& row) {
  // Writes the input in bit-reversed order, which lets fft() work in place and leave the spectrum
  // in natural order. The tail past the frame is padded with zeros.
  for (int i = 0; i < FFT_N; ++i) {
    re_[static_cast<std::size_t>(bitRev_[static_cast<std::size_t>(i)])] =
        i < FRAME_LEN ? frame_[static_cast<std::size_t>(i)] : 0.0f;
  }
  // The imaginary part still holds the previous frame's spectrum.
  std::fill(im_.begin(), im_.end(), 0.0f);
  fft();
  for (int b = 0; b < NUM_BINS; ++b) {
    const auto& w = binWeight_[static_cast<std::size_t>(b)];
    const int start = binStart_[static_cast<std::size_t>(b)];
    float energy = 0.0f;
    for (std::size_t j = 0; j < w.size(); ++j) {
      const auto k = static_cast<std::size_t>(start) + j;
      energy += w[j] * (re_[k] * re_[k] + im_[k] * im_[k]);
    }
    // The floor keeps the logarithm finite when a filter collects no energy.
    row[static_cast<std::size_t>(b)] = static_cast<float>(std::log(static_cast<double>(std::max(energy, FLT_EPS))));
  }
}

void KaldiFbank::fft() {
  // Four butterflies at once where a block has room: the same arithmetic per element, in a
  // vector type the compiler maps onto the machine's 128-bit (or wider) units.
  using Four = float __attribute__((vector_size(16)));
  auto load = [](Four& v, const float* p) { std::memcpy(&v, p, sizeof v); };
  auto store = [](float* p, const Four& v) { std::memcpy(p, &v, sizeof v); };
  float* re = re_.data();
  float* im = im_.data();
  // The offset advances by the old half size before size doubles, giving 0, 1, 3, 7 and so on,
  // which matches the order in which the constructor filled stageCos_.
  for (int size = 2, offset = 0; size <= FFT_N; offset += size / 2, size *= 2) {
    const int half = size / 2;
    // This stage's twiddles lie side by side (cosTab[j * step] for j below half).
    const float* wr = stageCos_.data() + offset;
    const float* wi = stageSin_.data() + offset;
    for (int start = 0; start < FFT_N; start += size) {
      float* ar = re + start;
      float* ai = im + start;
      float* br = ar + half;
      float* bi = ai + half;
      int j = 0;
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
      // Handles the first two stages, whose half sizes are 1 and 2. Later halves are multiples of
      // 4 and leave nothing over.
      for (; j < half; ++j) {
        const float tr = br[j] * wr[j] - bi[j] * wi[j];
        const float ti = br[j] * wi[j] + bi[j] * wr[j];
        // The lower half is written first because both results need the old value of the upper
        // half.
        br[j] = ar[j] - tr;
        bi[j] = ai[j] - ti;
        ar[j] = ar[j] + tr;
        ai[j] = ai[j] + ti;
      }
    }
  }
}

// Centres each column over time: 1, 3, 5 becomes -2, 0, 2. A single row therefore becomes all
// zeros.
void KaldiFbank::subtractMean(Matrix& rows) {
  if (rows.empty()) return;
  const std::size_t d = rows.front().size();
  for (std::size_t j = 0; j < d; ++j) {
    double sum = 0.0;
    // Rows are expected to be as wide as the first; a shorter one counts as 0 and is not touched.
    for (const auto& row : rows) sum += j < row.size() ? static_cast<double>(row[j]) : 0.0;
    const auto mean = static_cast<float>(sum / static_cast<double>(rows.size()));
    for (auto& row : rows) {
      if (j < row.size()) row[j] -= mean;
    }
  }
}

}  // namespace tavro
