#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Assistant/Language/Translation/TokenizerRecords.h"

namespace tavro {

// The token ids of the multilingual model and back, from the pack's NTOK file. Text is cut into
// symbols (a surrogate pair is one) after a word mark, then the adjacent pair that forms the
// best-scored known piece is merged until none does. Encoding adds the source language's token
// first and the end token last; decoding drops special and language tokens. Immutable once
// loaded; safe from any thread.
class NllbTokenizer final {
 public:
  static constexpr const char* TAG = "NllbTok";
  static constexpr char16_t SPACE = u'\u2581';

  // Reads the file and logs "loaded: …". Fails with its read failure, with "not an NLLB
  // tokenizer: <path>" (domain "NllbTok", code 1), or with MtBinReader's truncated(<at>).
  static std::shared_ptr<const NllbTokenizer> load(const std::filesystem::path& file);

  std::vector<std::int32_t> encode(const std::optional<std::string>& text,
                                   const std::optional<std::string>& lang) const;
  // The text of the first min(n, ids) ids.
  std::string decode(std::span<const std::int32_t> ids, std::int64_t n) const;
  // The language's token id, or -1; exact and case-sensitive.
  std::int64_t langId(const std::optional<std::string>& code) const;
  std::set<std::string> languages() const;
  std::int64_t vocabSize() const { return static_cast<std::int64_t>(idToPiece_.size()); }
  std::int32_t eos() const { return eosId_; }
  std::int32_t unk() const { return unkId_; }
  std::int32_t pad() const { return padId_; }
  // The pieces `encode` gives ids to, as texts.
  std::vector<std::string> segment(const std::optional<std::string>& text) const;

 private:
  NllbTokenizer(PieceRecords records, std::vector<std::u16string> idToPiece, std::map<std::string, std::int64_t> langs,
                std::int32_t eosId, std::int32_t unkId, std::int32_t padId);

  // The unit stream and the end of each of its pieces.
  struct Pieces {
    std::u16string units;
    std::vector<std::size_t> ends;
  };
  Pieces segmentUnits(const std::optional<std::string>& text) const;

  std::vector<float> scores_;
  std::vector<std::int32_t> ids_;
  PieceIndex index_;
  std::vector<std::u16string> idToPiece_;
  std::map<std::string, std::int64_t> langs_;
  // The language tokens' texts, for decoding.
  PieceIndex langPieces_;
  std::int32_t eosId_, unkId_, padId_;
  std::size_t maxPiece_ = 1;
};

}  // namespace tavro
