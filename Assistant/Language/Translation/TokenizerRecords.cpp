/*
 * Reads the piece records and text lists of the tokenizer files and turns the pieces into a lookup
 * table. A record's position ties its score, id and text together, and the index maps each text to
 * that position.
 */
#include "Assistant/Language/Translation/TokenizerRecords.h"

#include <algorithm>

#include "Assistant/Language/Translation/MtBinReader.h"
#include "Assistant/Language/Translation/MtText.h"

namespace tavro {

namespace {

// The smallest piece record: score, id and an empty text; the smallest text: its length.
constexpr std::int64_t PIECE_RECORD_BYTES = 4 + 4 + 2;
constexpr std::int64_t TEXT_BYTES = 2;

}  // namespace

// Adds one entry to each of the three vectors per record, in the file's order of score, id, text,
// so they stay parallel.
PieceRecords PieceRecords::read(MtBinReader& r, std::int64_t count) {
  PieceRecords p;
  const std::size_t room = r.recordsToReserve(count, PIECE_RECORD_BYTES);
  p.pieces.reserve(room);
  p.scores.reserve(room);
  p.ids.reserve(room);
  for (std::int64_t i = 0; i < count; ++i) {
    p.scores.push_back(r.floatValue());
    p.ids.push_back(static_cast<std::int32_t>(r.intValue()));
    p.pieces.push_back(MtText::units(r.utf8()));
  }
  return p;
}

std::size_t PieceRecords::indexInto(PieceIndex& index) {
  std::size_t longest = 1;
  index.reserve(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // Measured in UTF-16 units, and before the move below empties the text.
    longest = std::max(longest, pieces[i].size());
    // Records 0 and 2 with the same text leave position 2 in the index.
    index.insert_or_assign(std::move(pieces[i]), static_cast<std::int32_t>(i));
  }
  pieces.clear();
  return longest;
}

std::vector<std::u16string> readTexts(MtBinReader& r, std::int64_t count) {
  std::vector<std::u16string> texts;
  texts.reserve(r.recordsToReserve(count, TEXT_BYTES));
  for (std::int64_t i = 0; i < count; ++i) texts.push_back(MtText::units(r.utf8()));
  return texts;
}

}  // namespace tavro
