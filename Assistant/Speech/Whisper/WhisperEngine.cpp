/*
 * Turns speech samples into text with an encoder that runs once per utterance and a decoder that
 * runs once per token. Opening checks the sizes in pack.json, loads both sessions and the
 * vocabulary, and builds the engine. A transcription then goes from mel features through the
 * encoder to a greedy token loop, whose ids are finally mapped back to bytes and text.
 * Transcribing and closing take the same lock, so the sessions cannot vanish in the middle of a
 * run.
 */
#include "Assistant/Speech/Whisper/WhisperEngine.h"

#include <cerrno>
#include <system_error>

#include "Assistant/Inference/AsrDecode.h"
#include "Assistant/Inference/Utf8Text.h"
#include "Assistant/Speech/AsrClock.h"
#include "Assistant/Speech/AsrCommon.h"
#include "Assistant/Speech/Moonshine/MoonshineTokenizer.h"
#include "Assistant/Speech/TokenizerJson.h"
#include "Platform/Log/LinkLog.h"
#include "Platform/Storage/Files.h"

namespace tavro {

namespace fs = std::filesystem;

namespace {

constexpr const char* TAG = "WhisperEngine";

std::optional<std::int64_t> key(const nlohmann::json& pack, const char* name) {
  // The contains test is needed because the const operator[] of nlohmann::json must not be used
  // with a missing key.
  return AsrCommon::intValue(pack.contains(name) ? &pack[name] : nullptr);
}

// A size from pack.json must lie in [1, most] before it shapes a tensor.
void checkRange(const std::optional<std::int64_t>& value, const char* name, std::int64_t most) {
  // An absent value passes, leaving the caller's default or the derived head count to apply.
  if (value && (*value < 1 || *value > most)) {
    throw AsrCommon::err("pack.json: " + std::string(name) + " " + std::to_string(*value) + " is out of range");
  }
}

}  // namespace

// Inverts the byte-level BPE alphabet: the index is a character, the value its byte, or -1 for
// none. The 188 bytes with a visible character stand for themselves; the other 68 were moved to
// 256 and up in byte order. Space, byte 32, is the 33rd of those, so it is found at 256 + 32 = 288
// (U+0120).
const std::array<std::int16_t, 65536>& WhisperEngine::BYTE_OF() {
  static const std::array<std::int16_t, 65536> table = [] {
    std::array<std::int16_t, 65536> t;
    t.fill(-1);
    int moved = 0;
    for (int b = 0; b < 256; ++b) {
      bool keeps = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      int character = keeps ? b : 256 + moved++;
      t[static_cast<std::size_t>(character)] = static_cast<std::int16_t>(b);
    }
    return t;
  }();
  return table;
}

bool WhisperEngine::isPack(const std::optional<fs::path>& dir) {
  if (!dir) return false;
  for (const char* name : {"pack.json", "encoder_model.onnx", "decoder_model_merged.onnx", "tokenizer.json"}) {
    if (!AsrCommon::isFile(*dir / name)) return false;
  }
  return true;
}

TokenTable WhisperEngine::loadVocab(const fs::path& file) {
  // Cleared first so that an old error code is not reported as the reason; EIO stands in when the
  // read fails without setting one.
  errno = 0;
  std::optional<Bytes> data = readWholeFile(file);
  if (!data) throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot read " + file.string());
  // Added tokens' texts are left out, so decode finds no entry for an id that only they name and
  // skips it.
  return TokenizerJson::idTable(*data, false);
}

// Gathers the bytes of all tokens before repairing the UTF-8, because one character may be split
// between two tokens. Repairing token by token would spoil both halves.
std::string WhisperEngine::decode(const TokenTable& vocab, std::span<const std::int32_t> ids, std::int64_t count,
                                  std::int64_t eot) {
  const auto& byteOf = BYTE_OF();
  std::string bytes;
  // A negative count becomes 0 and one beyond the span is cut to its length.
  const auto n = static_cast<std::size_t>(std::clamp<std::int64_t>(count, 0, static_cast<std::int64_t>(ids.size())));
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t id = ids[i];
    // Ids from the end marker upwards are control tokens and add no text.
    if (id >= eot) continue;
    const std::string* entry = vocab.find(id);
    if (!entry) continue;
    for (std::size_t k = 0; k < entry->size();) {
      char32_t c = Utf8Text::next(*entry, k);
      // Characters outside the 16-bit range are surrogate pairs, which stand for no byte.
      std::int16_t b = c < 0x10000 ? byteOf[c] : -1;
      if (b >= 0) bytes.push_back(static_cast<char>(b));
    }
  }
  return Utf8Text::repair(bytes);
}

