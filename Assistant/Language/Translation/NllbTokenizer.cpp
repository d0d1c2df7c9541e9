/*
 * Turns text into token ids for the multilingual model and ids back into text, using tables read
 * once from a binary file. `load` reads those tables in file order and hands them to the
 * constructor, which builds the lookup from piece text to record position. `segmentUnits` does the
 * cutting and merging; `encode` and `segment` both walk its result, so they agree on where pieces
 * end. `decode` goes the other way through `idToPiece_` and does not use the piece index.
 */
#include "Assistant/Language/Translation/NllbTokenizer.h"

#include <algorithm>
#include <limits>

#include "Assistant/Inference/DomainError.h"
#include "Assistant/Language/Translation/MtBinReader.h"
#include "Assistant/Language/Translation/MtText.h"
#include "Platform/Log/LinkLog.h"

namespace tavro {

namespace {

// The smallest language record: an empty code, which is just its two-byte length, and a four-byte
// id.
constexpr std::int64_t LANG_RECORD_BYTES = 2 + 4;
// Marks a pair that forms no known piece. The search for the best pair compares with a strict `<`
// starting from this value, so such a pair cannot win.
constexpr float NO_PAIR = -std::numeric_limits<float>::infinity();

}  // namespace

std::shared_ptr<const NllbTokenizer> NllbTokenizer::load(const std::filesystem::path& file) {
  MtBinReader r(MtBinReader::readFile(file));
  if (toText(r.bytes(4)) != "NTOK") throw DomainError(TAG, 1, "not an NLLB tokenizer: " + file.string());
  // The value is not used, but the read is needed to move the reader on to the counts.
  r.intValue();
  const std::int64_t nPieces = r.intValue();
  const std::int64_t nVocab = r.intValue();
  const std::int64_t nLangs = r.intValue();
  const auto eosId = static_cast<std::int32_t>(r.intValue());
  const auto unkId = static_cast<std::int32_t>(r.intValue());
  const auto padId = static_cast<std::int32_t>(r.intValue());
  // The sections follow one another without offsets, so pieces, vocabulary and languages must be
  // read in this order from the same reader.
  PieceRecords records = PieceRecords::read(r, nPieces);
  std::vector<std::u16string> vocab = readTexts(r, nVocab);
  std::map<std::string, std::int64_t> langs;
  r.recordsToReserve(nLangs, LANG_RECORD_BYTES);  // a map reserves nothing, but a negative count fails here
  for (std::int64_t i = 0; i < nLangs; ++i) {
    std::string code = r.utf8();
    // A code that occurs twice keeps its last id, so the map can hold fewer entries than the count
    // logged below.
    langs.insert_or_assign(std::move(code), r.intValue());
  }
  LinkLog::note(TAG, "loaded: " + std::to_string(nPieces) + " pieces, vocab " + std::to_string(nVocab) + ", " +
                         std::to_string(nLangs) + " languages");
  return std::shared_ptr<const NllbTokenizer>(
      new NllbTokenizer(std::move(records), std::move(vocab), std::move(langs), eosId, unkId, padId));
}

// The initialisers take only the scores and ids out of `records`; its texts are still there for
// `indexInto` in the body. The index stores record positions, so `scores_` and `ids_` must keep
// the order in which they were read.
NllbTokenizer::NllbTokenizer(PieceRecords records, std::vector<std::u16string> idToPiece,
                             std::map<std::string, std::int64_t> langs, std::int32_t eosId, std::int32_t unkId,
                             std::int32_t padId)
    : scores_(std::move(records.scores)),
      ids_(std::move(records.ids)),
      idToPiece_(std::move(idToPiece)),
      langs_(std::move(langs)),
      eosId_(eosId),
      unkId_(unkId),
      padId_(padId) {
  maxPiece_ = records.indexInto(index_);
  // Used as a set: the 0 is never read. Being a `PieceIndex`, it can be probed with a view, as
  // `decode` does.
  for (const auto& [code, id] : langs_) langPieces_.emplace(MtText::units(code), 0);
}

NllbTokenizer::Pieces NllbTokenizer::segmentUnits(const std::optional<std::string>& text) const {
  // A missing text counts as an empty one and still yields one piece, the lone word mark.
  const std::u16string normal = MtText::nfkc(std::u16string_view(MtText::units(text.value_or(""))));
  const std::u16string_view trimmed = MtText::javaTrim(std::u16string_view(normal));
  Pieces p;
  p.units.reserve(trimmed.size() + 1);
  p.units.push_back(SPACE);
  bool previousSpace = false;
  for (char16_t u : trimmed) {
    if (MtText::isJavaSpace(u)) {
      // A run of spaces becomes one mark: "a  b" gives the units "▁a▁b".
      if (!previousSpace) p.units.push_back(SPACE);
      previousSpace = true;
    } else {
      p.units.push_back(u);
      previousSpace = false;
    }
  }
  const std::u16string_view units(p.units);
  // Symbols by their ends; symbol i spans [ends[i-1], ends[i]).
  std::vector<std::size_t>& ends = p.ends;
  ends.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    // Steps over the low half, so both halves share one end: a mark followed by one surrogate pair
    // gives the ends 1 and 3. An unpaired surrogate stays a symbol of its own.
    if (MtText::isHighSurrogate(units[i]) && i + 1 < units.size() && MtText::isLowSurrogate(units[i + 1])) ++i;
    ends.push_back(i + 1);
  }
  auto startOf = [&](std::size_t i) { return i == 0 ? std::size_t(0) : ends[i - 1]; };
  // The score of merging symbols i and i + 1, kept between rounds: a merge changes only the
  // pairs on either side of it.
  auto pairScore = [&](std::size_t i) {
    const std::size_t start = startOf(i), end = ends[i + 1];
    // No known piece is longer than `maxPiece_`, so the hash lookup can be skipped.
    if (end - start > maxPiece_) return NO_PAIR;
    auto it = index_.find(units.substr(start, end - start));
    return it == index_.end() ? NO_PAIR : scores_[static_cast<std::size_t>(it->second)];
  };
  // `pairs[i]` belongs to symbols i and i + 1, so it has one entry fewer than `ends`, and both
  // must shrink together.
  std::vector<float> pairs;
  pairs.reserve(ends.size());
  for (std::size_t i = 0; i + 1 < ends.size(); ++i) pairs.push_back(pairScore(i));
  while (ends.size() >= 2) {
    // The leftmost of the best; a pair scored -infinity or NaN is never taken.
    float best = NO_PAIR;
    std::size_t at = pairs.size();
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (best < pairs[i]) {
        best = pairs[i];
        at = i;
      }
    }
    if (at == pairs.size()) break;
    // Dropping the end between two symbols joins them: with the ends 1, 2, 3 and `at` 0, the ends
    // 2, 3 remain and symbol 0 spans [0, 2). This must come before the rescoring, which reads
    // `ends`.
    ends.erase(ends.begin() + static_cast<std::ptrdiff_t>(at));
    pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(at));
    // After the erase this slot holds the pair to the right of the merged symbol; there is none if
    // the last pair was merged.
    if (at < pairs.size()) pairs[at] = pairScore(at);
    if (at > 0) pairs[at - 1] = pairScore(at - 1);
  }
  return p;
}

