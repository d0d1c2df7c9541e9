#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavro {

class MtBinReader;

// Piece texts (UTF-16 units) to their position among a tokenizer's piece records. Looked up by
// views into the text being segmented, so no lookup builds a string.
struct PieceHash {
  using is_transparent = void;
  std::size_t operator()(std::u16string_view s) const noexcept { return std::hash<std::u16string_view>{}(s); }
};
using PieceIndex = std::unordered_map<std::u16string, std::int32_t, PieceHash, std::equal_to<>>;

// What the MTOK and NTOK files share: piece records of a score, an id and a text, and lists of
// texts. Reading fails as MtBinReader does; a negative count fails where its records would start.
struct PieceRecords {
  std::vector<std::u16string> pieces;
  std::vector<float> scores;
  std::vector<std::int32_t> ids;

  static PieceRecords read(MtBinReader& r, std::int64_t count);
  // The index of the pieces (a later record of the same text wins), which takes the texts, and
  // the length of the longest piece, at least 1.
  std::size_t indexInto(PieceIndex& index);
};

std::vector<std::u16string> readTexts(MtBinReader& r, std::int64_t count);

}  // namespace tavro
