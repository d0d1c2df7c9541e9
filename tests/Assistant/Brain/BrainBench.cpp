// Cost of the voice path over 10 minutes of 16 kHz speech on one core: the segmenter (fed in
// 20 ms chunks, live and not), conditioning (in 8 s utterances) and Opus decoding (20 ms packets
// made by libopus at 24 kbit/s). The "rtf" counter is the real-time factor: seconds of processing
// per second of audio (0.01 would be 1 % of real time, shown with SI prefixes: 66u is 0.0066 %);
// "x_real_time" is its inverse, how many times faster than real time.
#include <benchmark/benchmark.h>
#include <opus.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "Assistant/Brain/BrainSegmenter.h"
#include "Assistant/Brain/Conditioning.h"
#include "Assistant/Brain/OpusVoice.h"

using namespace tavro;

namespace {

constexpr double AUDIO_SECONDS = 600;
constexpr std::size_t SAMPLES = static_cast<std::size_t>(AUDIO_SECONDS * 16000);

// Voiced syllables (a harmonic stack whose pitch drifts, shaped at 4 Hz) with a quiet room between
// phrases: 2.5 s of speech, 0.7 s of near silence.
const std::vector<std::int16_t>& speech() {
  static const std::vector<std::int16_t> pcm = [] {
    std::vector<std::int16_t> out(SAMPLES);
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0, 60);
    double phase = 0;
    for (std::size_t i = 0; i < SAMPLES; ++i) {
      const double t = static_cast<double>(i) / 16000;
      const double inPhrase = std::fmod(t, 3.2);
      double v = noise(rng);
      if (inPhrase < 2.5) {
        const double f0 = 140 + 40 * std::sin(2 * std::numbers::pi * 0.3 * t);
        phase += 2 * std::numbers::pi * f0 / 16000;
        const double envelope = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 4 * t);
        double voiced = 0;
        for (int h = 1; h <= 8; ++h) voiced += std::sin(h * phase) / h;
        v += 4000 * envelope * voiced;
      }
      out[i] = static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
    return out;
  }();
  return pcm;
}

void setRealTimeFactor(benchmark::State& state) {
  const auto perAudioSecond = benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert;
  state.counters["rtf"] = benchmark::Counter(AUDIO_SECONDS, perAudioSecond);
  state.counters["x_real_time"] = benchmark::Counter(AUDIO_SECONDS, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Segmenter(benchmark::State& state) {
  const bool live = state.range(0) != 0;
  const auto& pcm = speech();
  std::size_t segments = 0;
  for (auto _ : state) {
    BrainSegmenter seg;
    for (std::size_t at = 0; at + 320 <= pcm.size(); at += 320) {
      segments += seg.feed(std::span<const std::int16_t>(pcm.data() + at, 320), live).size();
    }
    if (seg.cut()) ++segments;
  }
  benchmark::DoNotOptimize(segments);
  state.counters["segments"] = static_cast<double>(segments) / static_cast<double>(state.iterations());
  setRealTimeFactor(state);
}
BENCHMARK(BM_Segmenter)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Conditioning(benchmark::State& state) {
  const auto& pcm = speech();
  std::vector<float> pristine(pcm.size());
  for (std::size_t i = 0; i < pcm.size(); ++i) pristine[i] = pcm[i] / 32768.0f;
  constexpr std::size_t UTTERANCE = 8 * 16000;
  std::vector<float> work(UTTERANCE);
  for (auto _ : state) {
    for (std::size_t at = 0; at < pristine.size(); at += UTTERANCE) {
      const std::size_t n = std::min(UTTERANCE, pristine.size() - at);
      state.PauseTiming();
      work.assign(pristine.begin() + static_cast<std::ptrdiff_t>(at),
                  pristine.begin() + static_cast<std::ptrdiff_t>(at + n));
      state.ResumeTiming();
      Conditioning::forAsr(work, static_cast<std::int64_t>(n));
      benchmark::DoNotOptimize(work.data());
    }
  }
  setRealTimeFactor(state);
}
BENCHMARK(BM_Conditioning)->Unit(benchmark::kMillisecond);

void BM_OpusDecode(benchmark::State& state) {
  const auto& pcm = speech();
  std::vector<std::vector<std::uint8_t>> packets;
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &err);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(OpusVoice::BITRATE));
  std::size_t bytes = 0;
  for (std::size_t at = 0; at + 320 <= pcm.size(); at += 320) {
    std::vector<std::uint8_t> p(1500);
    const int n = opus_encode(enc, pcm.data() + at, 320, p.data(), 1500);
    p.resize(static_cast<std::size_t>(std::max(n, 0)));
    bytes += p.size();
    packets.push_back(std::move(p));
  }
  opus_encoder_destroy(enc);

  std::size_t decoded = 0;
  for (auto _ : state) {
    OpusVoice::Decoder dec;
    for (const auto& p : packets) decoded += dec.feed(p).size();
  }
  benchmark::DoNotOptimize(decoded);
  state.counters["kbit_per_s"] = static_cast<double>(bytes) * 8 / AUDIO_SECONDS / 1000;
  setRealTimeFactor(state);
}
BENCHMARK(BM_OpusDecode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
