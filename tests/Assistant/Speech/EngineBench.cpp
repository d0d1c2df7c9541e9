// Time per decoding step of the Moonshine and Whisper engines against a bare ONNX Runtime loop
// over the same models, in the same process. The bare loop does what the engines must do and no
// more: the same tensors made (the ids of each step, the zero cross cache of the first Moonshine
// step), every output requested, the caches fed back without copying, the logits copied out for
// the arg-max, the same stop tests. What the engines add on top (named maps, shared tensors, the
// wrapper's calls) is the overhead; the target is under 10 %. Two figures: the decoding phase
// per step in wall-clock time, and the processor time of the whole utterance on this thread, which
// with one intra-op thread holds all the work and leaves out the rest of a busy machine.
//
// usage: tavro_speech_engine_bench [rounds] [threads...]   (models from bench_models.py); with
// BENCH_ROUNDS set in the environment every round is printed too.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Assistant/Inference/AsrDecode.h"
#include "Assistant/Inference/Ort.h"
#include "Assistant/Speech/Moonshine/MoonshineEngine.h"
#include "Assistant/Speech/Whisper/WhisperEngine.h"
#include "Assistant/Speech/Whisper/WhisperMel.h"

namespace tavro {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

std::vector<float> speech(std::size_t n) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = 0.3f * std::sin(0.031f * static_cast<float>(i));
  return x;
}

// The same models through the runtime alone.
class BareLoop {
 public:
  BareLoop(const fs::path& dir, int threads) {
    ::Ort::SessionOptions options;
    options.SetIntraOpNumThreads(threads);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    enc_ = std::make_unique<::Ort::Session>(Ort::env(), (dir / "encoder_model.onnx").c_str(), options);
    dec_ = std::make_unique<::Ort::Session>(Ort::env(), (dir / "decoder_model_merged.onnx").c_str(), options);
    encOut_ = enc_->GetOutputNames();
    decIn_ = dec_->GetInputNames();
    decOut_ = dec_->GetOutputNames();
    for (const auto& name : decIn_) inNames_.push_back(name.c_str());
    for (const auto& name : decOut_) outNames_.push_back(name.c_str());
    // What feeds each decoder input after the first step: which present output, of which step.
    for (const auto& name : decIn_) {
      Feed f;
      if (name == "input_ids") {
        f.role = Feed::IDS;
      } else if (name == "encoder_hidden_states") {
        f.role = Feed::HIDDEN;
      } else if (name == "use_cache_branch") {
        f.role = Feed::FLAG;
      } else {
        std::string present = "present." + name.substr(std::strlen("past_key_values."));
        f.role = name.find(".decoder.") != std::string::npos ? Feed::DECODER_PAST : Feed::ENCODER_PAST;
        f.output = static_cast<std::size_t>(std::find(decOut_.begin(), decOut_.end(), present) - decOut_.begin());
      }
      feeds_.push_back(f);
    }
    logits_ = static_cast<std::size_t>(std::find(decOut_.begin(), decOut_.end(), "logits") - decOut_.begin());
    static bool no = false, yes = true;
    auto mem = ::Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::int64_t one = 1;
    falseFlag_ = ::Ort::Value::CreateTensor<bool>(mem, &no, 1, &one, 1);
    trueFlag_ = ::Ort::Value::CreateTensor<bool>(mem, &yes, 1, &one, 1);
  }

  ::Ort::Value encode(const char* input, std::vector<float> values, const std::vector<std::int64_t>& shape) {
    ::Ort::AllocatorWithDefaultOptions alloc;
    ::Ort::Value in = ::Ort::Value::CreateTensor<float>(alloc, shape.data(), shape.size());
    std::memcpy(in.GetTensorMutableData<float>(), values.data(), values.size() * sizeof(float));
    const char* out = encOut_[0].c_str();
    auto result = enc_->Run(::Ort::RunOptions{nullptr}, &input, &in, 1, &out, 1);
    return std::move(result[0]);
  }

