/*
 * Turns text into token ids and ids back into text, using tables read once from a file. Two
 * numberings meet here: viterbi yields piece indices, which address scores_ and pieceToId_, while
 * callers see vocabulary ids, which address idToPiece_. Encoding runs normalise, then viterbi,
 * then the mapping from index to id; decoding needs the vocabulary alone. The methods are const
 * over tables filled by the constructor, so they share no changing state.
 */
#include "Assistant/Language/Translation/MarianTokenizer.h"

#include <algorithm>
#include <limits>

#include "Assistant/Inference/DomainError.h"
#include "Assistant/Language/Translation/MtBinReader.h"
#include "Assistant/Language/Translation/MtText.h"

namespace tavro {

namespace {

// A unit that begins no piece is skipped at this cost.
constexpr double SKIP_PENALTY = 100.0;

bool isSpecial(std::u16string_view piece) {
  return piece == u"</s>" || piece == u"<pad>" || piece == u"<unk>" || piece == u"<s>";
}

}  // namespace

std::shared_ptr<const MarianTokenizer> MarianTokenizer::load(const std::filesystem::path& file) {
  MtBinReader r(MtBinReader::readFile(file));
  Bytes magic = r.bytes(4);
  if (toText(magic) != "MTOK") throw DomainError(DOMAIN, 1, "not a translator tokenizer: " + file.string());
  // Read only to move past its four bytes; the two counts follow it.
  r.intValue();
  const std::int64_t nPieces = r.intValue();
  const std::int64_t nVocab = r.intValue();
  PieceRecords records = PieceRecords::read(r, nPieces);
  std::vector<std::u16string> vocab = readTexts(r, nVocab);
  // The constructor is private, which std::make_shared could not reach, hence the plain new.
  return std::shared_ptr<const MarianTokenizer>(new MarianTokenizer(std::move(records), std::move(vocab)));
}

MarianTokenizer::MarianTokenizer(PieceRecords records, std::vector<std::u16string> idToPiece)
    : scores_(std::move(records.scores)), pieceToId_(std::move(records.ids)), idToPiece_(std::move(idToPiece)) {
  // By now the initialisers have moved scores and ids out of records. The result caps how long a
  // piece viterbi looks up.
  maxPiece_ = records.indexInto(pieceIndex_);
}

std::u16string MarianTokenizer::normalise(std::string_view text) const {
  const std::u16string units = MtText::nfkc(std::u16string_view(MtText::units(text)));
  std::u16string out;
  out.reserve(units.size() + 1);
  out.push_back(SPACE);
  // The output already starts with a marker, so leading white space adds no second one: "  a \t b"
  // becomes "▁a▁b".
  bool afterSpace = true;
  for (char16_t u : units) {
    if (u == 0x09 || u == 0x0A || u == 0x0D || u == 0x20) {
      if (!afterSpace) {
        out.push_back(SPACE);
        afterSpace = true;
      }
    } else if (u < 0x20 || u == 0x7F) {
      // Dropped without touching afterSpace, so a control character inside a word does not split
      // it.
      continue;
    } else {
      out.push_back(u);
      afterSpace = false;
    }
  }
  while (out.size() > 1 && out.back() == SPACE) out.pop_back();
  // The leading marker is the one before the first word; with no word there is nothing at all.
  if (out.size() == 1) out.clear();
  return out;
}

// Forward pass over positions: best[j] is the highest score of any segmentation of the first j
// units, piece[j] its last piece and back[j] where that piece starts. With a = -2, b = -3 and ab =
// -4, "ab" reaches position 2 at -4 directly and at -5 through "a", so the single piece wins.
std::vector<std::int32_t> MarianTokenizer::viterbi(std::u16string_view units) const {
  const std::size_t n = units.size();
  std::vector<double> best(n + 1, -std::numeric_limits<double>::infinity());
  std::vector<std::int32_t> piece(n + 1, -1);
  std::vector<std::size_t> back(n + 1, 0);
  best[0] = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // No segmentation ends here, for instance in the middle of a longer piece that was the only
    // match.
    if (best[i] == -std::numeric_limits<double>::infinity()) continue;
    bool matched = false;
    const std::size_t last = std::min(n, i + maxPiece_);
    for (std::size_t j = i + 1; j <= last; ++j) {
      auto it = pieceIndex_.find(units.substr(i, j - i));
      if (it == pieceIndex_.end()) continue;
      matched = true;
      const double s = best[i] + static_cast<double>(scores_[static_cast<std::size_t>(it->second)]);
      // The strict comparison leaves a tie with the earlier start, that is, the longer last piece.
      if (s > best[j]) {
        best[j] = s;
        piece[j] = it->second;
        back[j] = i;
      }
    }
    // Without this step the path would stop at a unit that begins no piece. The -1 it records
    // makes the walk back emit nothing for that unit.
    if (!matched) {
      const double s = best[i] - SKIP_PENALTY;
      if (s > best[i + 1]) {
        best[i + 1] = s;
        piece[i + 1] = -1;
        back[i + 1] = i;
      }
    }
  }
  std::vector<std::int32_t> out;
  std::size_t at = n;
  while (at > 0) {
    if (piece[at] >= 0) out.push_back(piece[at]);
    if (back[at] == at) break;
    at = back[at];
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<std::int32_t> MarianTokenizer::encode(std::string_view text) const {
  const std::u16string u = normalise(text);
  std::vector<std::int32_t> ids;
  if (!u.empty()) {
    for (std::int32_t p : viterbi(u)) {
      // Skipped units never reach this point, so p is a valid index; a negative entry marks a
      // piece without a vocabulary id.
      const std::int32_t id = pieceToId_[static_cast<std::size_t>(p)];
      ids.push_back(id < 0 ? UNK_ID : id);
    }
  }
  ids.push_back(EOS_ID);
  return ids;
}

std::string MarianTokenizer::decode(std::span<const std::int32_t> ids, std::int64_t from, std::int64_t to) const {
  std::u16string out;
  const std::int64_t end = std::min<std::int64_t>(to, static_cast<std::int64_t>(ids.size()));
  for (std::int64_t k = std::max<std::int64_t>(from, 0); k < end; ++k) {
    const std::int32_t id = ids[static_cast<std::size_t>(k)];
    if (id < 0 || id >= vocabSize()) continue;
    const std::u16string& piece = idToPiece_[static_cast<std::size_t>(id)];
    if (piece.empty() || isSpecial(piece)) continue;
    out += piece;
  }
  std::replace(out.begin(), out.end(), SPACE, u' ');
  // The marker before the first word has become a space by now, and the trim removes it: "▁a▁b"
  // gives "a b".
  return MtText::string(MtText::javaTrim(std::u16string_view(out)));
}

}  // namespace tavro