// Checks nothing itself; the sizes must already have passed the range checks in open.
WhisperEngine::WhisperEngine(OnnxSessionPtr enc, OnnxSessionPtr dec, std::string encOut, std::int64_t layers,
                             std::optional<std::int64_t> heads, std::optional<std::int64_t> headDim, std::int64_t mels,
                             TokenTable vocab, Tokens tokens)
    : enc_(std::move(enc)),
      dec_(std::move(dec)),
      encOut_(std::move(encOut)),
      decoder_(layers),
      heads_(heads),
      headDim_(headDim),
      mel_(mels),
      vocab_(std::move(vocab)),
      ids_(tokens) {}

std::shared_ptr<WhisperEngine> WhisperEngine::open(const fs::path& dir, std::int64_t threads) {
  auto pack = AsrCommon::readJson(dir / "pack.json");
  if (!pack) throw AsrCommon::err("unreadable pack.json in " + dir.string());
  auto heads = key(*pack, "heads");
  auto headDim = key(*pack, "head_dim");
  std::int64_t mels = key(*pack, "mels").value_or(128);
  // A head dimension of 0 could never give a head count, and none of these may size a tensor
  // unchecked: refuse the pack before loading anything.
  checkRange(heads, "heads", MAX_HEADS);
  // Also protects decodeLoop, which divides by this value when the pack gives no head count.
  checkRange(headDim, "head_dim", MAX_HEAD_DIM);
  checkRange(mels, "mels", MAX_MELS);
  const std::int64_t t0 = asrNowMs();
  OnnxSessionPtr enc = Ort::session((dir / "encoder_model.onnx").string(), "whisper encoder", threads);
  OnnxSessionPtr dec = Ort::session((dir / "decoder_model_merged.onnx").string(), "whisper decoder", threads);
  std::int64_t layers = MergedDecoder::countLayers(dec->inputNames());
  auto vocab = loadVocab(dir / "tokenizer.json");
  // The first declared output is taken as the hidden states; the fixed name serves only an encoder
  // that declares none.
  std::string encOut = enc->outputNames().empty() ? "last_hidden_state" : enc->outputNames().front();
  LinkLog::note(TAG, "open: " + std::to_string(layers) + " decoder layers, vocab " + std::to_string(vocab.size()) +
                         ", " + std::to_string(asrNowMs() - t0) + " ms");
  // Each id missing from the pack falls back on its own. With these defaults the end marker lies
  // just below the other four, so one comparison with it catches them all.
  Tokens tokens{key(*pack, "sot").value_or(50258), key(*pack, "lang").value_or(50279),
                key(*pack, "task").value_or(50360), key(*pack, "notimestamps").value_or(50364),
                key(*pack, "eot").value_or(50257)};
  return std::shared_ptr<WhisperEngine>(new WhisperEngine(std::move(enc), std::move(dec), std::move(encOut), layers,
                                                          heads, headDim, mels, std::move(vocab), tokens));
}

