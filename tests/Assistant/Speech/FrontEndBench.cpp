// Cost of the two feature front ends per second of audio, on one core: the Whisper log-mel block
// and the speaker filter bank, for 1, 10 and 30 s of speech-like input. The counter
// per_audio_second is the figure to hold against the targets (2 ms and 1 ms).
#include <benchmark/benchmark.h>

#include "Assistant/Speech/Speaker/KaldiFbank.h"
#include "Assistant/Speech/Whisper/WhisperMel.h"
#include "BenchAudio.h"

using namespace tavro;

namespace {

// Time per iteration divided by the seconds of audio it covered, shown as a duration.
void perAudioSecond(benchmark::State& state, std::int64_t seconds) {
  state.counters["per_audio_second"] = benchmark::Counter(
      static_cast<double>(seconds), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

static void BM_WhisperMel(benchmark::State& state) {
  const std::int64_t seconds = state.range(0);
  WhisperMel mel(80);
  std::vector<float> x = test::benchAudio(seconds);
  for (auto _ : state) benchmark::DoNotOptimize(mel.compute(x, static_cast<std::int64_t>(x.size())));
  perAudioSecond(state, seconds);
}
BENCHMARK(BM_WhisperMel)->Arg(1)->Arg(10)->Arg(30)->Unit(benchmark::kMillisecond);

static void BM_KaldiFbank(benchmark::State& state) {
  const std::int64_t seconds = state.range(0);
  KaldiFbank fbank;
  std::vector<float> x = test::benchAudio(seconds);
  for (auto _ : state) {
    auto rows = fbank.compute(x, static_cast<std::int64_t>(x.size()));
    KaldiFbank::subtractMean(*rows);
    benchmark::DoNotOptimize(rows);
  }
  perAudioSecond(state, seconds);
}
BENCHMARK(BM_KaldiFbank)->Arg(1)->Arg(10)->Arg(30)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
