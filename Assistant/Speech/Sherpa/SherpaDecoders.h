#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavro {

class SherpaSymbolTable;

// Greedy decoders of the sherpa-format models (CTC over a logits matrix; RNN-T and
// token-and-duration transducers driven through the caller's joiner and prediction network) and
// the text of their results. Stateless.
namespace SherpaDecoders {

struct Result {
  std::vector<std::int64_t> tokens;
  // The output frame each token was emitted at.
  std::vector<std::int64_t> timestamps;
  // Token-and-duration decoding only: the duration index chosen with each token.
  std::vector<std::int64_t> durations;
};

// Runs the joint network on encoder frame t and the current prediction output: `vocab` token
// logits, then the duration logits of a token-and-duration model.
using Joiner = std::function<std::vector<float>(std::int64_t t)>;
// Advances the prediction network with an emitted token.
using Emit = std::function<void(std::int64_t token)>;

// Most tokens per encoder frame.
constexpr int RNNT_MAX_PER_FRAME = 10;
constexpr int TDT_MAX_PER_FRAME = 5;

// The position (from `offset`) of the largest of `count` values; ties and NaNs keep the earlier
// position. Reads only inside `values`: a count that runs past the end is cut there.
std::int64_t argmax(std::span<const float> values, std::int64_t offset, std::int64_t count);

// Collapses repeats of each frame's best id and drops blanks, over min(length, whole rows) frames.
Result ctcGreedy(std::span<const float> logits, std::int64_t length, std::int64_t vocab, std::int64_t blank);
// The blank is vocab - 1. Errors of the callbacks end the decode and are passed on.
Result rnntGreedy(std::int64_t numFrames, std::int64_t vocab, const Joiner& joiner, const Emit& emit);
Result tdtGreedy(std::int64_t numFrames, std::int64_t vocab, const Joiner& joiner, const Emit& emit);

struct SenseVoiceText {
  std::string text;
  // The symbol of the first token (the language tag), with its brackets.
  std::optional<std::string> lang;
};

// The text of the tokens from the fifth on (the first four are the model's tags).
SenseVoiceText senseVoiceText(const Result& result, const SherpaSymbolTable& sym);
// The tokens' text without spaces between CJK characters and before punctuation, and without one
// leading space.
std::string transducerText(const Result& result, const SherpaSymbolTable& sym);

}  // namespace SherpaDecoders

}  // namespace tavro
