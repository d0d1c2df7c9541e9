#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavro {

// A byte buffer: packets, payloads, file contents.
using Bytes = std::vector<std::uint8_t>;

inline Bytes toBytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}
inline std::string toText(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace tavro
