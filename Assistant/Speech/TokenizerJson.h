#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "Assistant/Speech/TokenTable.h"

namespace tavro {

// Reads the vocabulary of a tokenizer.json: a single forward scan that decodes only the model's
// vocabulary and the added tokens and passes over everything else without building a tree.
class TokenizerJson final {
 public:
  // Ids above this are refused instead of sizing a table by them.
  static constexpr std::int64_t MAX_ID = 1 << 22;
  // Objects and arrays nested deeper than this are refused.
  static constexpr int MAX_DEPTH = 128;

  class ParseError : public std::runtime_error {
   public:
    explicit ParseError(const std::string& description) : std::runtime_error(description) {}
    std::string description() const { return what(); }
  };

  // The id-to-text table: entry k is the text of id k, absent where nothing names k. With
  // `includeAdded` the added tokens' texts are stored too (over a vocabulary entry of the same
  // id); without it their ids still count for the table's length. Its memory follows the
  // entries present, not the largest id.
  static TokenTable idTable(std::span<const std::uint8_t> data, bool includeAdded);
};

}  // namespace tavro
