/*
 * Reads a table of token texts from disk and joins the texts of a list of ids into one string. The
 * loader picks the file format, and that format fixes how byte tokens are recognised later: by id
 * range for the binary table, by their "<0xNN>" spelling for the JSON one. Decoding gathers raw
 * bytes over the whole range first and repairs the UTF-8 once at the end, because one character
 * may be spread over several tokens.
 */
#include "Assistant/Speech/Moonshine/MoonshineTokenizer.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "Assistant/Inference/DomainError.h"
#include "Assistant/Inference/Utf8Text.h"
#include "Assistant/Speech/AsrCommon.h"
#include "Assistant/Speech/TokenizerJson.h"
#include "Platform/Log/LinkLog.h"
#include "Platform/Storage/Files.h"

namespace tavro {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view WORD_MARK = "\xE2\x96\x81";  // U+2581

// Clearing errno first keeps an older failure from being reported as this one; EIO stands in when
// the read fails without setting it.
Bytes readOrThrow(const fs::path& file) {
  errno = 0;
  std::optional<Bytes> data = readWholeFile(file);
  if (!data) {
    throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot read " + file.string());
  }
  return std::move(*data);
}

}  // namespace

bool MoonshineTokenizer::isFile(const fs::path& path) {
  return AsrCommon::isFile(path);
}

std::shared_ptr<const MoonshineTokenizer> MoonshineTokenizer::load(const fs::path& dir) {
  if (isFile(dir / "tokenizer.bin")) return loadBin(dir / "tokenizer.bin");
  if (isFile(dir / "tokenizer.json")) return loadJson(dir / "tokenizer.json");
  throw DomainError::noSuchFile("no tokenizer.bin or tokenizer.json in " + dir.string());
}

// Each record is one length byte followed by that many bytes of text, and a token's id is its
// position in the file. The bytes 02 68 69 00 01 61 give id 0 "hi", id 1 "" and id 2 "a": an empty
// record still uses up an id, so dropping it would shift all later ones.
std::shared_ptr<const MoonshineTokenizer> MoonshineTokenizer::loadBin(const fs::path& file) {
  Bytes data = readOrThrow(file);
  TokenTable::Dense table;
  table.reserve(32768);
  std::size_t p = 0;
  while (p < data.size()) {
    std::size_t len = data[p];
    if (p + 1 + len > data.size()) break;  // a cut last record is dropped
    table.emplace_back(Utf8Text::repair(std::string_view(reinterpret_cast<const char*>(data.data()) + p + 1, len)));
    p += 1 + len;
  }
  LinkLog::note(TAG, "loaded " + std::to_string(table.size()) + " tokens from tokenizer.bin");
  return std::make_shared<const MoonshineTokenizer>(std::move(table), true);
}

std::shared_ptr<const MoonshineTokenizer> MoonshineTokenizer::loadJson(const fs::path& file) {
  Bytes data = readOrThrow(file);
  auto table = TokenizerJson::idTable(data, true);
  LinkLog::note(TAG, "loaded " + std::to_string(table.size()) + " tokens");
  return std::make_shared<const MoonshineTokenizer>(std::move(table), false);
}

// Takes exactly two characters, and the first may be a sign: "4F" gives 79, "+A" gives 10, and
// "-1" wraps to 255 through the mask.
std::optional<std::uint8_t> MoonshineTokenizer::parseHex2(std::string_view text) {
  if (text.size() != 2) return std::nullopt;
  bool negative = false;
  std::size_t i = 0;
  if (text[0] == '+' || text[0] == '-') negative = text[i++] == '-';
  int v = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + d;
  }
  return static_cast<std::uint8_t>((negative ? -v : v) & 0xFF);
}

std::string MoonshineTokenizer::decode(std::span<const std::int32_t> ids, std::int64_t from, std::int64_t to) const {
  std::string bytes;
  bytes.reserve(256);
  const auto count = static_cast<std::int64_t>(ids.size());
  const auto tableSize = static_cast<std::int64_t>(idToToken_.size());
  for (std::int64_t i = std::max<std::int64_t>(0, from); i < std::min(to, count); ++i) {
    std::int64_t id = ids[static_cast<std::size_t>(i)];
    // Ids outside the table are skipped, so one bad id costs its own text and not the whole
    // transcript.
    if (id < 0 || id >= tableSize) continue;
    if (rawByteFallback_) {
      // In this format ids 0 to 2 produce no text, and ids 3 to 258 stand for the bytes 0 to 255:
      // id 68 becomes 65, the letter "A".
      if (id < BYTE_FALLBACK_BASE) continue;
      if (id <= BYTE_FALLBACK_END) {
        bytes.push_back(static_cast<char>(id - BYTE_FALLBACK_BASE));
        continue;
      }
    }
    const std::string* entry = idToToken_.find(id);
    if (!entry) continue;
    const std::string& s = *entry;
    if (s == "<unk>" || s == "<s>" || s == "</s>" || s.starts_with("<<ST_")) continue;
    // Six UTF-16 units with "<0x" and ">" around them; with non-ASCII inside, the bytes are more
    // than six and the token is ordinary text, as it would be when the digits fail to parse.
    if (s.size() == 6 && s.starts_with("<0x") && s.ends_with(">")) {
      if (auto byte = parseHex2(std::string_view(s).substr(3, 2))) {
        bytes.push_back(static_cast<char>(*byte));
        continue;
      }
    }
    for (std::size_t k = 0; k < s.size();) {
      if (s.compare(k, WORD_MARK.size(), WORD_MARK) == 0) {
        bytes.push_back(' ');
        k += WORD_MARK.size();
      } else {
        bytes.push_back(s[k++]);
      }
    }
  }
  // Repair has to wait until here, since half a character is invalid by itself. Just one leading
  // space goes, the one left by the first word's mark; a range decoded separately loses its own
  // too, so two decoded pieces can't simply be glued together.
  std::string text = Utf8Text::repair(bytes);
  if (!text.empty() && text[0] == ' ') text.erase(0, 1);
  return text;
}

std::string MoonshineTokenizer::decode(std::span<const std::int32_t> ids) const {
  return decode(ids, 0, static_cast<std::int64_t>(ids.size()));
}

}  // namespace tavro
