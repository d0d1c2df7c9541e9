// The sherpa front end and decoding loop, on one core.
// - BM_SherpaFbank: the filter bank of each recogniser on 10 s of espeak-ng's voice; the counter
//   per_audio_second is the figure to hold against the target (0.5 ms).
// - BM_NemoDecodeLoop: the NeMo recogniser's own cost per joiner step, on 20 s of voice with the
//   fixture RNN-T models (the encoder gives a frame per 40 ms, so every frame is a joiner step).
//   Each iteration times `recognize`, then the same runs made straight through the runtime (the
//   encoder, the primed prediction network, a joiner run per step and a decoder run per token),
//   timing only the runs themselves, and the features alone. own_ns_per_step = (recognize - runs
//   - features) / joiner steps: what the loop adds around the runs (tensors, name maps, the
//   greedy rules, the frame copies); with_features_ns_per_step leaves the features in.
#include <benchmark/benchmark.h>

#include <onnxruntime_cxx_api.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "Assistant/Inference/Ort.h"
#include "Assistant/Speech/Sherpa/SherpaFbank.h"
#include "Assistant/Speech/Sherpa/SherpaFeatures.h"
#include "Assistant/Speech/Sherpa/SherpaNemoTransducer.h"
#include "Assistant/Speech/Sherpa/SherpaSenseVoice.h"

using namespace tavro;

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

fs::path fixture(const std::string& relative) {
  return fs::path(SPEECH_FIXTURES) / relative;
}

