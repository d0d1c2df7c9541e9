// The part of LlamaCore that runs on a loaded model: prompt, tokens, decoding with KV-cache
// reuse, sampling and the answer loop.
#include <llama.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "Assistant/Language/Accel.h"
#include "Assistant/Language/AnswerFilter.h"
#include "Assistant/Language/LlamaCore.h"
#include "Assistant/Language/Utf8.h"
#include "Platform/Dispatch/Clock.h"
#include "Platform/Log/LinkLog.h"

namespace tavro {

namespace {

std::atomic<bool> ignoreEog{false};
std::atomic<int> maxNewTokens{0};

constexpr const char* NOT_LOADED = "Error: Neural model not loaded.";
constexpr const char* DECODE_FAILED = "Error decoding prompt.";

// Lets a unique_ptr own the sampler chain, so generate() frees it on whichever path it leaves the
// loop or the function.
struct SamplerFree {
  void operator()(llama_sampler* s) const { llama_sampler_free(s); }
};

}  // namespace

void LlamaCore::setTestIgnoreEog(bool value) {
  ignoreEog = value;
}
void LlamaCore::setTestMaxNewTokens(int value) {
  maxNewTokens = value;
}

std::string LlamaCore::buildPrompt(const std::string& system, const std::string& user,
                                   const std::vector<std::string>& history) {
  return composePrompt(system, user, history, false);
}

// Renders the dialogue with the model's own chat template and falls back to ChatML when there is
// no template or it yields nothing. Both routes end with an opened assistant turn, so the next
// sampled token is the start of the answer. The quiet flag silences the notes, because fitPrompt()
// may compose the same dialogue several times.
std::string LlamaCore::composePrompt(const std::string& system, const std::string& user,
                                     const std::vector<std::string>& history, bool quiet) {
  if (!model_) return {};
  const char* tmpl = llama_model_chat_template(model_, nullptr);
  std::string prompt;
  if (tmpl) {
    std::vector<std::pair<std::string, std::string>> turns;
    turns.emplace_back("system", system);
    // History alternates and starts with the user: even indexes are questions, odd ones answers.
    // An entry left out alone would swap the roles of all that follow.
    for (std::size_t i = 0; i < history.size(); ++i) turns.emplace_back(i % 2 == 0 ? "user" : "assistant", history[i]);
    turns.emplace_back("user", user);
    std::vector<llama_chat_message> messages;
    std::size_t textBytes = 0;
    // The messages hold bare pointers into the strings of turns. The loop must therefore bind by
    // reference, and turns must not grow or change until the template has been applied.
    for (auto& [role, content] : turns) {
      messages.push_back({role.c_str(), content.c_str()});
      textBytes += content.size();
    }
    // A first guess at the size: the text plus an allowance for role markers. Three messages with
    // 300 bytes of text get 300 + 1024 + 384 = 1708 bytes.
    std::vector<char> buf(textBytes + 1024 + 128 * messages.size(), 0);
    int32_t n = llama_chat_apply_template(tmpl, messages.data(), messages.size(), true, buf.data(),
                                          static_cast<int32_t>(buf.size()));
    // The return value is the full length needed, even when the buffer was too small, so a second
    // call with that size is enough.
    if (n > static_cast<int32_t>(buf.size())) {
      buf.assign(static_cast<std::size_t>(n) + 1, 0);
      n = llama_chat_apply_template(tmpl, messages.data(), messages.size(), true, buf.data(),
                                    static_cast<int32_t>(buf.size()));
    }
    // A negative result means llama.cpp does not support the template; the prompt then stays empty
    // and the ChatML branch takes over.
    if (n >= 1) prompt = Utf8::repair(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  if (prompt.empty()) {
    if (!quiet) LinkLog::note(TAG, "no usable chat template in the gguf — falling back to ChatML");
    prompt = "<|im_start|>system\n" + system + "<|im_end|>\n";
    for (std::size_t i = 0; i < history.size(); ++i) {
      prompt += std::string("<|im_start|>") + (i % 2 == 0 ? "user" : "assistant") + "\n" + history[i] + "<|im_end|>\n";
    }
    prompt += "<|im_start|>user\n" + user + "<|im_end|>\n<|im_start|>assistant\n";
  }
  // Without a template the model itself has to tell, so the vocabulary check below decides alone.
  // The empty, already closed block makes the model take its reasoning as finished and begin with
  // the answer.
  const bool thinkingTemplate = !tmpl || std::strstr(tmpl, "enable_thinking") != nullptr;
  if (thinkingTemplate && hasThinkToken() && prompt.find("</think>") == std::string::npos) {
    prompt += "<think>\n\n</think>\n\n";
    if (!quiet) LinkLog::note(TAG, "thinking model detected — injected a closed think block");
  }
  return prompt;
}

// Composes and tokenizes the prompt, leaving out the oldest exchanges until it leaves reserve
// tokens free in the context. The system text and the new question are never shortened, so the
// result can still be longer than the room when those two alone exceed it.
LlamaCore::FittedPrompt LlamaCore::fitPrompt(const std::string& system, const std::string& user,
                                             const std::vector<std::string>& history, std::size_t reserve) {
  FittedPrompt fitted;
  fitted.text = composePrompt(system, user, history, false);
  fitted.tokens = tokenize(fitted.text);
  const std::size_t context = ctx_ ? llama_n_ctx(ctx_) : N_CTX;
  // The sizes are unsigned: without the comparison, a reserve larger than the context would wrap
  // round to a huge room.
  const std::size_t room = context > reserve ? context - reserve : 0;
  // History is dropped in whole question-and-answer pairs, which keeps the even and odd role order
  // of composePrompt() intact.
  const std::size_t pairs = history.size() / 2;
  if (fitted.tokens.size() <= room || pairs == 0) return fitted;

  // Leaving out more exchanges never makes the prompt longer: search for the fewest that fit.
  auto without = [&](std::size_t k) {
    FittedPrompt p;
    // Cuts from the front, so the latest exchanges stay. With k = 2 the first four entries go.
    const std::vector<std::string> kept(history.begin() + static_cast<std::ptrdiff_t>(2 * k), history.end());
    p.text = composePrompt(system, user, kept, true);
    p.tokens = tokenize(p.text);
    p.dropped = k;
    return p;
  };
  // Dropping everything is tried first: if even that is too long, no smaller k can fit and the
  // search is pointless.
  FittedPrompt best = without(pairs);
  if (best.tokens.size() <= room) {
    // Zero is left out because the full prompt was already too long. With 5 pairs of which 3 must
    // go: mid 3 fits, so hi = 3; mid 2 does not, so lo = 3 and the loop ends. Here best always
    // holds the prompt for hi, so nothing is composed again afterwards.
    std::size_t lo = 1, hi = pairs;  // hi fits; fewer than lo does not
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      FittedPrompt p = without(mid);
      if (p.tokens.size() <= room) {
        best = std::move(p);
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
  }
  return best;
}

// The tag counts as known only if the vocabulary has it as one token. A model that splits it into
// several pieces yields another count, or a negative one when four places are too few. The outcome
// is kept, so the vocabulary is asked once.
bool LlamaCore::hasThinkToken() {
  if (thinkChecked_) return thinkPresent_;
  thinkChecked_ = true;
  llama_token out[4];
  thinkPresent_ = llama_tokenize(vocab_, "<think>", 7, out, 4, false, true) == 1;
  return thinkPresent_;
}

std::vector<std::int32_t> LlamaCore::tokenize(const std::string& text) {
  const auto length = static_cast<int32_t>(text.size());
  std::vector<llama_token> tokens(text.size() + 32);
  int32_t r =
      llama_tokenize(vocab_, text.data(), length, tokens.data(), static_cast<int32_t>(tokens.size()), true, true);
  // A negative result is minus the number of tokens needed: -500 means a second call with 500
  // places. If that fails too, the list ends up empty, which generate() reports as a decode
  // failure.
  if (r < 0) {
    tokens.assign(static_cast<std::size_t>(-r), 0);
    r = llama_tokenize(vocab_, text.data(), length, tokens.data(), static_cast<int32_t>(tokens.size()), true, true);
  }
  tokens.resize(static_cast<std::size_t>(std::max(r, 0)));
  return tokens;
}

// The order of the chain matters: top-k leaves at most 20 candidates, top-p cuts those to the
// likeliest that together reach 0.8, temperature reshapes what is left, and the last stage draws
// the token. The chain owns the samplers added to it, and the caller owns the chain.
llama_sampler* LlamaCore::makeSampler() {
  llama_sampler_chain_params params = llama_sampler_chain_default_params();
  params.no_perf = true;
  llama_sampler* chain = llama_sampler_chain_init(params);
  if (!chain) return nullptr;
  llama_sampler_chain_add(chain, llama_sampler_init_penalties(llama_vocab_n_tokens(vocab_), 64, 1.1f, 0.0f, 0.0f));
  llama_sampler_chain_add(chain, llama_sampler_init_top_k(20));
  llama_sampler_chain_add(chain, llama_sampler_init_top_p(0.8f, 1));
  llama_sampler_chain_add(chain, llama_sampler_init_temp(0.7f));
  // LLAMA_DEFAULT_SEED asks llama.cpp for a random seed, so the same prompt can give different
  // answers.
  llama_sampler_chain_add(chain, llama_sampler_init_dist(LLAMA_DEFAULT_SEED));
  return chain;
}

// Brings the KV cache to exactly this token list, decoding only what differs from the cached
// prefix. cachedTokens_ mirrors the cache and must change together with it, or a later call would
// reuse positions that hold other tokens. Returns 0 on success, -1 without a context or tokens,
// else the code of llama_decode.
std::int32_t LlamaCore::sync(const std::vector<std::int32_t>& tokens, bool quiet) {
  if (!ctx_ || tokens.empty()) return -1;
  const std::size_t length = tokens.size();
  // Example: 12 tokens cached, 15 wanted, the first 10 equal. Then n = 10, positions 10 and up are
  // evicted, and tokens 10 to 14 are decoded.
  std::size_t n = 0;
  while (n < cachedTokens_.size() && n < length && cachedTokens_[n] == tokens[n]) ++n;
  // The last token is always decoded again so that sampling has fresh logits.
  if (n >= length) n = length - 1;
  llama_memory_t memory = llama_get_memory(ctx_);
  if (n > 0 && !llama_memory_seq_rm(memory, 0, static_cast<llama_pos>(n), -1)) {
    LinkLog::warn(TAG, "partial KV eviction refused — clearing the whole cache");
    n = 0;
  }
  if (n == 0) llama_memory_clear(memory, true);
  cachedTokens_.resize(n);
  if (!quiet) {
    LinkLog::note(TAG, "prefill " + std::to_string(length - n) + " tokens (" + std::to_string(n) +
                           " reused from the cached prefix) on " + text(backend_));
  }
  for (std::size_t i = n; i < length;) {
    const std::size_t c = std::min<std::size_t>(N_BATCH, length - i);
    llama_batch batch = llama_batch_init(static_cast<int32_t>(c), 0, 1);
    for (std::size_t k = 0; k < c; ++k) {
      batch.token[k] = tokens[i + k];
      batch.pos[k] = static_cast<llama_pos>(i + k);
      batch.n_seq_id[k] = 1;
      batch.seq_id[k][0] = 0;
      // Logits are requested for the very last token only; the sampler reads just that row, and
      // computing the others would be wasted work.
      batch.logits[k] = i + k == length - 1;
    }
    batch.n_tokens = static_cast<int32_t>(c);
    const int32_t r = llama_decode(ctx_, batch);
    llama_batch_free(batch);
    if (r != 0) {
      // Part of a failed batch may already be in the cache, so the cache is asked how far it got.
      // A highest position of 511 means 512 tokens are kept; -1, an empty cache, gives 0.
      const llama_pos p = llama_memory_seq_pos_max(memory, 0);
      const auto kept = static_cast<std::size_t>(std::max<llama_pos>(0, std::min<llama_pos>(p + 1, length)));
      cachedTokens_.assign(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(kept));
      return r;
    }
    cachedTokens_.insert(cachedTokens_.end(), tokens.begin() + static_cast<std::ptrdiff_t>(i),
                         tokens.begin() + static_cast<std::ptrdiff_t>(i + c));
    i += c;
  }
  // The first full decode on the GPU is the proof that Metal works here, and it is reported once
  // for this object.
  if (backend_ == Backend::gpu && !metalProven_) {
    metalProven_ = true;
    if (!testPretendGpu()) Accel::probeFinished(true);
  }
  return 0;
}

// Runs sync() and moves the model to the CPU when the GPU cannot be used. This works in mid-answer
// because the caller passes the whole sequence, prompt and sampled tokens alike, so the new
// context can be rebuilt from it. -100 means that the CPU load failed.
std::int32_t LlamaCore::syncSafely(const std::vector<std::int32_t>& tokens, bool quiet) {
  if (backend_ == Backend::gpu && !Accel::appIsActiveCached()) {
    LinkLog::note(TAG, "app left the foreground — moving the LLM to the CPU (replaying " +
                           std::to_string(tokens.size()) + " tokens)");
    if (!load(modelPath_, Backend::cpu)) return -100;
    return sync(tokens, false);
  }
  const std::int32_t r = sync(tokens, quiet);
  // A decode that ended because the user stopped the answer is no GPU fault and must not cost a
  // reload.
  if (r != 0 && backend_ == Backend::gpu && !(flags_.abort() && flags_.armed())) {
    LinkLog::warn(TAG, "Metal decode stopped (rc " + std::to_string(r) + ", app " +
                           (Accel::appIsActiveCached() ? "active" : "not active") +
                           ") — moving the LLM to the CPU and replaying " + std::to_string(tokens.size()) + " tokens");
    if (!load(modelPath_, Backend::cpu)) return -100;
    return sync(tokens, false);
  }
  return r;
}

// Gives the raw bytes of one token, which may end inside a UTF-8 character; takeCompleteUTF8()
// joins them. Control tokens come out empty. A negative count is the size needed, as in
// tokenize().
std::string LlamaCore::piece(std::int32_t token) {
  std::string out(128, '\0');
  int32_t n = llama_token_to_piece(vocab_, token, out.data(), 128, 0, false);
  if (n < 0) {
    out.assign(static_cast<std::size_t>(-n), '\0');
    n = llama_token_to_piece(vocab_, token, out.data(), -n, 0, false);
  }
  out.resize(static_cast<std::size_t>(std::max(n, 0)));
  return out;
}

// Hands out the bytes up to the last complete character and leaves an unfinished tail for the next
// token. With "a" E2 82 held, it steps back to E2, which announces 3 bytes where 2 are present, so
// "a" is returned and E2 82 stay. Once AC arrives, all three go out.
std::optional<std::string> LlamaCore::takeCompleteUTF8(std::string& bytes) {
  if (bytes.empty()) return std::nullopt;
  auto at = [&](std::ptrdiff_t k) { return static_cast<unsigned char>(bytes[static_cast<std::size_t>(k)]); };
  std::size_t end = bytes.size();
  auto j = static_cast<std::ptrdiff_t>(bytes.size()) - 1;
  for (int stepped = 0; stepped < 4 && j >= 0 && (at(j) & 0xC0) == 0x80; ++stepped) --j;
  if (j >= 0) {
    const unsigned char lead = at(j);
    // A byte that is no valid lead counts as length 1, so broken input goes on to the repair and
    // cannot hold up the stream.
    std::size_t length = 1;
    if ((lead & 0xE0) == 0xC0) length = 2;
    if ((lead & 0xF0) == 0xE0) length = 3;
    if ((lead & 0xF8) == 0xF0) length = 4;
    if (bytes.size() - static_cast<std::size_t>(j) < length) end = static_cast<std::size_t>(j);
  }
  if (end == 0) return std::nullopt;
  std::string text = Utf8::repair(std::string_view(bytes).substr(0, end));
  bytes.erase(0, end);
  return text;
}

bool LlamaCore::generate(const std::string& system, const std::string& user, const std::vector<std::string>& history,
                         const std::function<void(const std::string&)>& onToken, bool prefillOnly) {
  if (!isLoaded_ || !ctx_ || !model_) {
    LinkLog::error(TAG, "Cannot generate: neural model not loaded");
    onToken(NOT_LOADED);
    return false;
  }
  // Comes before the prompt is fitted, since a change of backend reloads the model and fitPrompt()
  // reads the context and the vocabulary.
  if (!ensureBackend(wanted())) {
    onToken(NOT_LOADED);
    return false;
  }
  const int steps = maxNewTokens > 0 ? maxNewTokens.load() : MAX_NEW_TOKENS;
  // The answer needs room of its own after the prompt: every sampled token takes a place.
  FittedPrompt prompt = fitPrompt(system, user, history, static_cast<std::size_t>(steps));
  if (prompt.dropped > 0) {
    LinkLog::note(TAG, "dropped " + std::to_string(prompt.dropped) + " earlier exchange(s) to fit the context");
  }
  // A reference, not a copy: the loop appends each sampled token here, so the list stays the full
  // sequence that syncSafely() needs.
  std::vector<std::int32_t>& tokens = prompt.tokens;
  LinkLog::note(TAG, "Prompt tokenized: " + std::to_string(prompt.text.size()) + " chars → " +
                         std::to_string(tokens.size()) + " tokens");
  if (tokens.empty()) {
    onToken(DECODE_FAILED);
    return false;
  }
  std::int32_t r = syncSafely(tokens, false);
  if (r != 0) {
    // A stop asked for by the user is a normal end, hence true and no error text.
    if (flags_.abort() && flags_.armed()) {
      LinkLog::note(TAG, "generation aborted by the wearer during the prefill");
      return true;
    }
    LinkLog::error(TAG, "llama_decode failed on prompt evaluation (rc " + std::to_string(r) + ")");
    onToken(DECODE_FAILED);
    return false;
  }
  if (prefillOnly) {
    LinkLog::note(TAG, "prefill-only: prompt is in the KV cache, sampling nothing");
    return true;
  }
  std::unique_ptr<llama_sampler, SamplerFree> sampler(makeSampler());
  if (!sampler) return false;

  std::string pending;
  AnswerFilter filter;
  int pieces = 0;
  const Instant start = Clock::shared().now();
  for (int step = 0; step < steps; ++step) {
    if (flags_.abort()) {
      LinkLog::note(TAG, "generation aborted by the wearer at step " + std::to_string(step));
      pending.clear();
      break;
    }
    const llama_token t = llama_sampler_sample(sampler.get(), ctx_, -1);
    llama_sampler_accept(sampler.get(), t);
    if (!ignoreEog && llama_vocab_is_eog(vocab_, t)) {
      LinkLog::note(TAG, "EOG token reached at step " + std::to_string(step));
      break;
    }
    // A token that completes no character delivers nothing now, but it is still decoded below, as
    // the model needs it for the next step.
    pending += piece(t);
    if (std::optional<std::string> text = takeCompleteUTF8(pending); text && !text->empty()) {
      const AnswerFilter::Verdict verdict = filter.step(*text);
      if (verdict == AnswerFilter::Verdict::stop) break;
      if (verdict == AnswerFilter::Verdict::deliver) {
        onToken(*text);
        ++pieces;
      }
    }
    tokens.push_back(t);
    // The cached prefix covers all but the new token, so each step decodes one: after a 100-token
    // prompt, the first sampled token goes to position 100.
    r = syncSafely(tokens, true);
    if (r != 0) {
      if (flags_.abort()) {
        LinkLog::note(TAG, "generation aborted by the wearer at step " + std::to_string(step));
      } else {
        LinkLog::error(TAG,
                       "llama_decode failed during step " + std::to_string(step) + " (rc " + std::to_string(r) + ")");
      }
      break;
    }
  }
  if (!pending.empty() && !flags_.abort() && !filter.inThink()) onToken(Utf8::repair(pending));
  char line[160];
  std::snprintf(line, sizeof line, "Generation complete: %d pieces in %.0f ms on %s", pieces,
                std::chrono::duration<double, std::milli>(Clock::shared().now() - start).count(), text(backend_));
  LinkLog::note(TAG, line);
  return true;
}

}  // namespace tavro