  // Greedy decoding as the engines do it; returns the milliseconds and the steps taken.
  std::pair<double, int> decode(const ::Ort::Value& hidden, const std::vector<std::int64_t>& prompt, bool zeroCross,
                                std::int64_t heads, std::int64_t headDim, int budget, std::int64_t stopFrom,
                                bool stopOnlyAt) {
    const auto t0 = Clock::now();
    ::Ort::AllocatorWithDefaultOptions alloc;
    const std::int64_t frames = hidden.GetTensorTypeAndShapeInfo().GetShape()[1];
    std::vector<std::int64_t> emptyShape{1, heads, 0, headDim}, crossShape{1, heads, frames, headDim};
    ::Ort::Value empty = ::Ort::Value::CreateTensor<float>(alloc, emptyShape.data(), 4);
    ::Ort::Value cross{nullptr};
    if (zeroCross) {
      std::vector<float> zeros(static_cast<std::size_t>(heads * frames * headDim), 0.0f);
      cross = ::Ort::Value::CreateTensor<float>(alloc, crossShape.data(), 4);
      std::memcpy(cross.GetTensorMutableData<float>(), zeros.data(), zeros.size() * sizeof(float));
    }
    const ::Ort::Value& encoderPast = zeroCross ? cross : empty;
    std::vector<::Ort::Value> first, previous;
    std::vector<std::int32_t> tokens;
    std::int64_t current = prompt.back();
    for (int step = 0; step < budget; ++step) {
      std::vector<std::int64_t> ids = step == 0 ? prompt : std::vector<std::int64_t>{current};
      std::vector<std::int64_t> idShape{1, static_cast<std::int64_t>(ids.size())};
      ::Ort::Value idTensor = ::Ort::Value::CreateTensor<std::int64_t>(alloc, idShape.data(), 2);
      std::memcpy(idTensor.GetTensorMutableData<std::int64_t>(), ids.data(), ids.size() * sizeof(std::int64_t));
      std::vector<const OrtValue*> in(feeds_.size());
      for (std::size_t j = 0; j < feeds_.size(); ++j) {
        const Feed& f = feeds_[j];
        switch (f.role) {
          case Feed::IDS: in[j] = idTensor; break;
          case Feed::HIDDEN: in[j] = hidden; break;
          case Feed::FLAG: in[j] = step ? trueFlag_ : falseFlag_; break;
          case Feed::DECODER_PAST:
            in[j] = step ? static_cast<const OrtValue*>(lastOf(first, previous)[f.output]) : empty;
            break;
          case Feed::ENCODER_PAST: in[j] = step ? static_cast<const OrtValue*>(first[f.output]) : encoderPast; break;
        }
      }
      std::vector<OrtValue*> out(outNames_.size(), nullptr);
      ::Ort::ThrowOnError(::Ort::GetApi().Run(*dec_, nullptr, inNames_.data(), in.data(), in.size(), outNames_.data(),
                                              out.size(), out.data()));
      std::vector<::Ort::Value> result;
      for (OrtValue* v : out) result.emplace_back(v);
      const ::Ort::Value& logits = result[logits_];
      std::vector<float> values(logits.GetTensorSizeInBytes() / sizeof(float));
      std::memcpy(values.data(), logits.GetTensorRawData(), values.size() * sizeof(float));
      const std::int32_t next = AsrDecode::argmaxLastRow(values, logits.GetTensorTypeAndShapeInfo().GetShape());
      if (step == 0) {
        first = std::move(result);
      } else {
        previous = std::move(result);
      }
      if (stopOnlyAt ? next == stopFrom : next >= stopFrom) break;
      tokens.push_back(next);
      current = next;
      if (AsrDecode::isLooping(tokens, tokens.size())) break;
    }
    return {msSince(t0), static_cast<int>(tokens.size())};
  }

 private:
  struct Feed {
    enum Role { IDS, HIDDEN, FLAG, DECODER_PAST, ENCODER_PAST } role = IDS;
    std::size_t output = 0;
  };
  static const std::vector<::Ort::Value>& lastOf(const std::vector<::Ort::Value>& first,
                                                 const std::vector<::Ort::Value>& previous) {
    return previous.empty() ? first : previous;
  }

  std::unique_ptr<::Ort::Session> enc_, dec_;
  std::vector<std::string> encOut_, decIn_, decOut_;
  std::vector<const char*> inNames_, outNames_;
  std::vector<Feed> feeds_;
  std::size_t logits_ = 0;
  ::Ort::Value falseFlag_{nullptr}, trueFlag_{nullptr};
};

// Processor time of the calling thread: with one intra-op thread the runtime computes on it, so
// this leaves out whatever else the machine is doing.
double cpuMs() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

struct Figures {
  double engineStepMs = 0, bareStepMs = 0;  // decoding phase, wall clock, per step
  double engineCpuMs = 0, bareCpuMs = 0;    // the whole utterance, processor time of this thread
  int steps = 0;
};

// Runs both sides `rounds` times after a warm-up, alternating which goes first so neither always
// finds the caches warmed by the other. Each side returns its decoding milliseconds and steps.
template <typename Engine, typename Bare>
Figures compare(int rounds, Engine&& engineRun, Bare&& bareRun) {
  std::vector<double> mineStep, theirStep, mineCpu, theirCpu;
  Figures f;
  for (int r = 0; r <= rounds; ++r) {
    std::pair<double, int> mine, theirs;
    double mineCpuMs = 0, theirCpuMs = 0;
    for (int side = 0; side < 2; ++side) {
      const double c0 = cpuMs();
      if ((side == 0) == (r % 2 == 0)) {
        mine = engineRun();
        mineCpuMs = cpuMs() - c0;
      } else {
        theirs = bareRun();
        theirCpuMs = cpuMs() - c0;
      }
    }
    if (r == 0) continue;
    if (mine.second != theirs.second)
      std::fprintf(stderr, "the step counts differ: %d, %d\n", mine.second, theirs.second);
    f.steps = theirs.second;
    mineStep.push_back(mine.first / mine.second);
    theirStep.push_back(theirs.first / theirs.second);
    mineCpu.push_back(mineCpuMs);
    theirCpu.push_back(theirCpuMs);
    if (std::getenv("BENCH_ROUNDS")) {
      std::fprintf(stderr, "round %d: %.3f %.3f ms/step, %.1f %.1f ms\n", r, mineStep.back(), theirStep.back(),
                   mineCpuMs, theirCpuMs);
    }
  }
  f.engineStepMs = median(mineStep);
  f.bareStepMs = median(theirStep);
  f.engineCpuMs = median(mineCpu);
  f.bareCpuMs = median(theirCpu);
  return f;
}

