// Tokens per second of QwenEngine.generate against a bare libllama loop over the same model,
// threads, batch sizes and sampler chain, side by side in one process, so that the ratio is the
// engine's own overhead. Each run answers with 128 tokens from a freshly loaded model and context.
// The engine times its sampling loop itself ("Generation complete: ... in N ms"); its prompt time
// is the rest of the call (template, tokens, backend check, prefill). The reference times the same
// two phases of its own loop.
#include <llama.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Assistant/Language/QwenEngine.h"
#include "Assistant/Language/TokenBlock.h"
#include "Platform/Log/LinkLog.h"
#include "TestGguf.h"

using namespace tavro;
using Clock = std::chrono::steady_clock;

namespace {

// Both sides use this as their length, as the engine's token cap and as the reference's step
// count, so the generation times cover equal work and one figure serves for both rates.
constexpr int GENERATED = 128;
// Odd, so that the median is a time that was really measured: of seven sorted values, index 3 has
// three on either side.
constexpr int ROUNDS = 7;
const char* SYSTEM = "You are a careful assistant. Answer in one short paragraph.";

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Takes a copy, because sorting must not disturb the caller's round order. Needs at least one
// value; an even count would give the upper of the two middle ones.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Builds the same text on every run, so timings of different runs compare. The size is tested
// before each append, so the text may overshoot: 30 opening bytes, ten notes of 29 and forty-four
// of 30 end at 1640 bytes.
std::string userText() {
  std::string text = "Summarise the following notes:";
  for (int i = 0; text.size() < 1620; ++i) text += " note " + std::to_string(i % 97) + " is about the glasses.";
  return text;
}

// The same work without the engine: template, tokens, 512-token chunks, the same sampler chain.
class Reference {
 public:
  explicit Reference(const std::string& path) {
    llama_model_params mp = llama_model_default_params();
    // A list holding just its null terminator means no offload devices at all, whereas a null
    // pointer would let llama.cpp pick from those available.
    mp.devices = devices_;
    mp.n_gpu_layers = 0;
    model_ = llama_model_load_from_file(path.c_str(), mp);
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = LlamaCore::N_CTX;
    cp.n_batch = LlamaCore::N_BATCH;
    cp.n_ubatch = LlamaCore::N_BATCH;
    // Prompt and generation share one thread count, taken from the engine, since a different count
    // would show up in the ratio as overhead.
    cp.n_threads = cp.n_threads_batch = QwenEngine::performanceCoreCount();
    cp.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_AUTO;
    cp.offload_kqv = false;
    cp.op_offload = false;
    // A failed model load ends here as a null context, so ok() covers both failures with one test.
    ctx_ = model_ ? llama_init_from_model(model_, cp) : nullptr;
  }
  // The context works on the model's data, so it has to go first.
  ~Reference() {
    if (ctx_) llama_free(ctx_);
    if (model_) llama_model_free(model_);
  }
  bool ok() const { return ctx_ != nullptr; }

  struct Times {
    int promptTokens;
    double prompt, generation;
  };
  // Needs ok(), and is meant to be called once per object: the context keeps its decoded tokens,
  // so a second call would continue after the first answer instead of starting afresh.
  Times run(const std::string& user, int steps) {
    const auto start = Clock::now();
    const llama_vocab* vocab = llama_model_get_vocab(model_);
    llama_chat_message messages[] = {{"system", SYSTEM}, {"user", user.c_str()}};
    // The extra 4096 bytes hold the system message and the template's own markup around the user
    // text.
    std::vector<char> buf(user.size() + 4096);
    // The `true` appends the opening of the assistant's turn, so the model answers next. The
    // result is a byte length, which is why the string below is built from it and not from a
    // terminator.
    int n = llama_chat_apply_template(llama_model_chat_template(model_, nullptr), messages, 2, true, buf.data(),
                                      static_cast<int32_t>(buf.size()));
    std::string prompt(buf.data(), static_cast<std::size_t>(n));
    std::vector<llama_token> tokens(prompt.size() + 32);
    // The two flags add the vocabulary's special tokens and let markers in the template text parse
    // as special tokens instead of plain text.
    int count = llama_tokenize(vocab, prompt.data(), static_cast<int32_t>(prompt.size()), tokens.data(),
                               static_cast<int32_t>(tokens.size()), true, true);
    tokens.resize(static_cast<std::size_t>(count));
    // The final chunk may be shorter: with a batch of 512, a prompt of 1200 tokens goes in as 512,
    // 512 and 176. The last token of the last chunk leaves the logits that the first sampling step
    // reads through index -1.
    for (int i = 0; i < count; i += static_cast<int>(LlamaCore::N_BATCH)) {
      int c = std::min(static_cast<int>(LlamaCore::N_BATCH), count - i);
      llama_decode(ctx_, llama_batch_get_one(tokens.data() + i, c));
    }
    const auto prefilled = Clock::now();
    llama_sampler_chain_params sp = llama_sampler_chain_default_params();
    sp.no_perf = true;
    llama_sampler* chain = llama_sampler_chain_init(sp);
    // Order matters, since each sampler works on what the one before left: penalties over the last
    // 64 tokens, then the top-k and top-p cuts, the temperature, and finally the random draw. The
    // chain owns its samplers, so freeing it frees them too.
    llama_sampler_chain_add(chain, llama_sampler_init_penalties(llama_vocab_n_tokens(vocab), 64, 1.1f, 0.0f, 0.0f));
    llama_sampler_chain_add(chain, llama_sampler_init_top_k(20));
    llama_sampler_chain_add(chain, llama_sampler_init_top_p(0.8f, 1));
    llama_sampler_chain_add(chain, llama_sampler_init_temp(0.7f));
    llama_sampler_chain_add(chain, llama_sampler_init_dist(LLAMA_DEFAULT_SEED));
    // An end-of-answer token does not stop this loop, so the step count is fixed.
    for (int step = 0; step < steps; ++step) {
      llama_token t = llama_sampler_sample(chain, ctx_, -1);
      llama_sampler_accept(chain, t);
      llama_decode(ctx_, llama_batch_get_one(&t, 1));
    }
    llama_sampler_free(chain);
    return {count, seconds(prefilled - start), seconds(Clock::now() - prefilled)};
  }

