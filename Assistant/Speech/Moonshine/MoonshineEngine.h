#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "Assistant/Inference/DomainError.h"
#include "Assistant/Inference/MergedDecoder.h"
#include "Assistant/Inference/Ort.h"
#include "Assistant/Speech/Moonshine/MoonshineTokenizer.h"
#include "Assistant/Speech/Transcriber.h"

namespace tavro {

// Recognises one utterance with a Moonshine model folder: the encoder turns the samples into
// hidden states, the merged decoder produces tokens greedily until the end token, a repetition
// loop or the token budget, and the folder's tokenizer turns them into text.
class MoonshineEngine final : public Transcriber {
 public:
  static constexpr const char* TAG = "Moonshine";
  static constexpr const char* DOMAIN = "UlvoAsr";
  static constexpr std::int64_t PARTIAL_MS = 80;
  static constexpr int MAX_TOKENS = 180;
  static constexpr double FRAMES_PER_SEC = 40.0;
  // Bounds on what config.json may say, before it sizes any tensor.
  static constexpr std::int64_t MAX_HEADS = 1024;
  static constexpr std::int64_t MAX_HEAD_DIM = 8192;
  // The most values one cache tensor of an utterance may hold (1 GiB of floats).
  static constexpr std::int64_t MAX_CACHE_VALUES = std::int64_t(1) << 28;

  // Receives the text decoded so far while an utterance is being decoded.
  class Partial {
   public:
    virtual ~Partial() = default;
    virtual void onPartial(const std::string& text) = 0;
  };

  // Opens the folder's encoder and decoder with `threads` intra-op threads each.
  static std::shared_ptr<MoonshineEngine> open(const std::filesystem::path& dir, std::int64_t threads);

  std::optional<std::string> transcribe(std::span<const float> samples, std::int64_t count) override;
  bool partialsAffordable() override { return true; }
  std::int64_t lastEncodeMs() override { return lastEncodeMs_.load(std::memory_order_relaxed); }
  std::int64_t lastDecodeMs() override { return lastDecodeMs_.load(std::memory_order_relaxed); }
  std::int64_t lastSteps() const { return lastSteps_.load(std::memory_order_relaxed); }
  std::int64_t lastFrames() const { return lastFrames_.load(std::memory_order_relaxed); }
  // Drops both sessions and the listeners; waits for a running transcription.
  void close() override;

  void setPartialListener(std::shared_ptr<Partial> listener);
  void setPartialListener(std::function<void(const std::string&)> fn);

  // max(24, min(180, frames / 2)).
  static int tokenBudget(std::int64_t frames);

  // Helpers the other recognisers share.
  // The JSON object in the file; absent when it is missing, unreadable, not JSON or no object.
  static std::optional<nlohmann::json> readJson(const std::filesystem::path& file);
  // A JSON number as a whole number (a fraction dropped toward 0); absent for anything else and
  // for numbers no signed 64-bit integer holds.
  static std::optional<std::int64_t> intValue(const nlohmann::json* value);
  // The recognisers' error: domain "UlvoAsr", code 1.
  static DomainError err(const std::string& message);
  // The output of a run under `name`, or err("no decoder output named <name>").
  static OnnxTensor out(const OnnxValues& outputs, const std::string& name);

 private:
  MoonshineEngine(OnnxSessionPtr enc, OnnxSessionPtr dec, std::shared_ptr<const MoonshineTokenizer> tok,
                  std::int64_t layers, std::int64_t heads, std::optional<std::int64_t> headDimOverride,
                  std::string encOut);

  std::string decodeLoop(const OnnxTensor& hidden, std::int64_t frames, std::int64_t width);
  void notifyPartial(const std::vector<std::int32_t>& tokens);

  std::shared_ptr<Partial> partial_;
  std::function<void(const std::string&)> partialFn_;
  OnnxSessionPtr enc_;
  OnnxSessionPtr dec_;
  std::shared_ptr<const MoonshineTokenizer> tok_;
  MergedDecoder decoder_;
  std::int64_t heads_;
  std::optional<std::int64_t> headDimOverride_;
  std::string encOut_;
  std::mutex lock_;
  std::atomic<std::int64_t> lastEncodeMs_{0};
  std::atomic<std::int64_t> lastDecodeMs_{0};
  std::int64_t lastPartialAt_ = 0;
  std::atomic<std::int64_t> lastSteps_{0};
  std::atomic<std::int64_t> lastFrames_{0};
};

}  // namespace tavro
