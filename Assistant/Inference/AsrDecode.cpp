/*
 * Small stateless helpers for decoding token by token: choosing the strongest entry of the last
 * logits row, and spotting and cutting a tail that repeats itself.
 */
#include "Assistant/Inference/AsrDecode.h"

#include <algorithm>
#include <limits>

namespace tavro {

// Finds the shortest block that stands three times in a row at the end, by comparing the last 2p
// ids with those p places earlier. For 5 7 8 7 8 7 8 it returns 2; without a loop, 0.
int AsrDecode::loopCycle(std::span<const std::int32_t> t, std::size_t n) {
  n = std::min(n, t.size());
  for (std::size_t p = 1; p <= static_cast<std::size_t>(MAX_CYCLE); ++p) {
    if (n < 3 * p) continue;
    bool all = true;
    for (std::size_t i = 0; i < 2 * p && all; ++i) all = t[n - 1 - i] == t[n - 1 - i - p];
    if (all) return static_cast<int>(p);
  }
  return 0;
}

bool AsrDecode::isLooping(std::span<const std::int32_t> ids, std::size_t count) {
  return loopCycle(ids, count) > 0;
}

// Leaves one copy of the repeated block: in that example 4 of 7 ids go and 5 7 8 remain.
std::size_t AsrDecode::trimLoop(std::span<const std::int32_t> ids, std::size_t count) {
  int p = loopCycle(ids, count);
  if (p == 0) return count;
  std::size_t cut = 2 * static_cast<std::size_t>(p);
  return count > cut ? count - cut : 0;
}

// For shape 1, 3, 4 the last row is entries 8 to 11, and the answer counts from its start. Ties go
// to the lower index, NaN never wins, and an unusable shape gives 0.
std::int32_t AsrDecode::argmaxLastRow(std::span<const float> x, std::span<const std::int64_t> s) {
  if (s.empty() || s.back() <= 0) return 0;
  const std::int64_t v = s.back();
  const std::int64_t rows = s.size() < 2 ? 1 : s[s.size() - 2];
  const std::int64_t lastRow = std::max<std::int64_t>(0, rows - 1);
  // A shape the data cannot hold starts beyond it; it must not overflow on the way.
  if (lastRow > 0 && v > static_cast<std::int64_t>(x.size()) / lastRow) return 0;
  const std::int64_t start = lastRow * v;
  const std::int64_t end = std::min<std::int64_t>(start + v, static_cast<std::int64_t>(x.size()));
  float best = -std::numeric_limits<float>::infinity();
  std::int64_t answer = 0;
  for (std::int64_t i = start; i < end; ++i) {
    if (x[static_cast<std::size_t>(i)] > best) {
      best = x[static_cast<std::size_t>(i)];
      answer = i - start;
    }
  }
  return static_cast<std::int32_t>(answer);
}

std::int32_t AsrDecode::argmaxLastRow(const OnnxTensor& logits) {
  std::vector<float> data = Ort::toFloats(logits);
  std::vector<std::int64_t> shape = Ort::shape(logits);
  return argmaxLastRow(data, shape);
}

std::string AsrDecode::javaTrim(const std::string& text) {
  // In UTF-8 the units at or below U+0020 are exactly the bytes at or below 0x20: every byte of
  // a longer sequence is 0x80 or more.
  auto low = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  std::size_t start = 0;
  while (start < text.size() && low(text[start])) ++start;
  std::size_t end = text.size();
  while (end > start && low(text[end - 1])) --end;
  if (start == 0 && end == text.size()) return text;
  return text.substr(start, end - start);
}

}  // namespace tavro