Figures moonshine(const fs::path& dir, int threads, int rounds) {
  auto engine = MoonshineEngine::open(dir, threads);
  BareLoop bare(dir, threads);
  std::vector<float> audio = speech(160000);  // 10 s: 416 frames, the full budget of 180 tokens
  const auto n = static_cast<std::int64_t>(audio.size());
  return compare(
      rounds,
      [&] {
        engine->transcribe(audio, n);
        return std::pair<double, int>(static_cast<double>(engine->lastDecodeMs()),
                                      static_cast<int>(engine->lastSteps()));
      },
      [&] {
        ::Ort::Value hidden = bare.encode("input_values", audio, {1, n});
        return bare.decode(hidden, {MoonshineTokenizer::BOS}, true, 8, 36, MoonshineEngine::tokenBudget(416),
                           MoonshineTokenizer::EOS, true);
      });
}

Figures whisper(const fs::path& dir, int threads, int rounds) {
  auto engine = WhisperEngine::open(dir, threads);
  BareLoop bare(dir, threads);
  WhisperMel mel(80);
  std::vector<float> audio = speech(80000);
  const auto n = static_cast<std::int64_t>(audio.size());
  return compare(
      rounds,
      [&] {
        std::string text = engine->transcribe(audio, n).value_or("");
        // Every token of the benchmark vocabulary is "t<id>": the text tells the steps taken.
        int steps = static_cast<int>(std::count(text.begin(), text.end(), 't'));
        return std::pair<double, int>(static_cast<double>(engine->lastDecodeMs()), steps);
      },
      [&] {
        ::Ort::Value hidden = bare.encode("input_features", mel.compute(audio, n), {1, 80, 3000});
        return bare.decode(hidden, {50258, 50279, 50360, 50364}, false, 6, 64, WhisperEngine::MAX_TOKENS, 50257, false);
      });
}

// The harness against itself: two bare loops on two sessions of the same models. What this row
// shows is the noise of the machine, the floor under which an overhead cannot be told apart.
Figures control(const fs::path& dir, int threads, int rounds) {
  BareLoop one(dir, threads), two(dir, threads);
  WhisperMel mel(80);
  std::vector<float> audio = speech(80000);
  const auto n = static_cast<std::int64_t>(audio.size());
  auto run = [&](BareLoop& bare) {
    ::Ort::Value hidden = bare.encode("input_features", mel.compute(audio, n), {1, 80, 3000});
    return bare.decode(hidden, {50258, 50279, 50360, 50364}, false, 6, 64, WhisperEngine::MAX_TOKENS, 50257, false);
  };
  return compare(
      rounds, [&] { return run(one); }, [&] { return run(two); });
}

}  // namespace

}  // namespace tavro

int main(int argc, char** argv) {
  using namespace tavro;
  const fs::path models = BENCH_MODELS;
  if (!fs::exists(models / "whisper" / "decoder_model_merged.onnx")) {
    std::fprintf(stderr, "no benchmark models in %s: build the target tavro_speech_bench_models first\n",
                 models.c_str());
    return 1;
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  std::vector<int> threadCounts;
  for (int i = 2; i < argc; ++i) threadCounts.push_back(std::atoi(argv[i]));
  if (threadCounts.empty()) threadCounts = {1, 4};
  std::printf("\n%-10s %7s %5s %14s %12s %9s %16s %14s %9s\n", "engine", "threads", "steps", "engine ms/step",
              "bare ms/step", "overhead", "engine cpu ms", "bare cpu ms", "overhead");
  for (int threads : threadCounts) {
    for (const char* name : {"moonshine", "whisper", "control"}) {
      const std::string which = name;
      Figures f = which == "moonshine" ? moonshine(models / "moonshine", threads, rounds)
                  : which == "whisper" ? whisper(models / "whisper", threads, rounds)
                                       : control(models / "whisper", threads, rounds);
      std::printf("%-10s %7d %5d %14.3f %12.3f %+8.1f%% %16.1f %14.1f %+8.1f%%\n", name, threads, f.steps,
                  f.engineStepMs, f.bareStepMs, 100.0 * (f.engineStepMs / f.bareStepMs - 1.0), f.engineCpuMs,
                  f.bareCpuMs, 100.0 * (f.engineCpuMs / f.bareCpuMs - 1.0));
    }
  }
  return 0;
}