std::vector<float> voice(std::size_t seconds) {
  std::ifstream in(fixture("sherpa/ref/speech.f32"), std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Integer division drops a trailing partial float, and the copy is sized from `three`, so it
  // can't read past `raw`: 10 bytes give 2 floats and 8 bytes copied.
  std::vector<float> three(raw.size() / sizeof(float));
  std::memcpy(three.data(), raw.data(), three.size() * sizeof(float));
  std::vector<float> x;
  while (x.size() < seconds * 16000) x.insert(x.end(), three.begin(), three.end());
  // Whole clips were appended, so the last one may overshoot; the cut makes the length exact, for
  // example 160000 samples for 10 s.
  x.resize(seconds * 16000);
  return x;
}

// Maps the benchmark argument to a recogniser's filter bank options: 0 is SenseVoice, 1 is NeMo
// with the GigaAM flag, and other values are plain NeMo. The meta is filled by hand because no
// model is loaded here. Keep the numbering in step with the labels in BM_SherpaFbank.
SherpaFbank::Options settingOf(int which) {
  SherpaNemoTransducer::Meta meta;
  meta.featDim = 80;
  meta.isGigaAm = which == 1;
  return which == 0 ? SherpaSenseVoice::fbankOptions() : SherpaNemoTransducer::fbankOptions(meta);
}

// The fixture RNN-T models straight through the runtime.
class BareNemo {
 public:
  explicit BareNemo(const fs::path& dir) {
    ::Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    enc_ = std::make_unique<::Ort::Session>(tavro::Ort::env(), (dir / "nemo_rnnt_encoder.onnx").c_str(), options);
    dec_ = std::make_unique<::Ort::Session>(tavro::Ort::env(), (dir / "nemo_decoder.onnx").c_str(), options);
    join_ = std::make_unique<::Ort::Session>(tavro::Ort::env(), (dir / "nemo_rnnt_joiner.onnx").c_str(), options);
    // The order encoder, decoder, joiner fixes the index that `run` takes as `model`. Names are
    // kept in the order each model declares them, so `decode` has to push its inputs in that same
    // order.
    for (auto* s : {enc_.get(), dec_.get(), join_.get()}) {
      names_.push_back({s->GetInputNames(), s->GetOutputNames()});
    }
  }

  // Decodes the features (frames x 80) and returns the nanoseconds spent inside runs; `steps`
  // counts the joiner runs.
  std::int64_t decode(const std::vector<float>& feats, std::int64_t frames, std::int64_t& steps) {
    std::int64_t inside = 0;
    ::Ort::AllocatorWithDefaultOptions alloc;
    auto mem = ::Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // The features arrive frame by frame, but the encoder's input shape is 1 x 80 x frames. The
    // tensors made below only view `byBins` and `count`, so both must outlive the encoder run.
    std::vector<float> byBins = SherpaFeatures::transpose(feats, frames, 80);
    std::vector<std::int64_t> inShape{1, 80, frames}, one{1};
    std::int64_t count = frames;
    std::vector<::Ort::Value> encIn;
    encIn.push_back(::Ort::Value::CreateTensor<float>(mem, byBins.data(), byBins.size(), inShape.data(), 3));
    encIn.push_back(::Ort::Value::CreateTensor<std::int64_t>(mem, &count, 1, one.data(), 1));
    std::vector<::Ort::Value> encoded = run(0, encIn, inside);
    const auto shape = encoded[0].GetTensorTypeAndShapeInfo().GetShape();
    const std::int64_t d = shape[1], t = shape[2];
    std::vector<float> raw(encoded[0].GetTensorData<float>(), encoded[0].GetTensorData<float>() + d * t);
    // Turns d x t into t x d so that the values of one frame lie side by side; the joiner input
    // can then point at `f * d` without a copy per step.
    std::vector<float> byFrame = SherpaFeatures::transpose(raw, d, t);
    // The encoder's second output gives the valid length; capping it at `t` keeps the frame reads
    // inside `byFrame`.
    const std::int64_t length = std::min<std::int64_t>(t, encoded[1].GetTensorData<std::int64_t>()[0]);

    // 2 x 1 x 8 makes 16 values. Both starting states view this one buffer, which works because
    // they are only read as inputs.
    std::vector<float> zeros(2 * 8, 0.0f);
    std::vector<std::int64_t> stateShape{2, 1, 8}, tokenShape{1, 1}, frameShape{1, d, 1};
    std::int32_t one32 = 1;
    std::vector<::Ort::Value> state;
    state.push_back(::Ort::Value::CreateTensor<float>(mem, zeros.data(), zeros.size(), stateShape.data(), 3));
    state.push_back(::Ort::Value::CreateTensor<float>(mem, zeros.data(), zeros.size(), stateShape.data(), 3));
    std::vector<::Ort::Value> prediction;
    // Feeds one token and the current state pair to the decoder. Outputs 2 and 3 become the next
    // state, while output 0 stays in `prediction` for the joiner. `y` is a by-value copy whose
    // address backs the tensor until the run returns.
    auto emit = [&](std::int32_t y) {
      std::vector<::Ort::Value> in;
      in.push_back(::Ort::Value::CreateTensor<std::int32_t>(mem, &y, 1, tokenShape.data(), 2));
      in.push_back(::Ort::Value::CreateTensor<std::int32_t>(mem, &one32, 1, one.data(), 1));
      in.push_back(std::move(state[0]));
      in.push_back(std::move(state[1]));
      prediction = run(1, in, inside);
      state.clear();
      state.push_back(std::move(prediction[2]));
      state.push_back(std::move(prediction[3]));
    };
    // Primes the prediction before the first joiner step, using the same id that ends a frame in
    // the loop below.
    emit(31);
    steps = 0;
    for (std::int64_t f = 0; f < length; ++f) {
      // A frame takes at most 10 joiner runs and ends early on id 31. A frame that yields one
      // token and then 31 costs two joiner runs and one decoder run.
      for (int k = 0; k < 10; ++k) {
        std::vector<::Ort::Value> in;
        in.push_back(::Ort::Value::CreateTensor<float>(mem, byFrame.data() + f * d, static_cast<std::size_t>(d),
                                                       frameShape.data(), 3));
        in.push_back(std::move(prediction[0]));
        std::vector<::Ort::Value> out = run(2, in, inside, 1);
        // Tensor values can only be moved, so the prediction is taken back after the run. After id
        // 31 no decoder run replaces it, and the next frame needs it again.
        prediction[0] = std::move(in[1]);
        ++steps;
        const float* logits = out[0].GetTensorData<float>();
        // Greedy choice over 32 scores; on a tie the lowest id wins.
        const auto y = static_cast<std::int32_t>(std::max_element(logits, logits + 32) - logits);
        if (y == 31) break;
        emit(y);
      }
    }
    return inside;
  }

 private:
  std::vector<::Ort::Value> run(int model, std::vector<::Ort::Value>& in, std::int64_t& inside,
                                std::size_t outputs = 0) {
    // The name pointers below refer to strings held in `names_`, which doesn't change after
    // construction.
    auto& [ins, outs] = names_[static_cast<std::size_t>(model)];
    std::vector<const char*> inNames, outNames;
    for (const auto& n : ins) inNames.push_back(n.c_str());
    for (const auto& n : outs) outNames.push_back(n.c_str());
    // 0 asks for every output; the joiner passes 1 to get just its first.
    if (outputs) outNames.resize(outputs);
    ::Ort::Session& s = model == 0 ? *enc_ : model == 1 ? *dec_ : *join_;
    // The clock starts after the name lists are built, so `inside` grows by the session run alone.
    const auto t0 = Steady::now();
    auto result =
        s.Run(::Ort::RunOptions{nullptr}, inNames.data(), in.data(), in.size(), outNames.data(), outNames.size());
    inside += std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - t0).count();
    return result;
  }

  std::unique_ptr<::Ort::Session> enc_, dec_, join_;
  std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> names_;
};

}  // namespace

