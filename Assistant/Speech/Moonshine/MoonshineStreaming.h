#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "Assistant/Inference/Ort.h"
#include "Assistant/Speech/Moonshine/MoonshineTokenizer.h"

namespace tavro {

// Recognises speech while it is being spoken: audio is pushed in chunks through a streaming
// front end, feature frames that left the lookahead window become a growing memory (encoder,
// adapter), and a decoder with a self-attention cache re-reads the settled prefix and decodes the
// rest. Each update returns the whole transcript since the last reset; its last tokens stay open
// to revision. Greedy decoding is guarded by n-gram blocking and a cut of repeating tails.
class MoonshineStreaming final {
 public:
  static constexpr std::int64_t UNSETTLED_TAIL = 6;
  static constexpr std::int64_t MAX_TOKENS = 220;
  static constexpr std::int64_t MEMORY_CAP_FRAMES = 400;
  static constexpr std::int64_t FRAMES_PER_SECOND = 50;
  static constexpr int LOOP_MAX_CYCLE = 12;
  static constexpr std::int64_t LOOP_MIN_TOKENS = 12;
  static constexpr std::int64_t NO_REPEAT_NGRAM = 4;
  static constexpr const char* TAG = "MoonStream";

  // Process-wide switches; set them before any engine decodes.
  static inline std::atomic<bool> noRepeat{true};
  static inline std::atomic<bool> loopGuardOld{false};

  using TokenSet = std::set<std::int32_t>;

  static std::shared_ptr<MoonshineStreaming> open(const std::filesystem::path& folder, std::int64_t threads);

  // Feeds samples[offset ..< offset + count] through the front end.
  void push(std::span<const float> samples, std::int64_t offset, std::int64_t count);
  // Encodes the frames that are ready and decodes; `final` also takes the held-back lookahead
  // and settles the whole result.
  std::string update(bool final);
  std::string text();
  std::int64_t lastStreamMs() const { return lastStreamMs_.load(std::memory_order_relaxed); }
  std::int64_t lastDecodeMs() const { return lastDecodeMs_.load(std::memory_order_relaxed); }
  std::int64_t memoryFrames();
  float settledSeconds();
  // Whether the memory holds `frames` frames or more (400 when 0 or less): time for a reset.
  bool shouldRoll(std::int64_t frames = MEMORY_CAP_FRAMES);
  void reset();
  void close();

  // The tokens that would repeat an earlier 4-gram ending in the last three tokens.
  static std::optional<TokenSet> blockedNgram(std::span<const std::int32_t> tokens);
  // The best index of values[offset ..< offset + count] outside `blocked`, or the best overall
  // when all are blocked.
  static std::int64_t argmaxBlocked(std::span<const float> values, std::int64_t offset, std::int64_t count,
                                    const std::optional<TokenSet>& blocked);
  static bool loopingTail(std::span<const std::int32_t> tokens);
  static void trimLoop(std::vector<std::int32_t>& tokens);
  static int loopRepeats(int cycle);

  struct Config {
    std::int64_t encDim = 320, depth = 6, heads = 8, headDim = 40, dModelFrontend = 320, c1 = 640, lookahead = 16,
                 bosId = 1, eosId = 2;
  };

 private:
  MoonshineStreaming(std::vector<OnnxSessionPtr> sessions, std::shared_ptr<const MoonshineTokenizer> tok,
                     Config config);

  void resetLocked();
  std::string decode(bool final);
  std::int32_t argmaxLast(const OnnxValues& outputs, std::int64_t rows, std::span<const std::int32_t> tokens) const;
  OnnxTensor firstOutput(const OnnxValues& outputs, const OnnxSession& session) const;
  template <typename T>
  void takeState(const OnnxValues& outputs, const char* name, std::vector<T>& into);

  std::recursive_mutex lock_;
  OnnxSessionPtr frontend_, encoder_, adapter_, crossKv_, decoder_;
  std::shared_ptr<const MoonshineTokenizer> tok_;
  Config c_;
  std::int64_t leftContext_;
  std::vector<float> sampleBuffer_;
  std::vector<std::int64_t> sampleLen_;
  std::vector<float> conv1_, conv2_;
  std::vector<std::int64_t> frameCount_;
  std::vector<float> feats_;
  std::int64_t featCount_ = 0;
  std::vector<float> memory_;
  std::int64_t memCount_ = 0;
  std::int64_t memDim_ = 0;
  std::int64_t emitted_ = 0;
  std::int64_t posOffset_ = 0;
  std::optional<OnnxValues> cross_;
  std::vector<std::int32_t> settled_;
  std::string text_;
  std::atomic<std::int64_t> lastStreamMs_{0};
  std::atomic<std::int64_t> lastDecodeMs_{0};
};

}  // namespace tavro