std::optional<std::string> WhisperEngine::transcribe(std::span<const float> samples, std::int64_t count) {
  // Held through both model runs, so a close from another thread waits for the transcription to
  // finish.
  std::lock_guard guard(lock_);
  // Comes before the closed test, so no audio gives an empty text even on a closed engine.
  if (count <= 0) return std::string();
  if (!enc_ || !dec_) throw AsrCommon::err("whisper engine is closed");
  const std::int64_t t0 = asrNowMs();
  std::vector<float> block = mel_.compute(samples, count);
  OnnxTensor features = Ort::floats(block, {1, mel_.mels(), WhisperMel::FRAMES});
  block = {};
  OnnxValues encoded = Ort::run(*enc_, {{"input_features", features}});
  OnnxTensor hidden = MergedDecoder::hiddenStates(encoded, encOut_, *enc_);
  if (!hidden) throw AsrCommon::err("encoder produced no output");
  // The clock started before the mel features were computed, so their cost is part of the encoder
  // phase.
  lastEncodeMs_ = asrNowMs() - t0;
  std::vector<std::int32_t> tokens = decodeLoop(hidden);
  return AsrDecode::javaTrim(decode(vocab_, tokens, static_cast<std::int64_t>(tokens.size()), ids_.eot));
}

// Picks the likeliest token at each step until the end marker, a detected repetition or
// MAX_TOKENS. Step 0 sends the four prompt tokens with empty caches; later steps send just the
// newest token along with earlier results.
std::vector<std::int32_t> WhisperEngine::decodeLoop(const OnnxTensor& hidden) {
  std::vector<std::int64_t> shape = Ort::shape(hidden);
  const std::int64_t width = shape.empty() ? 0 : shape.back();
  const std::int64_t headDim = headDim_.value_or(64);
  // Without a head count in the pack it follows from the encoder's width: 1280 / 64 gives 20. The
  // lower bound of 1 covers a missing or narrow shape.
  const std::int64_t heads = heads_.value_or(std::max<std::int64_t>(1, width / headDim));
  const std::int64_t t1 = asrNowMs();
  std::vector<std::int32_t> tokens;
  tokens.reserve(MAX_TOKENS);
  // A past of length zero, for the step that has no earlier results to offer.
  OnnxTensor empty = Ort::floats({}, {1, heads, 0, headDim});
  const std::array<std::int64_t, 4> prompt{ids_.sot, ids_.lang, ids_.task, ids_.noTs};
  OnnxValues first, previous;
  for (int step = 0; step < MAX_TOKENS; ++step) {
    std::array<std::int64_t, 1> last{tokens.empty() ? 0 : tokens.back()};
    OnnxTensor ids = step == 0 ? Ort::int64s(prompt, {1, 4}) : Ort::int64s(last, {1, 1});
    OnnxValues in = decoder_.inputs(ids, hidden, Ort::bools({step > 0}, {1}), step > 0 ? &previous : nullptr,
                                    step > 0 ? &first : nullptr, empty, empty);
    OnnxValues result = Ort::run(*dec_, in);
    std::int32_t next = AsrDecode::argmaxLastRow(AsrCommon::out(result, "logits"));
    // Copied before result is moved away below. This one stays for the whole loop, while previous
    // is replaced at every step.
    if (step == 0) first = result;
    previous = std::move(result);
    // Tested before storing, so neither the end marker nor another control token enters the list.
    if (next >= ids_.eot) break;
    tokens.push_back(next);
    if (AsrDecode::isLooping(tokens, tokens.size())) {
      // Only the part that trimLoop keeps is returned, and decoding stops since the model is
      // repeating itself.
      tokens.resize(AsrDecode::trimLoop(tokens, tokens.size()));
      break;
    }
  }
  lastDecodeMs_ = asrNowMs() - t1;
  return tokens;
}

// Waits for a running transcription, after which further audio is refused with an error. Calling
// it again does nothing, as both pointers are already empty.
void WhisperEngine::close() {
  std::lock_guard guard(lock_);
  enc_.reset();
  dec_.reset();
}

}  // namespace tavro
