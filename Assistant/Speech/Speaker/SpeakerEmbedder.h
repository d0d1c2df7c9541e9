#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Assistant/Inference/Ort.h"
#include "Assistant/Speech/Speaker/KaldiFbank.h"
#include "Platform/Dispatch/Clock.h"

namespace tavro {

// Turns an utterance into a unit-length voice embedding: Kaldi filter-bank features with their
// per-bin mean removed, optionally brought to a fixed number of frames, through a speaker model
// on the CPU. One embedder per process; it opens its model on demand and keeps it open.
class SpeakerEmbedder final {
 public:
  static constexpr const char* TAG = "SpeakerEmbedder";
  static constexpr const char* MODEL = "campplus_speaker_192.onnx";
  static constexpr int DIM = 192;
  static constexpr float MIN_SECONDS = 0.8f;
  // A SPEAKER_FRAMES value above this (five minutes of frames) is ignored.
  static constexpr std::int64_t MAX_FIXED_FRAMES = 30000;
  // After a model fails to open, it is tried again only after this long, doubling each time.
  static constexpr Duration RETRY_FIRST = std::chrono::seconds(30);
  static constexpr Duration RETRY_MOST = std::chrono::minutes(10);

  static SpeakerEmbedder& shared();
  // A separate embedder, for tests that need a fresh one.
  static std::unique_ptr<SpeakerEmbedder> makeForTesting();

  bool isReady();
  std::optional<std::string> failureReason();
  std::int64_t lastMs();

  // Opens the speaker model from `dir` unless one is open; true when one is open afterwards.
  bool init(const std::string& dir);
  bool initialize(const std::string& dir) { return init(dir); }

  // The embedding of the first `count` samples, or none.
  std::optional<std::vector<float>> embed(std::span<const float> samples, std::int64_t count);
  // The flattened model input (T rows of 80 values), or none.
  std::optional<std::vector<float>> features(std::span<const float> samples, std::int64_t count);

  static KaldiFbank::Matrix toFixedLength(const KaldiFbank::Matrix& rows, std::int64_t n);
  static std::optional<std::vector<float>> normalised(std::span<const float> v);
  // The dot product in single precision (the cosine of unit vectors); -1 when either is absent
  // (null) or their lengths differ.
  static float cosine(const std::vector<float>* a, const std::vector<float>* b);

  std::string backend() const { return "cpu"; }
  void close();

 private:
  SpeakerEmbedder() = default;

  std::optional<std::vector<float>> featuresLocked(std::span<const float> samples, std::int64_t count);

  std::mutex lock_;
  OnnxSessionPtr session_;
  std::optional<std::string> modelDir_;
  std::string inputName_ = "x";
  std::optional<std::string> outputName_;
  std::optional<std::string> failure_ = "not initialised";
  bool ready_ = false;
  std::int64_t lastMs_ = 0;
  KaldiFbank fbank_;
  std::int64_t fixedFrames_ = 0;
  std::optional<Instant> retryAt_;
  Duration retryDelay_ = RETRY_FIRST;
};

}  // namespace tavro
