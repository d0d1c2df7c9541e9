/*
 * Parses a token list into two maps, id to symbol and symbol to id, and turns ids back into text
 * bytes. Once all lines are read, the constructor settles two facts about the whole table: whether
 * it is byte-level BPE, and at which id a full run of byte tokens starts. appendBytes depends on
 * both to choose between a raw byte, a space for the word mark, and the symbol as written.
 * fromFile adds the file and UTF-8 checks in front of that constructor.
 */
#include "Assistant/Speech/Sherpa/SherpaSymbolTable.h"

#include <cerrno>
#include <charconv>
#include <system_error>

#include "Assistant/Inference/DomainError.h"
#include "Assistant/Inference/Utf8Text.h"
#include "Assistant/Speech/Moonshine/MoonshineTokenizer.h"
#include "Base/Utf8.h"
#include "Platform/Storage/Files.h"

namespace tavro {

namespace {

constexpr std::string_view WORD_MARK = "\xE2\x96\x81";  // U+2581

// A whole decimal integer with an optional sign; 0 for anything else, as the token files of the
// packs are read.
std::int64_t parseId(std::string_view text) {
  // from_chars takes a minus sign but no plus, so the plus is removed here. The digit test then
  // refuses "+-5", which would otherwise be read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return 0;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing characters or an overflow also give 0, so "12x" is 0 and not 12.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// The views point into the given line and must not outlive it.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case digits do not make a byte token
}

}  // namespace

SherpaSymbolTable SherpaSymbolTable::fromFile(const std::filesystem::path& path) {
  if (!MoonshineTokenizer::isFile(path)) throw DomainError::noSuchFile(path.string());
  // Cleared so that a failed read cannot report a stale error; if the read sets none, EIO stands
  // in.
  errno = 0;
  std::optional<Bytes> data = readWholeFile(path);
  if (!data) throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot read " + path.string());
  std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
  if (!Utf8::isValid(text)) {
    throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence), path.string() + " is not UTF-8");
  }
  return SherpaSymbolTable(text);
}

SherpaSymbolTable::SherpaSymbolTable(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string line = Utf8Text::trimWhitespace(text.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    std::vector<std::string_view> parts = fields(line);
    // A line of one field held a space symbol that the trimming took away.
    std::string symbol = parts.size() == 1 ? std::string(" ") : std::string(parts[0]);
    // For example "the 12" maps "the" to 12, while " 35" is trimmed to "35" and maps a space to
    // 35. Fields after the second are ignored.
    const std::int64_t id = parseId(parts.size() == 1 ? parts[0] : parts[1]);
    // On duplicates the maps differ: the last line wins for an id, the first line wins for a
    // symbol. The copy here must precede the move below.
    id2sym_[id] = symbol;
    sym2id_.try_emplace(std::move(symbol), id);
  }
  std::vector<std::string> symbols;
  symbols.reserve(sym2id_.size());
  for (const auto& entry : sym2id_) symbols.push_back(entry.first);
  isByteBpe_ = detectByteBpe(symbols);
  auto lo = sym2id_.find("<0x00>"), hi = sym2id_.find("<0xFF>");
  if (lo != sym2id_.end() && hi != sym2id_.end()) {
    std::int64_t span = 0;
    // The fallback counts only when the two ends lie exactly 255 apart, such as ids 3 and 258. Ids
    // may be any 64-bit value, so the subtraction is checked for overflow.
    if (!__builtin_sub_overflow(hi->second, lo->second, &span) && span == 255) byteFallbackBase_ = lo->second;
  }
}

std::optional<std::int64_t> SherpaSymbolTable::id(std::string_view symbol) const {
  auto it = sym2id_.find(std::string(symbol));
  return it == sym2id_.end() ? std::nullopt : std::optional<std::int64_t>(it->second);
}

bool SherpaSymbolTable::contains(std::string_view symbol) const {
  return sym2id_.contains(std::string(symbol));
}

// An unknown id appends nothing.
void SherpaSymbolTable::appendBytes(std::int64_t id, std::string& out) const {
  auto it = id2sym_.find(id);
  if (it == id2sym_.end()) return;
  std::string_view b = it->second;
  if (byteFallbackBase_ && b.size() == 6 && b[0] == '<' && b[1] == '0' && b[2] == 'x' && b[5] == '>') {
    std::int64_t d = 0;
    if (!__builtin_sub_overflow(id, *byteFallbackBase_, &d) && d >= 0 && d <= 255) {
      const int high = hexDigit(b[3]), low = hexDigit(b[4]);
      // The spelling must agree with the id's offset: with base 3, id 68 has offset 65, so only
      // <0x41> yields the byte 'A'. Any other spelling is appended as plain text; hexDigit's -1
      // never matches.
      if (high == d / 16 && low == d % 16) {
        out.push_back(static_cast<char>(d));
        return;
      }
    }
  }
  // Only one leading mark becomes a space. A byte-level table keeps its marks in the output.
  if (!isByteBpe_ && b.starts_with(WORD_MARK)) {
    out.push_back(' ');
    b.remove_prefix(WORD_MARK.size());
  }
  out.append(b);
}

std::string SherpaSymbolTable::bytes(std::int64_t id) const {
  std::string out;
  appendBytes(id, out);
  return out;
}

std::string SherpaSymbolTable::symbol(std::int64_t id) const {
  // A byte token can be a fragment of a longer character, so its bytes alone need not be valid
  // UTF-8.
  return Utf8Text::repair(bytes(id));
}

// True only when 0xC6 is the highest byte found and does occur. A plain ASCII or empty table stays
// below it, and a higher byte ends the search at once. Leading word marks are skipped because
// their first byte, 0xE2, would rule out every table that uses them.
bool SherpaSymbolTable::detectByteBpe(const std::vector<std::string>& symbols) {
  unsigned maxByte = 0;
  for (const std::string& s : symbols) {
    std::string_view rest = s;
    while (rest.starts_with(WORD_MARK)) rest.remove_prefix(WORD_MARK.size());
    for (char c : rest) {
      const auto b = static_cast<unsigned char>(c);
      if (b > 0xC6) return false;
      if (b > maxByte) maxByte = b;
    }
  }
  return maxByte == 0xC6;
}

}  // namespace tavro