 private:
  ggml_backend_dev_t devices_[2] = {nullptr, nullptr};
  llama_model* model_ = nullptr;
  llama_context* ctx_ = nullptr;
};

}  // namespace

int main() {
  const std::string path = BENCH_MODEL;
  if (!std::filesystem::exists(path)) {
    std::printf("writing the benchmark model %s (0.5B shape, Q4_0)...\n", path.c_str());
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Written just when the file is absent; later runs reuse it and start at once.
    std::string error = test::TestGguf::write(QWEN2_VOCAB, path, test::TestGguf::halfBillion());
    if (!error.empty()) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
  }
  // Without this the engine could stop early at an end-of-answer token, and dividing 128 by its
  // time would overstate its speed.
  LlamaCore::setTestIgnoreEog(true);
  const std::string user = userText();
  QwenEngine& engine = QwenEngine::shared();
  TokenBlock ignore([](const std::string&) {});

  LlamaCore::setTestMaxNewTokens(GENERATED);
  struct Run {
    double prompt, generation;
  };
  // Loading and releasing stay outside the timed span. The log is cleared before the call so that
  // the completion line found afterwards belongs to this run.
  auto ours = [&]() -> Run {
    if (!engine.init(path)) std::exit(1);
    LinkLog::clear();
    auto start = Clock::now();
    engine.generate(std::string(SYSTEM), user, std::nullopt, ignore);
    double total = seconds(Clock::now() - start);
    engine.release();
    const std::string log = LinkLog::text();
    const std::string mark = "Generation complete: ";
    auto at = log.find(mark);
    auto in = at == std::string::npos ? at : log.find(" in ", at);
    if (in == std::string::npos) std::exit(1);
    // Skips the four characters of " in " and lets stod stop at the unit: "in 4000 ms" becomes 4.0
    // s, and a call of 5.2 s in total then leaves 1.2 s for the prompt.
    double loop = std::stod(log.substr(in + 4)) / 1000.0;
    return {total - loop, loop};
  };
  int promptTokens = 0;
  // The Reference dies on return, so its model is out of memory before the next run loads. Its
  // token count is kept because the engine's prompt rate is computed from it as well.
  auto reference = [&]() -> Run {
    Reference ref(path);
    if (!ref.ok()) std::exit(1);
    auto times = ref.run(user, GENERATED);
    promptTokens = times.promptTokens;
    return {times.prompt, times.generation};
  };

  std::vector<double> oursPp, refPp, oursTg, refTg;
  for (int round = 0; round < ROUNDS; ++round) {
    // Alternate which side goes first, so that neither always finds the caches warmer.
    Run o, r;
    if (round % 2 == 0) {
      o = ours();
      r = reference();
    } else {
      r = reference();
      o = ours();
    }
    oursPp.push_back(o.prompt);
    refPp.push_back(r.prompt);
    oursTg.push_back(o.generation);
    refTg.push_back(r.generation);
    std::printf("round %d: prompt %.3f s vs %.3f s, generation %.3f s vs %.3f s (engine vs reference)\n", round + 1,
                o.prompt, r.prompt, o.generation, r.generation);
  }
  // The token count cancels out of the ratio, which is the reference's median time over the
  // engine's: 1.17 s against 1.20 s gives 0.975, within the target.
  const double ppOurs = promptTokens / median(oursPp), ppRef = promptTokens / median(refPp);
  const double tgOurs = GENERATED / median(oursTg), tgRef = GENERATED / median(refTg);
  std::printf("\nmodel %s, %d threads, prompt %d tokens, %d generated (medians of %d rounds)\n",
              engine.getActiveModelName().c_str(), QwenEngine::performanceCoreCount(), promptTokens, GENERATED, ROUNDS);
  std::printf("prompt processing: engine %.1f tok/s, reference %.1f tok/s, ratio %.3f\n", ppOurs, ppRef,
              ppOurs / ppRef);
  std::printf("generation:        engine %.1f tok/s, reference %.1f tok/s, ratio %.3f\n", tgOurs, tgRef,
              tgOurs / tgRef);
  const bool met = ppOurs / ppRef >= 0.95 && tgOurs / tgRef >= 0.95;
  std::printf("target (both ratios >= 0.95): %s\n", met ? "met" : "NOT met");
  // The exit status carries the verdict, so a script can act on it without reading the output.
  return met ? 0 : 1;
}
