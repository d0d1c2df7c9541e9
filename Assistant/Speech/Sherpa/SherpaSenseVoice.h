#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Assistant/Inference/OnnxMetadata.h"
#include "Assistant/Speech/Sherpa/SherpaFbank.h"
#include "Assistant/Speech/Sherpa/SherpaFeatures.h"

namespace tavro {

class OnnxSession;
class SherpaSymbolTable;

// Recognises one utterance with a SenseVoice model: low-frame-rate filter-bank features with a
// language id and a text-normalisation id in, CTC logits out; the first four decoded tokens are
// tags, the first of them the spoken language. No lock of its own: its owner serialises calls.
class SherpaSenseVoice final {
 public:
  static constexpr const char* DOMAIN = "SherpaSenseVoice";
  // Filter-bank values per frame before stacking.
  static constexpr std::int64_t featureDim = 80;
  // What the model's metadata may say, checked when it opens.
  static constexpr std::int64_t MAX_LFR = 64;
  static constexpr std::int64_t MAX_VOCAB = 1048576;

  // The model's settings, from its metadata properties.
  struct Meta {
    std::int64_t vocabSize = 25055;
    std::int64_t blankId = 0;
    std::int64_t windowSize = 7;
    std::int64_t windowShift = 6;
    std::int64_t normalizeSamples = 0;
    std::int64_t withItn = 14;
    std::int64_t withoutItn = 15;
    // The language input of "auto", "zh", "en", "ja", "ko", "yue".
    std::map<std::string, std::int64_t> lang2id;
    std::vector<float> negMean;
    std::vector<float> invStddev;

    Meta() = default;
    // Fails with the reader's missing-key error, or code 2 for a FunASR Nano model.
    explicit Meta(const OnnxMetadata::Dict& props);
    // Fails with code 4, "metadata '<key>' out of range: <value>", for values no recognition can
    // use (frame stacking beyond 1..64, a vocabulary beyond 1..1,048,576, ids beyond 32 bits).
    void validate() const;
  };

  struct Recognition {
    std::string text;
    // The first token's symbol as the table holds it (a language tag such as <|en|>).
    std::optional<std::string> lang;
  };

  // Opens the model with `threads` intra-op threads; fails with the first error met.
  SherpaSenseVoice(const std::filesystem::path& model, const std::filesystem::path& tokens, std::int64_t threads);
  ~SherpaSenseVoice();

  const Meta& meta() const { return meta_; }
  // The key of the language input ("auto" at opening; an unknown key sends id 0).
  const std::string& language() const { return language_; }
  void setLanguage(std::string language) { language_ = std::move(language); }
  bool useItn() const { return useItn_; }
  void setUseItn(bool on) { useItn_ = on; }

  // Audio too short for one frame gives empty text and no language without running the model.
  // After `close`: code 3. A missing output, or logits whose width is not the vocabulary: code 5.
  Recognition recognize(std::span<const float> samples);
  void close();

  static SherpaFbank::Options fbankOptions();
  // Scaled by 32768 unless the model normalises samples itself; stacked; normalised.
  static SherpaFeatures::Matrix features(std::span<const float> samples, const Meta& meta, const SherpaFbank& fbank);
  static Recognition decode(std::span<const float> logits, std::int64_t frames, const Meta& meta,
                            const SherpaSymbolTable& sym);

 private:
  Meta meta_;
  std::shared_ptr<const SherpaSymbolTable> sym_;
  std::shared_ptr<OnnxSession> session_;
  std::vector<std::string> inputNames_;
  std::vector<std::string> outputNames_;
  SherpaFbank fbank_;
  std::string language_ = "auto";
  bool useItn_ = true;
};

}  // namespace tavro
