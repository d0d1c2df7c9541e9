/*
 * Checks the path from audio samples to log filter energies: the real FFT, then the frame
 * arithmetic, window shapes, filter layouts and option checks of the filter bank, and at the end
 * whole outputs against stored references. Small synthetic signals give results that can be worked
 * out by hand, while the stored speech covers the front ends of the three recognisers. Those
 * settings come from the recognisers' own option builders, so a change there shows up here too.
 * The tests share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "Assistant/Speech/Sherpa/SherpaFbank.h"
#include "Assistant/Speech/Sherpa/SherpaNemoTransducer.h"
#include "Assistant/Speech/Sherpa/SherpaRealFft.h"
#include "Assistant/Speech/Sherpa/SherpaSenseVoice.h"
#include "SpeechFixtures.h"

using namespace tavro;
using namespace tavro::test;

namespace {

using Options = SherpaFbank::Options;

// The sine plus a seven-step sawtooth depends on the index alone, so repeated calls agree and two
// banks can be compared exactly. A constant or periodic signal could hide a frame that starts at
// the wrong sample.
std::vector<float> ramp(std::size_t n) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = std::sin(0.05f * static_cast<float>(i)) + 0.01f * static_cast<float>(i % 7);
  return x;
}

// With snipped edges a frame must lie wholly inside the signal, so nothing is reflected and the
// samples passed in are just those the frame reads.
Options plain() {
  Options o;
  o.snipEdges = true;
  return o;
}

// The options of the three recognisers' front ends.
Options gigaAm() {
  SherpaNemoTransducer::Meta meta;
  meta.isGigaAm = true;
  // The GigaAM front end uses 64 filters whatever this count says; 80 is set here as for the other
  // model.
  meta.featDim = 80;
  return SherpaNemoTransducer::fbankOptions(meta);
}

Options nemo() {
  SherpaNemoTransducer::Meta meta;
  meta.featDim = 80;
  return SherpaNemoTransducer::fbankOptions(meta);
}

}  // namespace

TEST(SherpaRealFftTest, PowerSpectrumOfAnImpulseAndOfOnes) {
  SherpaRealFft fft(512);
  // A real transform of 512 samples gives 512 / 2 + 1 = 257 bins, from 0 Hz to Nyquist. The -1
  // filling cannot be a power, so a bin left unwritten fails the check.
  std::vector<float> impulse(512, 0.0f), power(257, -1.0f);
  impulse[0] = 1.0f;
  fft.powerSpectrum(impulse, power);
  for (float p : power) EXPECT_EQ(p, 1.0f);

  std::vector<float> ones(512, 1.0f);
  fft.powerSpectrum(ones, power);
  // The 512 ones add up to 512 in bin 0, and the power is the square, 262144, which a float holds
  // exactly.
  EXPECT_EQ(power[0], 512.0f * 512.0f);
  for (std::size_t k = 1; k < power.size(); ++k) EXPECT_EQ(power[k], 0.0f) << k;

  // A cosine at bin 5 puts (n/2)^2 into bin 5 alone, whatever the transform length.
  for (int n : {8, 64, 1024}) {
    SherpaRealFft f(n);
    std::vector<float> x(static_cast<std::size_t>(n)), p(static_cast<std::size_t>(n / 2 + 1));
    for (int i = 0; i < n; ++i) x[static_cast<std::size_t>(i)] = static_cast<float>(std::cos(2 * M_PI * 3 * i / n));
    f.powerSpectrum(x, p);
    for (int k = 0; k <= n / 2; ++k) {
      // The cosine makes three cycles in n samples, so bin 3 holds (n / 2)^2, which is 16 for n =
      // 8. The tolerance grows with n * n because the expected power does.
      EXPECT_NEAR(p[static_cast<std::size_t>(k)], k == 3 ? n * n / 4.0 : 0.0, 1e-3 * n * n) << n << " bin " << k;
    }
  }
  // The transform length must be a power of two, and a frame shorter than that length is refused
  // rather than padded with zeros.
  EXPECT_THROW(SherpaRealFft(400), std::invalid_argument);
  std::vector<float> shortFrame(100);
  EXPECT_THROW(fft.powerSpectrum(shortFrame, power), std::length_error);
}

TEST(SherpaFbankTest, DerivedSizesAndFrameCounts) {
  Options o;
  EXPECT_EQ(o.windowShift(), 160);
  EXPECT_EQ(o.windowSize(), 400);
  // The 400 samples of a window are padded to the next power of two, which the transform needs.
  // Without rounding the size stays 400.
  EXPECT_EQ(o.paddedWindowSize(), 512);
  o.roundToPowerOfTwo = false;
  EXPECT_EQ(o.paddedWindowSize(), 400);

  struct Case {
    bool snip;
    std::int64_t count, frames;
  };
  // Centred frames number (count + 80) / 160 rounded down: 239 gives 319 / 160 = 1 and 240 gives
  // 2. Snipped frames number 1 + (count - 400) / 160 once a whole window fits: 559 gives 1 and 560
  // gives 2.
  const Case cases[] = {
      {false, 16000, 100}, {true, 16000, 98}, {false, 79, 0}, {false, 80, 1}, {false, 239, 1}, {false, 240, 2},
      {true, 399, 0},      {true, 400, 1},    {true, 559, 1}, {true, 560, 2}, {false, 0, 0},   {true, 0, 0},
  };
  for (const Case& c : cases) {
    Options opts;
    opts.snipEdges = c.snip;
    EXPECT_EQ(SherpaFbank::numFrames(c.count, opts), c.frames) << c.count << (c.snip ? " snipped" : " centred");
    SherpaFbank bank(opts);
    // The output of compute must agree with numFrames, including the counts that give no frame,
    // where it is empty.
    EXPECT_EQ(static_cast<std::int64_t>(bank.compute(ramp(static_cast<std::size_t>(c.count))).size()),
              c.frames * bank.dim());
  }
  Options centred;
  // A centred frame has its middle half a shift into its slot: 80 - 200 = -120 for frame 0, and 3
  // * 160 - 120 = 360 for frame 3. A snipped frame starts at its index times the shift.
  EXPECT_EQ(SherpaFbank::firstSampleOfFrame(0, centred), -120);
  EXPECT_EQ(SherpaFbank::firstSampleOfFrame(3, centred), 360);
  EXPECT_EQ(SherpaFbank::firstSampleOfFrame(3, plain()), 480);
}

TEST(SherpaFbankTest, EdgeFramesReadReflectedSamples) {
  // Frame 0 of a centred bank reads samples 119 .. 0, 0 .. 279: the same as a snipped bank over
  // those 400 samples laid out by hand.
  const std::vector<float> x = ramp(1000);
  // The reflection repeats the edge sample, so position -1 reads sample 0 and -120 reads sample
  // 119. That makes 120 mirrored samples and 280 direct ones, one full window.
  std::vector<float> reflected;
  for (int i = 119; i >= 0; --i) reflected.push_back(x[static_cast<std::size_t>(i)]);
  for (int i = 0; i < 280; ++i) reflected.push_back(x[static_cast<std::size_t>(i)]);
  const std::vector<float> centred = SherpaFbank().compute(x);
  const std::vector<float> byHand = SherpaFbank(plain()).compute(reflected);
  ASSERT_EQ(byHand.size(), 80u);
  EXPECT_EQ(std::vector<float>(centred.begin(), centred.begin() + 80), byHand);

  // 100 samples: the one frame reflects back and forth (-1 reads 0, 100 reads 99, 200 reads 0).
  const std::vector<float> tiny = ramp(100);
  std::vector<float> bounced;
  // The window covers positions -120 to 279 around only 100 samples, so one fold may not be
  // enough: -120 becomes 119, still past the end, and then 199 - 119 = 80.
  for (int p = -120; p < 280; ++p) {
    int q = p;
    while (q < 0 || q >= 100) q = q < 0 ? -q - 1 : 199 - q;
    bounced.push_back(tiny[static_cast<std::size_t>(q)]);
  }
  EXPECT_EQ(SherpaFbank().compute(tiny), SherpaFbank(plain()).compute(bounced));
}

TEST(SherpaFbankTest, WindowValues) {
  // "hann" divides by N and so never returns to zero at its last sample, while "hanning" divides
  // by N - 1 and ends at zero. Swapping them would shift the features slightly without any error.
  const std::vector<float> hann = SherpaFbank::window("hann", 400);
  EXPECT_EQ(hann[0], 0.0f);
  EXPECT_EQ(hann[200], 1.0f);  // periodic: the peak at N/2
  EXPECT_GT(hann[399], 0.0f);
  EXPECT_NEAR(hann[399], 0.0000617, 1e-7);
  const std::vector<float> hanning = SherpaFbank::window("hanning", 400);
  EXPECT_EQ(hanning[0], 0.0f);
  EXPECT_NEAR(hanning[399], 0.0f, 1e-12);
  EXPECT_EQ(SherpaFbank::window("hamming", 400)[0], 0.08f);
  EXPECT_NEAR(SherpaFbank::window("hamming", 400)[399], 0.08f, 1e-7);
  EXPECT_EQ(SherpaFbank::window("povey", 400)[0], 0.0f);
  // The Povey window is the symmetric Hann curve raised to the power 0.85.
  EXPECT_NEAR(SherpaFbank::window("povey", 400)[100], std::pow(0.5 - 0.5 * std::cos(2 * M_PI * 100 / 399), 0.85), 1e-7);
  EXPECT_NEAR(SherpaFbank::window("sine", 400)[100], std::sin(M_PI * 100 / 399), 1e-7);
  EXPECT_NEAR(SherpaFbank::window("blackman", 400)[0], 0.0f, 1e-7);
  // An unknown name gives a window of ones instead of an error, and names are case-sensitive, so
  // "Hann" is not "hann".
  for (const char* other : {"rectangular", "Hann", "kaiser", ""}) {
    const std::vector<float> w = SherpaFbank::window(other, 400);
    EXPECT_EQ(w, std::vector<float>(400, 1.0f)) << other;
  }
}

TEST(SherpaFbankTest, FilterLayouts) {
  // Kaldi style with 128 filters from 0 Hz: bin 0 lies on filter 0's left edge and bin 1 beyond
  // its right edge, so filter 0 is empty and always at the floor.
  Options wide;
  wide.numBins = 128;
  wide.lowFreq = 0.0f;
  const std::vector<SherpaFbank::Bin> kaldi = SherpaFbank::kaldiBanks(wide);
  ASSERT_EQ(kaldi.size(), 128u);
  EXPECT_EQ(kaldi[0].start, 0);
  EXPECT_TRUE(kaldi[0].weights.empty());
  EXPECT_FALSE(kaldi[1].weights.empty());
  const std::vector<float> rows = SherpaFbank(wide).compute(ramp(4000));
  for (std::size_t t = 0; t < rows.size() / 128; ++t) EXPECT_EQ(rows[t * 128], SherpaFbank::logFloor());

  // None of the recognisers' settings leaves a filter empty.
  for (const Options& o : {SherpaSenseVoice::fbankOptions(), gigaAm(), nemo()}) {
    const auto bank = o.isLibrosa ? SherpaFbank::librosaBanks(o) : SherpaFbank::kaldiBanks(o);
    for (const auto& bin : bank) EXPECT_FALSE(bin.weights.empty());
  }

  // Only the librosa style may weight the Nyquist bin (given an upper edge beyond it).
  Options beyond;
  // Bins are 16000 / 512 = 31.25 Hz apart, so bin 256 is the Nyquist frequency, 8000 Hz. An edge
  // at 9000 Hz leaves room for weight there, and Kaldi filters still stop at bin 255.
  beyond.highFreq = 9000.0f;
  auto reach = [](const std::vector<SherpaFbank::Bin>& bank) {
    std::int64_t last = 0;
    // The last weighted bin is the start plus the number of weights minus one, as a filter stores
    // its weights from its first bin on.
    for (const auto& bin : bank) last = std::max<std::int64_t>(last, bin.start + std::ssize(bin.weights) - 1);
    return last;
  };
  EXPECT_EQ(reach(SherpaFbank::kaldiBanks(beyond)), 255);
  EXPECT_EQ(reach(SherpaFbank::librosaBanks(beyond)), 256);

  // highFreq 0 is the Nyquist frequency, 8000 is 8000 Hz, -400 is 7600 Hz.
  Options nyquist, eightK, default7600;
  nyquist.highFreq = 0.0f;
  eightK.highFreq = 8000.0f;
  auto same = [](const std::vector<SherpaFbank::Bin>& a, const std::vector<SherpaFbank::Bin>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i].start != b[i].start || a[i].weights != b[i].weights) return false;
    }
    return true;
  };
  EXPECT_TRUE(same(SherpaFbank::kaldiBanks(nyquist), SherpaFbank::kaldiBanks(eightK)));
  // 7600 / 31.25 = 243.2, so bin 243 at 7593.75 Hz is the highest that can lie below the edge.
  const std::int64_t top = reach(SherpaFbank::kaldiBanks(default7600));
  EXPECT_LT(top * 31.25, 7600.0);
  EXPECT_GT(top * 31.25, 7500.0);

  // Librosa filters have unit area in hertz (measured on the wide ones, where the bins sample the
  // triangle finely).
  for (const auto& bin : SherpaFbank::librosaBanks(nemo())) {
    // A filter over a few bins is sampled too coarsely for its sum to come near the true area.
    if (bin.weights.size() < 10) continue;
    double area = 0;
    for (float w : bin.weights) area += w * 31.25;
    EXPECT_NEAR(area, 1.0, 0.05);
  }
}

TEST(SherpaFbankTest, SilenceSitsOnTheFloor) {
  // The floor is the logarithm of 2^-23, the float epsilon, about -15.94. It keeps silence from
  // giving minus infinity.
  EXPECT_EQ(SherpaFbank::logFloor(), static_cast<float>(std::log(std::ldexp(1.0, -23))));
  const std::vector<float> silence(48001, 0.0f);
  for (const Options& o : {SherpaSenseVoice::fbankOptions(), gigaAm(), nemo()}) {
    const std::vector<float> rows = SherpaFbank(o).compute(silence);
    ASSERT_FALSE(rows.empty());
    for (float v : rows) ASSERT_EQ(v, SherpaFbank::logFloor());
  }
  EXPECT_TRUE(SherpaFbank().compute({}).empty());
}

TEST(SherpaFbankTest, OptionsThatMakeNoFrameAreRefused) {
  Options noShift;
  // At 16 kHz a shift of 0.01 ms is 0.16 samples, which is no whole sample, so the frames would
  // never advance.
  noShift.frameShiftMs = 0.01f;
  EXPECT_THROW(SherpaFbank{noShift}, std::invalid_argument);
  Options oddTransform;
  // The transform length then stays at 400, which the FFT refuses.
  oddTransform.roundToPowerOfTwo = false;
  EXPECT_THROW(SherpaFbank{oddTransform}, std::invalid_argument);
  Options endless;
  endless.frameLengthMs = INFINITY;
  EXPECT_THROW(SherpaFbank{endless}, std::invalid_argument);
  Options negativeBins;
  negativeBins.numBins = -1;
  EXPECT_THROW(SherpaFbank{negativeBins}, std::invalid_argument);
}

// The three settings against float64 references written from the rules, on espeak-ng's voice
// (3 s, an odd count), the same voice eight times louder and clipped at ±1.
TEST(SherpaFbankTest, MatchesTheReferenceInEverySetting) {
  const std::vector<float> speech = readF32(fixture("sherpa/ref/speech.f32"));
  const std::vector<float> loud = readF32(fixture("sherpa/ref/loud.f32"));
  ASSERT_EQ(speech.size(), 48001u);
  struct Case {
    const char* name;
    Options opts;
    std::int64_t frames;
  };
  // The 48001 samples give 1 + 47601 / 160 = 298 snipped frames and 48081 / 160 = 300 centred
  // ones, both rounded down.
  const Case cases[] = {
      {"sense_voice", SherpaSenseVoice::fbankOptions(), 298}, {"giga", gigaAm(), 300}, {"nemo", nemo(), 300}};
  for (const Case& c : cases) {
    SherpaFbank bank(c.opts);
    for (const auto& [signal, which] : {std::pair{&speech, "speech"}, std::pair{&loud, "loud"}}) {
      const std::vector<float> mine = bank.compute(*signal);
      const std::vector<float> ref = readF32(fixture(std::string("sherpa/ref/") + c.name + "_" + which + ".f32"));
      ASSERT_EQ(mine.size(), ref.size()) << c.name << " " << which;
      ASSERT_EQ(std::ssize(mine), c.frames * bank.dim());
      float nearWorst = 0, worst = 0;
      for (std::int64_t t = 0; t < c.frames; ++t) {
        const float* r = ref.data() + t * bank.dim();
        const float top = *std::max_element(r, r + bank.dim());
        for (std::int64_t m = 0; m < bank.dim(); ++m) {
          const float d = std::fabs(mine[static_cast<std::size_t>(t * bank.dim() + m)] - r[m]);
          worst = std::max(worst, d);
          // Values within 10 log units of the frame's peak must match to 1e-3, and the rest to
          // 5e-3. In weak filters a small rounding error is large relative to the energy, and the
          // logarithm magnifies it.
          if (r[m] >= top - 10.0f) nearWorst = std::max(nearWorst, d);
        }
      }
      EXPECT_LE(nearWorst, 1e-3f) << c.name << " " << which;
      EXPECT_LE(worst, 5e-3f) << c.name << " " << which;
    }
  }
}
