/*
 * Recognises a whole utterance in one call with an encoder and a merged decoder read from a model
 * folder. open() loads the sessions and tokenizer and settles the attention sizes, and
 * transcribe() encodes the samples and hands the hidden states to decodeLoop(), which picks one
 * token per step and reports progress through notifyPartial(). One mutex covers a transcription
 * from start to end, so close() and a change of listener wait for it. After close(), non-empty
 * input raises an error.
 */
#include "Assistant/Speech/Moonshine/MoonshineEngine.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "Assistant/Inference/AsrDecode.h"
#include "Assistant/Speech/AsrClock.h"
#include "Assistant/Speech/AsrCommon.h"
#include "Platform/Log/LinkLog.h"
#include "Platform/Storage/Files.h"

namespace tavro {

namespace fs = std::filesystem;

DomainError MoonshineEngine::err(const std::string& message) {
  return AsrCommon::err(message);
}

OnnxTensor MoonshineEngine::out(const OnnxValues& outputs, const std::string& name) {
  return AsrCommon::out(outputs, name);
}

std::optional<nlohmann::json> MoonshineEngine::readJson(const fs::path& file) {
  return AsrCommon::readJson(file);
}

std::optional<std::int64_t> MoonshineEngine::intValue(const nlohmann::json* value) {
  return AsrCommon::intValue(value);
}

// Allows half a token per encoder frame within fixed limits: 40 frames get 24 tokens, 200 get 100
// and 1000 get 180.
int MoonshineEngine::tokenBudget(std::int64_t frames) {
  return static_cast<int>(std::max<std::int64_t>(24, std::min<std::int64_t>(MAX_TOKENS, frames / 2)));
}

MoonshineEngine::MoonshineEngine(OnnxSessionPtr enc, OnnxSessionPtr dec, std::shared_ptr<const MoonshineTokenizer> tok,
                                 std::int64_t layers, std::int64_t heads, std::optional<std::int64_t> headDimOverride,
                                 std::string encOut)
    : enc_(std::move(enc)),
      dec_(std::move(dec)),
      tok_(std::move(tok)),
      decoder_(layers),
      heads_(heads),
      headDimOverride_(headDimOverride),
      encOut_(std::move(encOut)) {}

std::shared_ptr<MoonshineEngine> MoonshineEngine::open(const fs::path& dir, std::int64_t threads) {
  fs::path encFile = dir / "encoder_model.ort", decFile = dir / "decoder_model_merged.ort";
  // The two files switch format together: if either .ort file is absent, both are taken as .onnx,
  // and the error below then names the .onnx file.
  if (!AsrCommon::isFile(encFile) || !AsrCommon::isFile(decFile)) {
    encFile = dir / "encoder_model.onnx";
    decFile = dir / "decoder_model_merged.onnx";
  }
  for (const auto& file : {encFile, decFile}) {
    if (!AsrCommon::isFile(file)) throw DomainError::noSuchFile(file.string());
  }
  const std::int64_t t0 = asrNowMs();
  OnnxSessionPtr enc = Ort::session(encFile.string(), "moonshine encoder", threads);
  OnnxSessionPtr dec = Ort::session(decFile.string(), "moonshine decoder", threads);
  auto tok = MoonshineTokenizer::load(dir);
  std::int64_t layers = MergedDecoder::countLayers(dec->inputNames());

  std::int64_t heads = 8;
  std::optional<std::int64_t> headDim;
  if (auto config = readJson(dir / "config.json")) {
    std::optional<std::int64_t> count;
    // The first key that holds a number wins, even if the number is unusable: a 0 ends the search
    // and the count falls back to 8.
    for (const char* key : {"decoder_num_key_value_heads", "decoder_num_attention_heads", "num_attention_heads"}) {
      count = intValue(config->contains(key) ? &(*config)[key] : nullptr);
      if (count) break;
    }
    heads = count && *count >= 1 ? *count : 8;
    if (heads > MAX_HEADS) throw err("config.json: " + std::to_string(heads) + " heads is out of range");
    auto hidden = intValue(config->contains("hidden_size") ? &(*config)["hidden_size"] : nullptr);
    // A width that the heads don't divide evenly leaves the head dimension open, and decodeLoop()
    // then derives it from the encoder's output. With 8 heads, 288 gives 36 while 290 gives none.
    if (hidden && *hidden > 0 && *hidden % heads == 0) {
      headDim = *hidden / heads;
      if (*headDim > MAX_HEAD_DIM) {
        throw err("config.json: head dimension " + std::to_string(*headDim) + " is out of range");
      }
    }
  }
  std::string encOut = enc->outputNames().empty() ? "last_hidden_state" : enc->outputNames().front();
  LinkLog::note(TAG, "open: " + std::to_string(layers) + " decoder layers, " + std::to_string(heads) + " heads x " +
                         (headDim ? std::to_string(*headDim) : "auto") + ", vocab " + std::to_string(tok->vocabSize()) +
                         ", " + std::to_string(asrNowMs() - t0) + " ms");
  // The constructor is private, so std::make_shared can't reach it.
  return std::shared_ptr<MoonshineEngine>(
      new MoonshineEngine(std::move(enc), std::move(dec), std::move(tok), layers, heads, headDim, std::move(encOut)));
}

std::optional<std::string> MoonshineEngine::transcribe(std::span<const float> samples, std::int64_t count) {
  std::lock_guard guard(lock_);
  const std::int64_t n = std::min<std::int64_t>(count, static_cast<std::int64_t>(samples.size()));
  // Tested before the sessions, so empty input yields empty text even on a closed engine.
  if (n <= 0) return std::string();
  if (!enc_ || !dec_) throw err("moonshine engine is closed");

  const std::int64_t t0 = asrNowMs();
  OnnxTensor input = Ort::floats(samples.first(static_cast<std::size_t>(n)), {1, n});
  OnnxValues encoded = Ort::run(*enc_, {{"input_values", input}});
  OnnxTensor hidden = MergedDecoder::hiddenStates(encoded, encOut_, *enc_);
  if (!hidden) throw err("encoder produced no output");
  std::vector<std::int64_t> shape = Ort::shape(hidden);
  lastEncodeMs_ = asrNowMs() - t0;
  // The output is read as batch, frames, width. With fewer than three dimensions it counts as
  // having no frames and gives empty text.
  const std::int64_t frames = shape.size() >= 3 ? shape[1] : 0;
  const std::int64_t width = shape.empty() ? 0 : shape.back();
  lastFrames_ = frames;
  if (frames < 1) {
    // Clears the figures of the previous utterance, since no decoding follows.
    lastDecodeMs_ = 0;
    lastSteps_ = 0;
    return std::string();
  }
  return decodeLoop(hidden, frames, width);
}

std::string MoonshineEngine::decodeLoop(const OnnxTensor& hidden, std::int64_t frames, std::int64_t width) {
  const std::int64_t headDim = headDimOverride_.value_or(width / heads_);
  // The head dimension comes from the model's own output at every utterance: check it before it
  // sizes a tensor.
  if (headDim < 1 || headDim > MAX_HEAD_DIM) {
    throw err("moonshine head dimension " + std::to_string(headDim) + " is out of range (width " +
              std::to_string(width) + ", " + std::to_string(heads_) + " heads)");
  }
  // Dividing the limit avoids a product that could overflow; the divisor itself is bounded by the
  // head limits and is at least 1. With 8 heads of 36 values, up to 932067 frames pass.
  if (frames > MAX_CACHE_VALUES / (heads_ * headDim)) {
    throw err("moonshine cache of " + std::to_string(frames) + " frames is too large");
  }
  const std::int64_t t1 = asrNowMs();
  std::vector<std::int32_t> tokens;
  tokens.reserve(MAX_TOKENS);
  // Stand for caches that don't exist yet: a self-attention past of length 0 and a cross-attention
  // cache of zeros as long as the encoder output.
  OnnxTensor emptyPast = Ort::floats({}, {1, heads_, 0, headDim});
  std::vector<float> zeros(static_cast<std::size_t>(frames * heads_ * headDim), 0.0f);
  OnnxTensor zeroCross = Ort::floats(zeros, {1, heads_, frames, headDim});
  zeros = {};
  std::int32_t current = MoonshineTokenizer::BOS;
  const int budget = tokenBudget(frames);
  OnnxValues first, previous;
  // Each step feeds only the newest token, beginning with BOS; the earlier ones reach the decoder
  // through the results of previous runs.
  for (int step = 0; step < budget; ++step) {
    std::array<std::int64_t, 1> id{current};
    OnnxValues in = decoder_.inputs(Ort::int64s(id, {1, 1}), hidden, Ort::bools({step > 0}, {1}),
                                    step > 0 ? &previous : nullptr, step > 0 ? &first : nullptr, emptyPast, zeroCross);
    OnnxValues result = Ort::run(*dec_, in);
    std::int32_t next = AsrDecode::argmaxLastRow(out(result, "logits"));
    // The results of step 0 are kept for the whole utterance and passed beside those of the latest
    // step. The copy must come before result is moved into previous.
    if (step == 0) first = result;
    // The end token is not stored, so it never reaches the tokenizer.
    if (next == MoonshineTokenizer::EOS) break;
    tokens.push_back(next);
    current = next;
    // Checked before the listener is told, so the token that completes a loop is not reported as
    // partial text.
    if (AsrDecode::isLooping(tokens, tokens.size())) {
      LinkLog::note(TAG, "repetition loop at step " + std::to_string(step) + " — stopping");
      tokens.resize(AsrDecode::trimLoop(tokens, tokens.size()));
      break;
    }
    notifyPartial(tokens);
    previous = std::move(result);
    if (static_cast<int>(tokens.size()) >= budget) break;
  }
  lastDecodeMs_ = asrNowMs() - t1;
  // Counts the tokens kept, not the decoder runs: five tokens followed by EOS are six runs but are
  // recorded as 5.
  lastSteps_ = static_cast<std::int64_t>(tokens.size());
  return tok_->decode(tokens, 0, static_cast<std::int64_t>(tokens.size()));
}

// Runs with lock_ held by transcribe(). The mutex is not recursive, so a listener must not call
// back into this engine's transcribe(), close() or setPartialListener().
void MoonshineEngine::notifyPartial(const std::vector<std::int32_t>& tokens) {
  if (!partial_ && !partialFn_) return;
  const std::int64_t now = asrNowMs();
  // Limits the rate: after a report at 1000 ms the next comes at 1080 ms or later. Skipped tokens
  // aren't lost, because each report decodes the full list.
  if (now - lastPartialAt_ < PARTIAL_MS) return;
  lastPartialAt_ = now;
  std::string text = tok_->decode(tokens, 0, static_cast<std::int64_t>(tokens.size()));
  if (partial_) partial_->onPartial(text);
  if (partialFn_) partialFn_(text);
}

void MoonshineEngine::close() {
  std::lock_guard guard(lock_);
  // Resetting the sessions is what marks the engine as closed for transcribe().
  enc_.reset();
  dec_.reset();
  partial_.reset();
  partialFn_ = nullptr;
}

void MoonshineEngine::setPartialListener(std::shared_ptr<Partial> listener) {
  std::lock_guard guard(lock_);
  partial_ = std::move(listener);
  // Setting one kind of listener removes the other, so at most one is called.
  partialFn_ = nullptr;
}

void MoonshineEngine::setPartialListener(std::function<void(const std::string&)> fn) {
  std::lock_guard guard(lock_);
  partialFn_ = std::move(fn);
  partial_.reset();
}

}  // namespace tavro
