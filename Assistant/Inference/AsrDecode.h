#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Assistant/Inference/Ort.h"

namespace tavro {

// What the greedy encoder-decoder recognisers share: the next token from the logits, the
// repetition-loop stop, and the trim of decoded text.
class AsrDecode final {
 public:
  // The longest repeating cycle, in tokens, that the loop test looks for.
  static constexpr int MAX_CYCLE = 24;

  // True when the first `count` tokens end in one cycle of 1 to 24 tokens repeated three times.
  static bool isLooping(std::span<const std::int32_t> ids, std::size_t count);
  // The count that keeps one copy of the repeating cycle; `count` when there is no loop.
  static std::size_t trimLoop(std::span<const std::int32_t> ids, std::size_t count);

  // The index of the largest value in the last row (ties to the lowest index; NaN never wins).
  static std::int32_t argmaxLastRow(std::span<const float> logits, std::span<const std::int64_t> shape);
  static std::int32_t argmaxLastRow(const OnnxTensor& logits);

  // The text without leading and trailing characters at or below U+0020.
  static std::string javaTrim(const std::string& text);

 private:
  // The smallest cycle length that repeats three times at the end, or 0.
  static int loopCycle(std::span<const std::int32_t> ids, std::size_t count);
};

}  // namespace tavro
