// The assistant's own overhead on the real clock, with engines that answer at once: from the
// end of speech (the `onSpeech(false)` that cuts a 3 s utterance) to the send of its FINAL, and
// from that FINAL to the first ANSWER piece. Each repetition times one utterance; the median of
// 200 is the figure (target for the first: under 5 ms). The assistant's log lines go to
// /dev/null so the table stays readable; writing them is part of what is timed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>

#include "Assistant/Brain/PhoneBrain.h"
#include "BrainFakes.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "TestHome.h"

using namespace tavro;
using namespace tavro::test;
using Steady = std::chrono::steady_clock;

namespace {

// One assistant for every repetition, listening with its view open.
struct Pipeline {
  Pipeline() {
    asr->say("what time is it");
    llm->answers({{"It is ten.", " Bye."}});
    PhoneBrain::Parts parts;
    parts.recognisers = [this] { return PhoneBrain::Recognisers{packs, nullptr}; };
    parts.languageModel = llm;
    parts.speakers = std::make_shared<ScriptedVoices>();
    parts.llmModel = [] { return std::optional<std::filesystem::path>("/models/Qwen2.5-0.5B-Instruct-Q4_0.gguf"); };
    brain =
        PhoneBrain::make([this](std::uint8_t op, std::span<const std::uint8_t> payload) { sent(op, payload); }, parts);
    brain->start();
    brain->onHud(true);
    for (std::size_t i = 0; i < utterance.size(); ++i) {
      utterance[i] = static_cast<std::int16_t>(9000 * std::sin(2 * std::numbers::pi * 300 * double(i) / 16000));
    }
  }

  void sent(std::uint8_t op, std::span<const std::uint8_t> payload) {
    const Steady::time_point at = Steady::now();
    std::lock_guard g(m);
    if (op == Wire::FINAL && !finalAt) finalAt = at;
    if (op == Wire::ANSWER && finalAt && !answerAt) answerAt = at;
    if (op == Wire::ANSWER && Wire::boolean(Wire::parse(payload), "done").value_or(false)) done = true;
    cv.notify_all();
  }

  // Speaks one utterance and waits until its answer is complete; the two spans.
  std::pair<Steady::duration, Steady::duration> once() {
    {
      std::lock_guard g(m);
      finalAt.reset();
      answerAt.reset();
      done = false;
    }
    brain->onSpeech(true);
    brain->feedPcm(utterance);
    const Steady::time_point cut = Steady::now();
    brain->onSpeech(false);
    std::unique_lock g(m);
    cv.wait(g, [&] { return done; });
    g.unlock();
    DispatchQueue::drainMain();  // the background holds' begin and end
    std::lock_guard again(m);
    return {*finalAt - cut, *answerAt - *finalAt};
  }

  ScopedAppHome home;
  std::shared_ptr<ScriptedRecogniser> asr = std::make_shared<ScriptedRecogniser>();
  std::shared_ptr<ScriptedPacks> packs = std::make_shared<ScriptedPacks>(asr, std::set<std::string>{"en"});
  std::shared_ptr<ScriptedModel> llm = std::make_shared<ScriptedModel>();
  std::shared_ptr<PhoneBrain> brain;
  std::vector<std::int16_t> utterance = std::vector<std::int16_t>(3 * 16000);
  std::mutex m;
  std::condition_variable cv;
  std::optional<Steady::time_point> finalAt, answerAt;
  bool done = false;
};

Pipeline& pipeline() {
  static Pipeline* p = new Pipeline();  // lives for the run; its threads never end
  return *p;
}

void BM_CutToFinal(benchmark::State& state) {
  for (auto _ : state) {
    state.SetIterationTime(std::chrono::duration<double>(pipeline().once().first).count());
  }
}
BENCHMARK(BM_CutToFinal)
    ->Iterations(1)
    ->Repetitions(200)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_FinalToFirstAnswer(benchmark::State& state) {
  for (auto _ : state) {
    state.SetIterationTime(std::chrono::duration<double>(pipeline().once().second).count());
  }
}
BENCHMARK(BM_FinalToFirstAnswer)
    ->Iterations(1)
    ->Repetitions(200)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  DispatchQueue::drainMain();  // this thread is the main thread
  // The table on the terminal, the log lines elsewhere.
  const int table = ::dup(STDOUT_FILENO);
  std::ofstream out("/proc/self/fd/" + std::to_string(table));
  const int quiet = ::open("/dev/null", O_WRONLY);
  ::dup2(quiet, STDOUT_FILENO);
  benchmark::ConsoleReporter reporter;
  reporter.SetOutputStream(&out);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
