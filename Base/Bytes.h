#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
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

// Appends the value's bytes, most significant first.
template <class T>
requires std::is_integral_v<T>
void appendBE(Bytes& buffer, T value) {
  using U = std::make_unsigned_t<T>;
  U u = static_cast<U>(value);
  for (int i = static_cast<int>(sizeof(T)) - 1; i >= 0; --i) {
    buffer.push_back(static_cast<std::uint8_t>((u >> (8 * i)) & 0xFF));
  }
}

// Reads one big-endian value at `offset`; nothing when it does not fit.
template <class T>
requires std::is_integral_v<T> std::optional<T> readBE(std::span<const std::uint8_t> buffer, std::ptrdiff_t offset) {
  if (offset < 0 || static_cast<std::size_t>(offset) + sizeof(T) > buffer.size()) return std::nullopt;
  using U = std::make_unsigned_t<T>;
  U u = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    u = static_cast<U>(static_cast<U>(u << 8) | buffer[static_cast<std::size_t>(offset) + i]);
  }
  return static_cast<T>(u);
}

template <class T>
requires std::is_integral_v<T> std::optional<T> readBE(const Bytes& buffer, std::ptrdiff_t offset) {
  return readBE<T>(std::span<const std::uint8_t>(buffer), offset);
}

}  // namespace tavro
