#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tavro {

// Piece texts (UTF-16 units) to their position among a tokenizer's piece records. Looked up by
// views into the text being segmented, so no lookup builds a string.
struct PieceHash {
  using is_transparent = void;
  std::size_t operator()(std::u16string_view s) const noexcept { return std::hash<std::u16string_view>{}(s); }
};
using PieceIndex = std::unordered_map<std::u16string, std::int32_t, PieceHash, std::equal_to<>>;

}  // namespace tavro
