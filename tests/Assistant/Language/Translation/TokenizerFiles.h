/*
 * Builds tokenizer files in memory, with big-endian numbers and each text behind its two-byte
 * length. Both formats put a header with the counts first, then the pieces, then the vocabulary;
 * NTOK also has special ids in its header and language records at the end.
 */
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Base/Bytes.h"

namespace tavro::test {

// Writers of the translators' tokenizer files, field for field as the readers expect them. A
// count left unset is the number of records given; set it to write a file that lies.
struct TokenizerPiece {
  float score = 0;
  std::int32_t id = 0;
  std::string text;
};

inline void appendUtf8Field(Bytes& out, const std::string& text) {
  // The length counts UTF-8 bytes, not characters: MARK alone is 3. It is a signed 16-bit field,
  // so a text must stay within 32767 bytes.
  appendBE(out, static_cast<std::int16_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

inline void appendPieces(Bytes& out, const std::vector<TokenizerPiece>& pieces) {
  for (const auto& p : pieces) {
    // The bits are written as they are, so scores of -infinity and NaN reach the reader unchanged.
    appendBE(out, std::bit_cast<std::uint32_t>(p.score));
    appendBE(out, p.id);
    appendUtf8Field(out, p.text);
  }
}

struct MtokFile {
  std::string magic = "MTOK";
  std::int32_t skipped = 7;
  std::vector<TokenizerPiece> pieces;
  std::vector<std::string> vocab;
  std::optional<std::int32_t> nPieces, nVocab;

  Bytes bytes() const {
    Bytes out(magic.begin(), magic.end());
    appendBE(out, skipped);
    // A set count changes only this field; the records are still all written below.
    appendBE(out, nPieces.value_or(static_cast<std::int32_t>(pieces.size())));
    appendBE(out, nVocab.value_or(static_cast<std::int32_t>(vocab.size())));
    appendPieces(out, pieces);
    for (const auto& v : vocab) appendUtf8Field(out, v);
    return out;
  }
};

struct NtokFile {
  std::string magic = "NTOK";
  std::int32_t skipped = 7;
  std::vector<TokenizerPiece> pieces;
  std::vector<std::string> vocab;
  std::vector<std::pair<std::string, std::int32_t>> langs;
  std::int32_t eos = 2, unk = 3, pad = 1;
  std::optional<std::int32_t> nPieces, nVocab, nLangs;

  Bytes bytes() const {
    Bytes out(magic.begin(), magic.end());
    appendBE(out, skipped);
    appendBE(out, nPieces.value_or(static_cast<std::int32_t>(pieces.size())));
    appendBE(out, nVocab.value_or(static_cast<std::int32_t>(vocab.size())));
    appendBE(out, nLangs.value_or(static_cast<std::int32_t>(langs.size())));
    appendBE(out, eos);
    appendBE(out, unk);
    appendBE(out, pad);
    // The pieces start at byte 32: 4 of magic, 4 skipped, 12 for three counts and 12 for three
    // ids. A test of a negative piece count expects its failure there.
    appendPieces(out, pieces);
    for (const auto& v : vocab) appendUtf8Field(out, v);
    // The id follows the text here, while in a piece it comes before. Repeated codes are kept in
    // the order given, so a test can check which record wins.
    for (const auto& [code, id] : langs) {
      appendUtf8Field(out, code);
      appendBE(out, id);
    }
    return out;
  }
};

// The word marker U+2581 in UTF-8.
inline const std::string MARK = "\xE2\x96\x81";

}  // namespace tavro::test
