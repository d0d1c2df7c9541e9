#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavro {

// The token table of a sherpa-format pack (tokens.txt: one "symbol id" per line): ids to the
// bytes of their symbols and back, with the two conventions the table itself interprets, the
// SentencePiece word mark U+2581 and the byte tokens <0x00>..<0xFF>. Filled once, then only read.
class SherpaSymbolTable final {
 public:
  // The table of a file, which must be readable UTF-8 text (a missing file is DomainError's
  // no-such-file error, an unreadable one a system error).
  static SherpaSymbolTable fromFile(const std::filesystem::path& path);
  // The table of the text; no line is ever rejected.
  explicit SherpaSymbolTable(std::string_view text);

  // The number of distinct ids.
  std::int64_t numSymbols() const { return static_cast<std::int64_t>(id2sym_.size()); }
  std::optional<std::int64_t> id(std::string_view symbol) const;
  bool contains(std::string_view symbol) const;
  // What the token stands for: its symbol's bytes, a leading word mark as a space (unless the
  // vocabulary is byte-level BPE), a byte token as its one byte. Empty for an unknown id.
  std::string bytes(std::int64_t id) const;
  void appendBytes(std::int64_t id, std::string& out) const;
  // `bytes` as text, ill-formed sequences replaced by U+FFFD.
  std::string symbol(std::int64_t id) const;
  bool isByteBpe() const { return isByteBpe_; }

  // Byte-level BPE: leading word marks aside, no symbol has a byte above 0xC6 and one has 0xC6.
  static bool detectByteBpe(const std::vector<std::string>& symbols);

 private:
  std::unordered_map<std::int64_t, std::string> id2sym_;
  std::unordered_map<std::string, std::int64_t> sym2id_;
  bool isByteBpe_ = false;
  // The id of <0x00> when the 256 byte tokens have consecutive ids.
  std::optional<std::int64_t> byteFallbackBase_;
};

}  // namespace tavro
