#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Assistant/Inference/MergedDecoder.h"
#include "Assistant/Inference/Ort.h"
#include "Assistant/Speech/TokenTable.h"
#include "Assistant/Speech/Transcriber.h"
#include "Assistant/Speech/Whisper/WhisperMel.h"

namespace tavro {

// The recogniser of last resort: a Whisper pack (pack.json, encoder, merged decoder,
// tokenizer.json) run greedily on the 30 s log-mel block, with a fixed four-token prompt, up to
// 220 steps, and byte-level BPE tokens mapped back to bytes.
class WhisperEngine final : public Transcriber {
 public:
  static constexpr int MAX_TOKENS = 220;
  // Bounds on pack.json before it sizes a tensor.
  static constexpr std::int64_t MAX_HEADS = 1024;
  static constexpr std::int64_t MAX_HEAD_DIM = 8192;
  static constexpr std::int64_t MAX_MELS = 1024;

  // The inverse of the GPT-2 byte-to-unicode map, indexed by UTF-16 code unit: the byte a token
  // character stands for, or -1.
  static const std::array<std::int16_t, 65536>& BYTE_OF();

  // Whether the folder holds pack.json, encoder_model.onnx, decoder_model_merged.onnx and
  // tokenizer.json as files.
  static bool isPack(const std::optional<std::filesystem::path>& dir);
  static std::shared_ptr<WhisperEngine> open(const std::filesystem::path& dir, std::int64_t threads);
  // The id-to-text table of tokenizer.json without the added tokens.
  static TokenTable loadVocab(const std::filesystem::path& file);
  // The text of the first min(count, ids.size()) ids; ids at or above `eot` and ids without a
  // text give nothing.
  static std::string decode(const TokenTable& vocab, std::span<const std::int32_t> ids, std::int64_t count,
                            std::int64_t eot);

  std::optional<std::string> transcribe(std::span<const float> samples, std::int64_t count) override;
  bool partialsAffordable() override { return false; }
  std::int64_t lastEncodeMs() override { return lastEncodeMs_.load(std::memory_order_relaxed); }
  std::int64_t lastDecodeMs() override { return lastDecodeMs_.load(std::memory_order_relaxed); }
  void close() override;

 private:
  struct Tokens {
    std::int64_t sot, lang, task, noTs, eot;
  };

  WhisperEngine(OnnxSessionPtr enc, OnnxSessionPtr dec, std::string encOut, std::int64_t layers,
                std::optional<std::int64_t> heads, std::optional<std::int64_t> headDim, std::int64_t mels,
                TokenTable vocab, Tokens tokens);

  std::vector<std::int32_t> decodeLoop(const OnnxTensor& hidden);

  OnnxSessionPtr enc_;
  OnnxSessionPtr dec_;
  std::string encOut_;
  MergedDecoder decoder_;
  std::optional<std::int64_t> heads_;
  std::optional<std::int64_t> headDim_;
  WhisperMel mel_;
  TokenTable vocab_;
  Tokens ids_;
  std::atomic<std::int64_t> lastEncodeMs_{0};
  std::atomic<std::int64_t> lastDecodeMs_{0};
  std::mutex lock_;
};

}  // namespace tavro