static void BM_SherpaFbank(benchmark::State& state) {
  // The bank and the audio are made before the loop, so neither is part of the measured time.
  SherpaFbank bank(settingOf(static_cast<int>(state.range(0))));
  const std::vector<float> x = voice(10);
  for (auto _ : state) benchmark::DoNotOptimize(bank.compute(x));
  state.SetLabel(state.range(0) == 0 ? "sense_voice" : state.range(0) == 1 ? "gigaam" : "nemo");
  // Inverting the rate gives the time per second of audio: 3 ms for an iteration over 10 s shows
  // as 0.3 ms.
  state.counters["per_audio_second"] =
      benchmark::Counter(10.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SherpaFbank)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

static void BM_NemoDecodeLoop(benchmark::State& state) {
  const fs::path dir = fixture("sherpa/models");
  SherpaNemoTransducer nemo(dir / "nemo_rnnt_encoder.onnx", dir / "nemo_decoder.onnx", dir / "nemo_rnnt_joiner.onnx",
                            dir / "nemo_tokens.txt", 1);
  BareNemo bare(dir);
  // Built from the loaded model's own meta, so the features timed alone and fed to `bare` follow
  // that model's settings.
  SherpaFbank fbank(SherpaNemoTransducer::fbankOptions(nemo.meta()));
  const std::vector<float> x = voice(20);
  std::int64_t recognizeNs = 0, runNs = 0, featureNs = 0, steps = 0;
  for (auto _ : state) {
    auto t0 = Steady::now();
    benchmark::DoNotOptimize(nemo.recognize(x));
    recognizeNs += std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - t0).count();
    t0 = Steady::now();
    SherpaFeatures::Matrix feats = SherpaNemoTransducer::features(x, nemo.meta(), fbank);
    featureNs += std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - t0).count();
    std::int64_t n = 0;
    // `decode` resets its step count on each call, hence the separate `n` that is added to the
    // total.
    runNs += bare.decode(feats.x, feats.frames, n);
    steps += n;
  }
  // The floor of 1 avoids dividing by zero when no joiner step ran.
  const double perStep = 1.0 / static_cast<double>(std::max<std::int64_t>(steps, 1));
  state.counters["joiner_steps"] = static_cast<double>(steps) / static_cast<double>(state.iterations());
  state.counters["run_ns_per_step"] = static_cast<double>(runNs) * perStep;
  // With 10 ms in `recognize`, 7 ms in runs, 2 ms in features and 500 steps, 1 ms is left, or 2000
  // ns per step; the next counter would show 6000. The parts are timed in separate passes, so
  // noise shifts the difference.
  state.counters["own_ns_per_step"] = static_cast<double>(recognizeNs - runNs - featureNs) * perStep;
  state.counters["with_features_ns_per_step"] = static_cast<double>(recognizeNs - runNs) * perStep;
}
// The time reported per iteration covers `recognize`, the features and the bare decode together;
// the counters hold the separate figures.
BENCHMARK(BM_NemoDecodeLoop)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
