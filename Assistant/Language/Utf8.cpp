#include "Assistant/Language/Utf8.h"

namespace tavro::Utf8 {

namespace {

// The length of the white-space character (Unicode's White_Space property) that starts at `at`,
// or 0: tab to carriage return, space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000.
std::size_t spaceAt(std::string_view t, std::size_t at) {
  const auto b = [&](std::size_t i) { return at + i < t.size() ? static_cast<unsigned char>(t[at + i]) : 0u; };
  const unsigned c = b(0);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
    return b(2) >= 0x80 ? 3 : 0;
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// The length of the white-space character that ends at `end`, or 0.
std::size_t spaceBefore(std::string_view t, std::size_t end) {
  for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
    if (spaceAt(t, end - n) == n) return n;
  }
  return 0;
}

}  // namespace

std::string trim(std::string_view text) {
  std::size_t a = 0, b = text.size();
  while (a < b) {
    const std::size_t n = spaceAt(text, a);
    if (n == 0) break;
    a += n;
  }
  while (b > a) {
    const std::size_t n = spaceBefore(text, b);
    if (n == 0) break;
    b -= n;
  }
  return std::string(text.substr(a, b - a));
}

}  // namespace tavro::Utf8
