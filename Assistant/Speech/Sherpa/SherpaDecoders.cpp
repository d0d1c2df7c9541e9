/*
 * Turns model scores into token ids and token ids into text. Each decoder picks ids with argmax
 * and collects them in a Result beside the frame they came from. The CTC decoder reads a finished
 * matrix, while the two transducer decoders ask the joiner for one row at a time and report
 * non-blank tokens through emit, so the next row can depend on them. The text functions then join
 * the tokens' bytes and tidy the string.
 */
#include "Assistant/Speech/Sherpa/SherpaDecoders.h"

#include <algorithm>

#include "Assistant/Speech/Sherpa/SherpaSymbolTable.h"
#include "Assistant/Speech/Sherpa/SherpaText.h"

namespace tavro::SherpaDecoders {

std::int64_t argmax(std::span<const float> values, std::int64_t offset, std::int64_t count) {
  const auto size = static_cast<std::int64_t>(values.size());
  // An offset outside the span gives 0, which callers cannot tell from a real best id of 0.
  if (offset < 0 || offset >= size) return 0;
  const std::int64_t n = std::min(count, size - offset);
  const float* row = values.data() + offset;
  std::int64_t best = 0;
  for (std::int64_t i = 1; i < n; ++i) {
    if (row[best] < row[i]) best = i;
  }
  return best;
}

Result ctcGreedy(std::span<const float> logits, std::int64_t length, std::int64_t vocab, std::int64_t blank) {
  Result out;
  const std::int64_t rows = static_cast<std::int64_t>(logits.size()) / std::max<std::int64_t>(vocab, 1);
  const std::int64_t frames = std::min(length, rows);
  std::int64_t previous = -1;
  for (std::int64_t t = 0; t < frames; ++t) {
    const std::int64_t id = argmax(logits, t * vocab, vocab);
    if (id != blank && id != previous) {
      out.tokens.push_back(id);
      out.timestamps.push_back(t);
    }
    // Blanks are remembered too, so a blank between two equal ids keeps both: with blank 0, ids 5
    // 5 0 5 give token 5 at frames 0 and 3.
    previous = id;
  }
  return out;
}

Result rnntGreedy(std::int64_t numFrames, std::int64_t vocab, const Joiner& joiner, const Emit& emit) {
  Result out;
  if (vocab <= 0) return out;
  const std::int64_t blank = vocab - 1;
  for (std::int64_t t = 0; t < numFrames; ++t) {
    for (int k = 0; k < RNNT_MAX_PER_FRAME; ++k) {
      // Asked again after each token on the same frame, because emit may have changed what the
      // joiner answers.
      const std::vector<float> row = joiner(t);
      const std::int64_t y = argmax(row, 0, vocab);
      if (y == blank) break;
      out.tokens.push_back(y);
      out.timestamps.push_back(t);
      emit(y);
    }
  }
  return out;
}

Result tdtGreedy(std::int64_t numFrames, std::int64_t vocab, const Joiner& joiner, const Emit& emit) {
  Result out;
  if (vocab <= 0) return out;
  const std::int64_t blank = vocab - 1;
  int onFrame = 0;
  for (std::int64_t t = 0; t < numFrames;) {
    const std::vector<float> row = joiner(t);
    const std::int64_t durations = static_cast<std::int64_t>(row.size()) - vocab;
    const std::int64_t y = argmax(row, 0, vocab);
    // The duration table is 0, 1, 2, ... by position: the index is the number of frames to skip.
    std::int64_t skip = durations >= 1 ? argmax(row, vocab, durations) : 0;
    if (y != blank) {
      out.tokens.push_back(y);
      out.timestamps.push_back(t);
      out.durations.push_back(skip);
      emit(y);
      ++onFrame;
    }
    if (skip > 0) onFrame = 0;
    // Tokens with skip 0 stay on the same frame; the fifth in a row forces a step of one. The
    // recorded duration remains 0.
    if (onFrame >= TDT_MAX_PER_FRAME) {
      onFrame = 0;
      skip = 1;
    }
    // A blank emits nothing, so staying on the frame would repeat the same joiner call without
    // progress.
    if (y == blank && skip == 0) {
      onFrame = 0;
      skip = 1;
    }
    t += skip;
  }
  return out;
}

SenseVoiceText senseVoiceText(const Result& result, const SherpaSymbolTable& sym) {
  SenseVoiceText out;
  std::string bytes;
  // Bytes are gathered across tokens before the UTF-8 cleanup, so a character split between tokens
  // survives.
  for (std::size_t i = 4; i < result.tokens.size(); ++i) sym.appendBytes(result.tokens[i], bytes);
  out.text = SherpaText::removeInvalidUtf8(bytes);
  if (result.tokens.size() >= 3) out.lang = sym.symbol(result.tokens.front());
  return out;
}

std::string transducerText(const Result& result, const SherpaSymbolTable& sym) {
  std::string bytes;
  for (std::int64_t token : result.tokens) sym.appendBytes(token, bytes);
  std::string text = SherpaText::removeSpaceBetweenCjk(SherpaText::removeInvalidUtf8(bytes));
  if (text.starts_with(' ')) text.erase(0, 1);
  return text;
}

}  // namespace tavro::SherpaDecoders
