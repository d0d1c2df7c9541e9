#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Assistant/Language/Translation/NllbTokenizer.h"
#include "Assistant/Language/Translation/OnnxFwd.h"

namespace tavro {

// Translates a line between any two languages of one multilingual NLLB model: an encoder and a
// merged decoder (one graph for the first step and the cached steps), greedy, at most 96 tokens.
// After the first step only the newest token goes in; the self-attention cache comes from the
// previous step and the cross-attention cache from the first. Translations run one at a time;
// `close` waits for one in progress. Never throws from `translate`.
class NllbEngine final {
 public:
  static constexpr const char* TAG = "NllbMT";
  static constexpr int MAX_TOKENS = 96;
  // The attention heads the shapes of the first step's empty caches assume.
  static constexpr std::int64_t HEADS = 16;

  // Timings of the last translation, process-wide; the assistant reads them on the translating
  // thread right after `translate` returns.
  static inline std::atomic<std::int64_t> encoderMs{0};
  static inline std::atomic<std::int64_t> decoderMs{0};
  static inline std::atomic<std::int64_t> decodeSteps{0};

  // Opens encoder_model.onnx, decoder_model_merged.onnx and translator_tokenizer.bin of the
  // folder; any of them missing fails as "incomplete NLLB pack in <folder>" (code 1).
  static std::shared_ptr<NllbEngine> open(const std::filesystem::path& dir, std::int64_t threads);

  // `src` and `tgt` are FLORES-200 codes as the tokenizer knows them ("deu_Latn"). The empty text
  // for a blank line, a closed engine, an unknown target, or a failure (logged).
  std::string translate(const std::optional<std::string>& text, const std::optional<std::string>& src,
                        const std::optional<std::string>& tgt);
  void close();
  std::shared_ptr<const NllbTokenizer> tokenizer() const { return tok_; }
  std::int64_t layers() const { return layers_; }

  // The index of the largest value in the last row of logits [..., T, V], read in place: ties
  // to the lowest index, NaN never. Fails as "bad logits [<shape>]" when the shape is empty
  // or the data too short for it.
  static std::int32_t argmaxLastRow(const OnnxTensor& logits);
  // The process-wide boolean tensors (false, true) of shape [1] that merged decoders take as
  // their use_cache_branch input; the same two on every call.
  static std::pair<OnnxTensor, OnnxTensor> boolFlags();

 private:
  NllbEngine(OnnxSessionPtr enc, OnnxSessionPtr dec, std::shared_ptr<const NllbTokenizer> tok, std::int64_t layers);

  OnnxSessionPtr enc_;
  OnnxSessionPtr dec_;
  const std::shared_ptr<const NllbTokenizer> tok_;
  const std::int64_t layers_;
  // The names of every layer's cache inputs and outputs, made once.
  std::vector<std::string> pastNames_, presentNames_;
  std::mutex lock_;
};

}  // namespace tavro
