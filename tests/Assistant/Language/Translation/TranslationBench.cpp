// The translators' own work, apart from the models: per decoding step, the time a translation
// takes less the time spent inside the runtime's runs, over graphs with the real tensor sizes and
// next to no compute (bench_models.py): the Marian pair at 58,101 tokens decodes 96 steps, the
// last over a prefix of 96 ids; the NLLB pack at 256,206 tokens and 12 layers decodes 96 tokens
// with every cache fed back. Runs are timed by a shim over the runtime's Run entry, which every
// call of the app's wrapper goes through. Also the tokenizers on an 80-unit line, with 58,101
// MTOK and 256,206 NTOK pieces. Targets: under 1 ms per step and per line.
//
// usage: tavro_translation_bench [benchmark flags]   (models from bench_models.py)
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Assistant/Inference/Ort.h"
#include "Assistant/Language/Translation/MarianTokenizer.h"
#include "Assistant/Language/Translation/MtText.h"
#include "Assistant/Language/Translation/NllbEngine.h"
#include "Assistant/Language/Translation/NllbTokenizer.h"
#include "Assistant/Language/Translation/TranslatorEngine.h"
#include "TestFiles.h"
#include "TokenizerFiles.h"

namespace tavro {

namespace fs = std::filesystem;
using test::MARK;
using test::MtokFile;
using test::NtokFile;
using test::TokenizerPiece;

namespace {

using SteadyClock = std::chrono::steady_clock;

// --- the run shim ---------------------------------------------------------------------------

const OrtApi* realApi = nullptr;
OrtApi timedApi;
struct Span {
  SteadyClock::time_point start, end;
};
std::vector<Span> runs;  // the benchmark is single-threaded

OrtStatus* ORT_API_CALL timedRun(OrtSession* session, const OrtRunOptions* options, const char* const* inputNames,
                                 const OrtValue* const* inputs, size_t inputCount, const char* const* outputNames,
                                 size_t outputCount, OrtValue** outputs) NO_EXCEPTION {
  const auto start = SteadyClock::now();
  OrtStatus* status = realApi->Run(session, options, inputNames, inputs, inputCount, outputNames, outputCount, outputs);
  runs.push_back({start, SteadyClock::now()});
  return status;
}

void installRunShim() {
  if (realApi) return;
  realApi = &::Ort::GetApi();
  timedApi = *realApi;
  timedApi.Run = &timedRun;
  ::Ort::detail::Global::Api(&timedApi);
}

double ms(SteadyClock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// One translation: its wall time, the time inside runs, and the longest stretch of the engine's
// own work between two runs or after the last.
struct StepFigures {
  double totalMs = 0, runMs = 0, longestOwnMs = 0;
};

template <typename Translate>
StepFigures measure(Translate&& translate) {
  runs.clear();
  const auto start = SteadyClock::now();
  translate();
  const auto end = SteadyClock::now();
  StepFigures f;
  f.totalMs = ms(end - start);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    f.runMs += ms(runs[i].end - runs[i].start);
    // The gap before the first run is the encoder's inputs; the decoder steps start after it.
    if (i > 0) f.longestOwnMs = std::max(f.longestOwnMs, ms(runs[i].start - runs[i - 1].end));
  }
  if (!runs.empty()) f.longestOwnMs = std::max(f.longestOwnMs, ms(end - runs.back().end));
  return f;
}

// --- tokenizer files of the real sizes -----------------------------------------------------------

constexpr std::int32_t MARIAN_VOCAB = 58101;
constexpr std::int32_t NLLB_VOCAB = 256206;
constexpr int CJK_PIECES = 200;

std::string randomWord(std::mt19937& rng, int minLength, int maxLength) {
  std::uniform_int_distribution<int> length(minLength, maxLength), letter('a', 'z');
  std::string w(static_cast<std::size_t>(length(rng)), 'a');
  for (char& c : w) c = static_cast<char>(letter(rng));
  return w;
}

std::string cjk(int i) {
  return MtText::string(std::u16string(1, static_cast<char16_t>(0x4E00 + i)));
}

// A unigram vocabulary: specials, the mark, single CJK characters, then words and subwords.
MtokFile marianFile(std::vector<std::string>& words) {
  std::mt19937 rng(58101);
  std::uniform_real_distribution<float> score(-14.0f, -2.0f);
  MtokFile f;
  f.vocab = {"</s>", "<unk>", MARK};
  for (int i = 0; i < CJK_PIECES; ++i) f.vocab.push_back(cjk(i));
  std::set<std::string> seen(f.vocab.begin(), f.vocab.end());
  while (static_cast<std::int32_t>(f.vocab.size()) < MARIAN_VOCAB - 1) {
    const bool wordStart = rng() % 2 == 0;
    const std::string w = randomWord(rng, 1, 10);
    const std::string piece = wordStart ? MARK + w : w;
    if (!seen.insert(piece).second) continue;
    if (wordStart && w.size() >= 3) words.push_back(w);
    f.vocab.push_back(piece);
  }
  f.vocab.push_back("<pad>");
  for (std::int32_t id = 2; id < MARIAN_VOCAB - 1; ++id) f.pieces.push_back({score(rng), id, f.vocab[id]});
  return f;
}

// A merge vocabulary closed under prefixes, so that merging pair by pair reaches every word, and
// 202 language tokens at its end.
NtokFile nllbFile(std::vector<std::string>& words) {
  std::mt19937 rng(256206);
  std::uniform_real_distribution<float> score(-14.0f, -2.0f);
  NtokFile f;
  f.vocab = {"<s>", "<pad>", "</s>", "<unk>"};
  f.eos = 2, f.unk = 3, f.pad = 1;
  constexpr int LANGS = 202;
  std::set<std::string> seen(f.vocab.begin(), f.vocab.end());
  auto add = [&](const std::string& piece) {
    if (static_cast<std::int32_t>(f.vocab.size()) >= NLLB_VOCAB - LANGS || !seen.insert(piece).second) return;
    f.pieces.push_back({score(rng), static_cast<std::int32_t>(f.vocab.size()), piece});
    f.vocab.push_back(piece);
  };
  while (static_cast<std::int32_t>(f.vocab.size()) < NLLB_VOCAB - LANGS) {
    const std::string w = randomWord(rng, 3, 10);
    const std::string whole = MARK + w;
    for (std::size_t k = MARK.size() + 1; k <= whole.size(); ++k) add(whole.substr(0, k));
    if (seen.contains(whole)) words.push_back(w);
  }
  for (int i = 0; i < LANGS; ++i) {
    std::string code = i == 0 ? "eng_Latn" : i == 1 ? "deu_Latn" : "l" + std::to_string(100 + i) + "_Latn";
    f.langs.push_back({code, static_cast<std::int32_t>(f.vocab.size())});
    f.vocab.push_back(code);
  }
  return f;
}

// Words of the vocabulary joined by spaces, filled up to exactly 80 UTF-16 units.
std::string line80(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; out.size() + 1 + words[i].size() <= 80; ++i) out += (out.empty() ? "" : " ") + words[i];
  out.resize(80, 'e');
  return out;
}

struct Bench {
  fs::path models = BENCH_MODELS;
  std::vector<std::string> marianWords, nllbWords;
  Bench() {
    installRunShim();
    test::writeBytes(models / "marian" / "translator_tokenizer.bin", marianFile(marianWords).bytes());
    test::writeBytes(models / "nllb" / "translator_tokenizer.bin", nllbFile(nllbWords).bytes());
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

void report(benchmark::State& state, const std::vector<StepFigures>& all, double steps) {
  double own = 0, run = 0, longest = 0;
  for (const auto& f : all) {
    own += f.totalMs - f.runMs;
    run += f.runMs;
    longest = std::max(longest, f.longestOwnMs);
  }
  const double n = static_cast<double>(all.size());
  state.counters["own_ms_per_step"] = own / n / steps;
  state.counters["runs_ms_per_step"] = run / n / steps;
  state.counters["longest_own_step_ms"] = longest;
  state.counters["steps"] = steps;
}

void BM_MarianOwnTimePerStep(benchmark::State& state) {
  auto engine = TranslatorEngine::open(bench().models / "marian", 1);
  // 39 single-character pieces after the mark: 41 source ids, so the step limit is 96.
  std::string line;
  for (int i = 0; i < 39; ++i) line += cjk(i);
  if (engine->translate(line).empty()) state.SkipWithError("the bench model gave nothing");
  std::vector<StepFigures> all;
  std::size_t decoderRuns = 0;
  for (auto _ : state) {
    all.push_back(measure([&] { benchmark::DoNotOptimize(engine->translate(line)); }));
    decoderRuns = runs.size() - 1;
  }
  report(state, all, static_cast<double>(decoderRuns));
}
BENCHMARK(BM_MarianOwnTimePerStep)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_NllbOwnTimePerStep(benchmark::State& state) {
  auto engine = NllbEngine::open(bench().models / "nllb", 1);
  const std::string line = line80(bench().nllbWords);
  if (engine->translate(line, "eng_Latn", "deu_Latn").empty()) state.SkipWithError("the bench model gave nothing");
  std::vector<StepFigures> all;
  for (auto _ : state) {
    all.push_back(measure([&] { benchmark::DoNotOptimize(engine->translate(line, "eng_Latn", "deu_Latn")); }));
  }
  report(state, all, static_cast<double>(NllbEngine::decodeSteps.load()));
}
BENCHMARK(BM_NllbOwnTimePerStep)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_MarianTokenize80Units(benchmark::State& state) {
  auto tok = MarianTokenizer::load(bench().models / "marian" / "translator_tokenizer.bin");
  const std::string line = line80(bench().marianWords);
  for (auto _ : state) benchmark::DoNotOptimize(tok->encode(line));
  state.counters["ids"] = static_cast<double>(tok->encode(line).size());
}
BENCHMARK(BM_MarianTokenize80Units)->Unit(benchmark::kMicrosecond);

void BM_NllbTokenize80Units(benchmark::State& state) {
  auto tok = NllbTokenizer::load(bench().models / "nllb" / "translator_tokenizer.bin");
  const std::string line = line80(bench().nllbWords);
  for (auto _ : state) benchmark::DoNotOptimize(tok->encode(line, "eng_Latn"));
  state.counters["ids"] = static_cast<double>(tok->encode(line, "eng_Latn").size());
}
BENCHMARK(BM_NllbTokenize80Units)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace tavro

BENCHMARK_MAIN();
