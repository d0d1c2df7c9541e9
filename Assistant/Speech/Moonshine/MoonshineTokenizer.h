#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Assistant/Speech/TokenTable.h"

namespace tavro {

// Turns the token ids of a Moonshine decoder back into text, from the id-to-text table of one
// model folder (tokenizer.bin, else tokenizer.json). Immutable once loaded, so any number of
// threads may decode at once.
class MoonshineTokenizer final {
 public:
  static constexpr std::int32_t BOS = 1;
  static constexpr std::int32_t EOS = 2;
  static constexpr std::int32_t BYTE_FALLBACK_BASE = 3;
  static constexpr std::int32_t BYTE_FALLBACK_END = 258;
  static constexpr const char* TAG = "MoonshineTok";

  MoonshineTokenizer(TokenTable idToToken, bool rawByteFallback)
      : idToToken_(std::move(idToToken)), rawByteFallback_(rawByteFallback) {}

  // The folder's tokenizer.bin when it exists, else its tokenizer.json. A tokenizer.bin that
  // fails to load is an error of its own: the other file is not tried.
  static std::shared_ptr<const MoonshineTokenizer> load(const std::filesystem::path& dir);
  static std::shared_ptr<const MoonshineTokenizer> loadBin(const std::filesystem::path& file);
  static std::shared_ptr<const MoonshineTokenizer> loadJson(const std::filesystem::path& file);

  // True when the path names an existing entry that is not a folder (links are followed).
  static bool isFile(const std::filesystem::path& path);

  std::size_t vocabSize() const { return idToToken_.size(); }
  const TokenTable& idToToken() const { return idToToken_; }
  bool rawByteFallback() const { return rawByteFallback_; }

  // The text of ids[max(0, from) ..< min(to, ids.size())]. The bytes of all tokens are joined
  // before they become text, so a character split over byte tokens comes out whole.
  std::string decode(std::span<const std::int32_t> ids, std::int64_t from, std::int64_t to) const;
  std::string decode(std::span<const std::int32_t> ids) const;

 private:
  static std::optional<std::uint8_t> parseHex2(std::string_view text);

  TokenTable idToToken_;
  bool rawByteFallback_;
};

}  // namespace tavro
