/*
 * Converts 16 raw bytes to and from hyphenated hex text and makes random identifiers. Both letter
 * cases share one formatter, and parsing accepts either, so each output reads back to the same
 * bytes.
 */
#include "Base/Uuid.h"

#include <sys/random.h>

#include <random>

namespace tavro {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string format(const Uuid& u, const char* digits) {
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens are placed by byte index: byte 4 follows 8 digits, byte 10 follows 20.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[u.bytes[i] >> 4];
    out += digits[u.bytes[i] & 15];
  }
  return out;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid u;
  int b = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    // Each group has an even number of digits, so a pair never straddles a hyphen and i + 1 stays
    // below 36.
    int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[b++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return u;
}

Uuid Uuid::random() {
  Uuid u;
  std::size_t got = 0;
  while (got < u.bytes.size()) {
    ssize_t r = ::getrandom(u.bytes.data() + got, u.bytes.size() - got, 0);
    // A short read continues the loop; an error ends it, and the fallback then refills all 16
    // bytes.
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  if (got < u.bytes.size()) {
    std::random_device rd;
    for (auto& b : u.bytes) b = static_cast<std::uint8_t>(rd());
  }
  // Only the top bits change: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF in byte 8, leaving 122
  // random bits.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);  // version 4
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return u;
}

std::string Uuid::upper() const {
  return format(*this, "0123456789ABCDEF");
}
std::string Uuid::lower() const {
  return format(*this, "0123456789abcdef");
}

}  // namespace tavro