std::vector<std::string> NllbTokenizer::segment(const std::optional<std::string>& text) const {
  Pieces p = segmentUnits(text);
  std::vector<std::string> out;
  out.reserve(p.ends.size());
  std::size_t start = 0;
  for (std::size_t end : p.ends) {
    out.push_back(MtText::string(std::u16string_view(p.units).substr(start, end - start)));
    start = end;
  }
  return out;
}

std::vector<std::int32_t> NllbTokenizer::encode(const std::optional<std::string>& text,
                                                const std::optional<std::string>& lang) const {
  std::vector<std::int32_t> out;
  out.reserve(48);
  // An unknown or missing language is no failure: the ids then start directly with the text.
  if (const std::int64_t id = langId(lang); id >= 0) out.push_back(static_cast<std::int32_t>(id));
  Pieces p = segmentUnits(text);
  const std::u16string_view units(p.units);
  std::size_t start = 0;
  for (std::size_t end : p.ends) {
    auto it = index_.find(units.substr(start, end - start));
    // A merged piece is in the index by construction, so only a symbol that was never merged can
    // be unknown here. The index gives a record position, which `ids_` turns into the token id.
    out.push_back(it == index_.end() ? unkId_ : ids_[static_cast<std::size_t>(it->second)]);
    start = end;
  }
  out.push_back(eosId_);
  return out;
}

std::string NllbTokenizer::decode(std::span<const std::int32_t> ids, std::int64_t n) const {
  std::u16string out;
  out.reserve(64);
  // A negative `n` reads nothing, and one beyond the span stops at its end.
  const std::size_t count =
      static_cast<std::size_t>(std::clamp<std::int64_t>(n, 0, static_cast<std::int64_t>(ids.size())));
  for (std::size_t k = 0; k < count; ++k) {
    const std::int32_t id = ids[k];
    // The range test guards the table access below; an id outside the vocabulary is skipped rather
    // than reported.
    if (id < 0 || id >= vocabSize() || id == eosId_ || id == padId_ || id == unkId_) continue;
    const std::u16string& piece = idToPiece_[static_cast<std::size_t>(id)];
    // Drops bracketed pieces such as "<s>"; a lone "<" is kept, since its last unit is not ">".
    if (!piece.empty() && piece.front() == u'<' && piece.back() == u'>') continue;
    if (langPieces_.contains(std::u16string_view(piece))) continue;
    out += piece;
  }
  // The first word's mark becomes a leading space, which the trim removes: "▁a▁b" ends as "a b".
  std::replace(out.begin(), out.end(), SPACE, u' ');
  return MtText::string(MtText::javaTrim(std::u16string_view(out)));
}

std::int64_t NllbTokenizer::langId(const std::optional<std::string>& code) const {
  if (!code) return -1;
  auto it = langs_.find(*code);
  return it == langs_.end() ? -1 : it->second;
}

std::set<std::string> NllbTokenizer::languages() const {
  std::set<std::string> out;
  for (const auto& entry : langs_) out.insert(entry.first);
  return out;
}

}  // namespace tavro
