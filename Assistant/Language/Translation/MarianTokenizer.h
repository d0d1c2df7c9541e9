#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Assistant/Language/Translation/TokenizerRecords.h"

namespace tavro {

// The token ids of a Marian pair model and back, from the pair's MTOK file: text is normalised
// (NFKC, runs of white space to one word marker before each word), segmented by a unigram model
// (the Viterbi path of the best summed piece scores) and decoded by joining the pieces of the ids.
// Immutable once loaded; safe from any thread.
class MarianTokenizer final {
 public:
  static constexpr const char* DOMAIN = "MarianTokenizer";
  static constexpr char16_t SPACE = u'\u2581';
  static constexpr std::int32_t UNK_ID = 1;
  static constexpr std::int32_t EOS_ID = 0;

  // Reads the file. Fails with its read failure, with "not a translator tokenizer: <path>"
  // (domain "MarianTokenizer", code 1), or with MtBinReader's truncated(<at>).
  static std::shared_ptr<const MarianTokenizer> load(const std::filesystem::path& file);

  // The ids of the text's pieces and the end-of-sequence id 0.
  std::vector<std::int32_t> encode(std::string_view text) const;
  // The text of ids[from ..< to]; positions past the end, ids out of the vocabulary and the
  // special texts are skipped.
  std::string decode(std::span<const std::int32_t> ids, std::int64_t from, std::int64_t to) const;
  std::int64_t vocabSize() const { return static_cast<std::int64_t>(idToPiece_.size()); }

  // The steps of `encode`, open to the tokenizer's tests.
  std::u16string normalise(std::string_view text) const;
  std::vector<std::int32_t> viterbi(std::u16string_view units) const;

 private:
  MarianTokenizer(PieceRecords records, std::vector<std::u16string> idToPiece);

  std::vector<float> scores_;
  std::vector<std::int32_t> pieceToId_;
  std::vector<std::u16string> idToPiece_;
  PieceIndex pieceIndex_;
  std::size_t maxPiece_ = 1;
};

}  // namespace tavro
