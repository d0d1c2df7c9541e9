/*
 * Runs an encoder once per line and then a decoder step by step, choosing the highest-scoring
 * token each time. The decoder keeps no state between runs: each step's "present" outputs are
 * handed back as the next step's "past" inputs, paired by index through two parallel name lists.
 * translate holds lock_ from start to end and close takes the same lock, so the sessions cannot
 * vanish in mid-translation. The helpers report trouble by throwing, and translate turns that into
 * a log line and an empty text.
 */
#include "Assistant/Language/Translation/NllbEngine.h"

#include "Assistant/Inference/AsrDecode.h"
#include "Assistant/Inference/DomainError.h"
#include "Assistant/Inference/MergedDecoder.h"
#include "Assistant/Inference/Ort.h"
#include "Assistant/Inference/OrtBoolFlags.h"
#include "Assistant/Language/Translation/MtText.h"
#include "Assistant/Language/Translation/TranslationClock.h"
#include "Platform/Log/LinkLog.h"

namespace tavro {

namespace fs = std::filesystem;

namespace {

// The cache parts of one layer, in the order the names are kept: the two self-attention
// tensors come from the previous step, the two cross-attention tensors from the first.
constexpr const char* PARTS[] = {"decoder.key", "decoder.value", "encoder.key", "encoder.value"};
// The decode loop tells self-attention from cross-attention by k % 4 < SELF_PARTS, so the order
// and number of PARTS must stay in step with it.
constexpr std::size_t SELF_PARTS = 2;

// Code 2 stands for a model that misbehaves, as opposed to code 1 for an incomplete folder.
DomainError failure(const std::string& message) {
  return DomainError(NllbEngine::TAG, 2, message);
}

// Returns a reference into values, which must outlive its use. A null tensor counts as missing, so
// callers need no check of their own.
const OnnxTensor& output(const OnnxValues& values, const std::string& name) {
  auto it = values.find(name);
  if (it == values.end() || !it->second) throw failure("decoder has no output " + name);
  return it->second;
}

std::string shapeText(const std::vector<std::int64_t>& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

}  // namespace

std::shared_ptr<NllbEngine> NllbEngine::open(const fs::path& dir, std::int64_t threads) {
  const fs::path encoderFile = dir / "encoder_model.onnx";
  const fs::path decoderFile = dir / "decoder_model_merged.onnx";
  const fs::path tokenizerFile = dir / "translator_tokenizer.bin";
  // All three files are checked before the first session is opened, so an incomplete folder fails
  // before any model is loaded.
  for (const fs::path* file : {&encoderFile, &decoderFile, &tokenizerFile}) {
    std::error_code ec;
    if (!fs::exists(*file, ec)) throw DomainError(TAG, 1, "incomplete NLLB pack in " + dir.string());
  }
  const Instant start = mtNow();
  OnnxSessionPtr enc = Ort::session(encoderFile.string(), "nllb-encoder", threads);
  OnnxSessionPtr dec = Ort::session(decoderFile.string(), "nllb-decoder", threads);
  // Every translation asks the encoder for its first output; a model without one cannot serve.
  if (enc->outputNames().empty()) throw failure("encoder gave no output");
  std::shared_ptr<const NllbTokenizer> tok = NllbTokenizer::load(tokenizerFile);
  const std::int64_t layers = MergedDecoder::countLayers(dec->inputNames());
  LinkLog::note(TAG, "open: " + std::to_string(layers) + " layers, vocab " + std::to_string(tok->vocabSize()) + ", " +
                         std::to_string(tok->languages().size()) + " languages, " + std::to_string(mtMsSince(start)) +
                         " ms");
  return std::shared_ptr<NllbEngine>(new NllbEngine(std::move(enc), std::move(dec), std::move(tok), layers));
}

NllbEngine::NllbEngine(OnnxSessionPtr enc, OnnxSessionPtr dec, std::shared_ptr<const NllbTokenizer> tok,
                       std::int64_t layers)
    : enc_(std::move(enc)), dec_(std::move(dec)), tok_(std::move(tok)), layers_(layers) {
  // Both lists grow together, four names per layer, so index k means the same tensor in each.
  // Index 5 is layer 1, part 1: "past_key_values.1.decoder.value" and "present.1.decoder.value".
  for (std::int64_t i = 0; i < layers_; ++i) {
    for (const char* part : PARTS) {
      pastNames_.push_back("past_key_values." + std::to_string(i) + "." + part);
      presentNames_.push_back("present." + std::to_string(i) + "." + part);
    }
  }
}

// Drops the sessions only; the tokenizer stays available through tokenizer(), and a later
// translate finds null sessions and returns the empty text.
void NllbEngine::close() {
  std::lock_guard guard(lock_);
  enc_.reset();
  dec_.reset();
}

std::pair<OnnxTensor, OnnxTensor> NllbEngine::boolFlags() {
  return OrtBoolFlags::shared().flags();
}

std::int32_t NllbEngine::argmaxLastRow(const OnnxTensor& logits) {
  const std::vector<std::int64_t> shape = Ort::shape(logits);
  const std::int64_t v = shape.empty() ? 0 : shape.back();
  const std::int64_t t = shape.size() >= 2 ? shape[shape.size() - 2] : 1;
  const auto* data = static_cast<const float*>(logits->GetTensorRawData());
  const auto values = static_cast<std::int64_t>(logits->GetTensorSizeInBytes() / sizeof(float));
  // v × t must fit in what the data holds; asked without multiplying, so no shape overflows.
  if (v <= 0 || t <= 0 || t > values / v) throw failure("bad logits " + shapeText(shape));
  const std::int64_t rowShape[] = {t, v};
  return AsrDecode::argmaxLastRow(std::span(data, static_cast<std::size_t>(t * v)), rowShape);
}

std::string NllbEngine::translate(const std::optional<std::string>& text, const std::optional<std::string>& src,
                                  const std::optional<std::string>& tgt) {
  // Taken before the sessions are tested, so close cannot reset them between the test and their
  // use.
  std::lock_guard guard(lock_);
  if (!text || MtText::javaTrim(*text).empty()) return "";
  if (!enc_ || !dec_) return "";
  const std::int64_t tgtId = tok_->langId(tgt);
  if (tgtId < 0) {
    LinkLog::warn(TAG, "no such target language: " + tgt.value_or("nil"));
    return "";
  }
  const Instant t0 = mtNow();
  try {
    const std::vector<std::int32_t> ids = tok_->encode(text, src);
    const auto n = static_cast<std::int64_t>(ids.size());
    // The tokenizer gives 32-bit ids, while the input tensors here are built from 64-bit ones.
    const std::vector<std::int64_t> wideIds(ids.begin(), ids.end());
    const std::vector<std::int64_t> ones(ids.size(), 1);
    const OnnxTensor inputIds = Ort::int64s(wideIds, {1, n});
    const OnnxTensor mask = Ort::int64s(ones, {1, n});

    const Instant t1 = mtNow();
    OnnxValues encoded =
        Ort::run(*enc_, {{"input_ids", inputIds}, {"attention_mask", mask}}, {enc_->outputNames().front()});
    if (encoded.empty() || !encoded.begin()->second) throw failure("encoder gave no output");
    const OnnxTensor hidden = encoded.begin()->second;
    encoderMs.store(mtMsSince(t1), std::memory_order_relaxed);

    const std::vector<std::int64_t> hiddenShape = Ort::shape(hidden);
    const std::int64_t hiddenSize = hiddenShape.empty() ? 1024 : hiddenShape.back();
    // The hidden size is shared out among the heads: 1024 / 16 gives 64 per head. The lower bound
    // of 1 keeps the cache shapes usable for a very small size.
    const std::int64_t headDim = std::max<std::int64_t>(1, hiddenSize / HEADS);
    // The cache inputs are passed on the first step too, when nothing is cached yet. The
    // self-attention ones have length 0; the cross-attention ones are zeros of the source length
    // n, so 5 tokens at 64 per head take 5 * 16 * 64 = 5120 floats.
    const OnnxTensor emptyPast = Ort::floats({}, {1, HEADS, 0, headDim});
    const std::vector<float> zeros(static_cast<std::size_t>(n * HEADS * headDim), 0.0f);
    const OnnxTensor crossPast = Ort::floats(zeros, {1, HEADS, n, headDim});
    const auto [falseFlag, trueFlag] = boolFlags();

    // The first step gets two tokens, end-of-sequence and then the target language. The last row
    // of its logits, the one after the language token, gives the first token of the translation.
    std::vector<std::int64_t> next{tok_->eos(), tgtId};
    const Instant t2 = mtNow();
    OnnxValues firstResult, lastResult;
    std::vector<std::int32_t> producedIds;
    producedIds.reserve(MAX_TOKENS);
    for (int step = 0; step < MAX_TOKENS; ++step) {
      OnnxValues inputs;
      inputs.reserve(pastNames_.size() + 4);
      inputs.emplace("input_ids", Ort::int64s(next, {1, static_cast<std::int64_t>(next.size())}));
      inputs.emplace("encoder_hidden_states", hidden);
      inputs.emplace("encoder_attention_mask", mask);
      inputs.emplace("use_cache_branch", step == 0 ? falseFlag : trueFlag);
      // False on the first step only: by the second, both results hold at least the logits just
      // read.
      const bool cached = !firstResult.empty() && !lastResult.empty();
      for (std::size_t k = 0; k < pastNames_.size(); ++k) {
        const bool self = k % 4 < SELF_PARTS;
        if (cached) {
          // Index 5 (layer 1, decoder.value) comes from the previous step, index 6 (layer 1,
          // encoder.key) from the first, since the source does not change while decoding.
          inputs.emplace(pastNames_[k], output(self ? lastResult : firstResult, presentNames_[k]));
        } else {
          inputs.emplace(pastNames_[k], self ? emptyPast : crossPast);
        }
      }
      OnnxValues result = Ort::run(*dec_, inputs);
      const std::int32_t nextId = argmaxLastRow(output(result, "logits"));
      // Must precede the move below, which empties result. This copy is kept for the whole loop
      // because later steps read their cross-attention cache from it.
      if (step == 0) firstResult = result;
      lastResult = std::move(result);
      // The end token is tested before the push, so it never enters producedIds.
      if (nextId == tok_->eos()) break;
      producedIds.push_back(nextId);
      decoderMs.store(mtMsSince(t2), std::memory_order_relaxed);
      decodeSteps.store(static_cast<std::int64_t>(producedIds.size()), std::memory_order_relaxed);
      if (producedIds.size() >= static_cast<std::size_t>(MAX_TOKENS)) break;
      // From here on one token is enough, as the earlier ones are represented in the cache.
      next.assign(1, nextId);
    }
    std::string translation = tok_->decode(producedIds, static_cast<std::int64_t>(producedIds.size()));
    LinkLog::note(TAG, "MT[" + src.value_or("nil") + "->" + tgt.value_or("nil") + " " + std::to_string(mtMsSince(t0)) +
                           " ms, " + std::to_string(producedIds.size()) + " tok]");
    return translation;
  } catch (const std::exception& e) {
    // The caller gets the same empty text as for a blank line, so the log is where a failure can
    // be told apart.
    LinkLog::error(TAG, std::string("translate failed: ") + e.what());
    return "";
  }
}

}  // namespace tavro
