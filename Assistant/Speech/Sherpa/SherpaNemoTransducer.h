#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Assistant/Inference/OnnxMetadata.h"
#include "Assistant/Speech/Sherpa/SherpaFbank.h"
#include "Assistant/Speech/Sherpa/SherpaFeatures.h"

namespace tavro {

class OnnxSession;
class SherpaSymbolTable;

// Recognises one utterance with a NeMo-style transducer in three models (encoder, prediction
// network, joiner), greedily as RNN-T or token-and-duration (TDT) as the encoder's metadata
// says; GigaAM models differ only in their filter bank. No lock of its own: its owner serialises
// calls.
class SherpaNemoTransducer final {
 public:
  static constexpr const char* DOMAIN = "SherpaNemoTransducer";
  // What the model's metadata may say, checked when it opens.
  static constexpr std::int64_t MAX_FEAT_DIM = 512;
  static constexpr std::int64_t MAX_PRED_LAYERS = 16;
  static constexpr std::int64_t MAX_PRED_HIDDEN = 8192;

  // The encoder's settings, from its metadata properties.
  struct Meta {
    // With the blank, the last id.
    std::int64_t vocabSize = 0;
    std::int64_t subsamplingFactor = 8;
    // Empty for "NA" or none.
    std::string normalizeType;
    std::int64_t predRnnLayers = -1;
    std::int64_t predHidden = -1;
    bool isGigaAm = false;
    std::int64_t featDim = -1;
    bool isTdt = false;

    Meta() = default;
    // Fails with the reader's missing-key error.
    explicit Meta(const OnnxMetadata::Dict& props);
    // Fails with code 6, "metadata '<key>' out of range: <value>", for values that no state or
    // filter bank can be sized by (feat_dim above 512, decoder layers beyond 1..16, a hidden
    // width beyond 1..8192, token ids beyond 32 bits).
    void validate() const;
  };

  // Opens the three models with `threads` intra-op threads each; fails with the first error met.
  SherpaNemoTransducer(const std::filesystem::path& encoder, const std::filesystem::path& decoder,
                       const std::filesystem::path& joiner, const std::filesystem::path& tokens, std::int64_t threads);
  ~SherpaNemoTransducer();

  const Meta& meta() const { return meta_; }

  // Audio too short for one frame gives empty text without running a model. After `close`:
  // code 3; a decoder output missing: code 4; the joiner's: code 5; an encoder output missing or
  // malformed, a joiner row shorter than the vocabulary: code 7.
  std::string recognize(std::span<const float> samples);
  void close();

  // The token table must end with the blank <blk>, hold exactly vocabSize symbols, and not be
  // byte-level BPE (code 1 otherwise).
  static void checkTokens(const SherpaSymbolTable& sym, const Meta& meta);
  static SherpaFbank::Options fbankOptions(const Meta& meta);
  static SherpaFeatures::Matrix features(std::span<const float> samples, const Meta& meta, const SherpaFbank& fbank);

 private:
  Meta meta_;
  std::shared_ptr<const SherpaSymbolTable> sym_;
  std::shared_ptr<OnnxSession> encoder_, decoder_, joiner_;
  std::vector<std::string> encIn_, encOut_, decIn_, decOut_, joinIn_, joinOut_;
  SherpaFbank fbank_;
};

}  // namespace tavro
