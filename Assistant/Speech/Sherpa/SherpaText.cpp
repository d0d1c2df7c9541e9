/*
 * Cleans decoded transcript text in two independent passes that keep no state between calls. One
 * filters raw bytes down to well-formed UTF-8; the other decodes text to code points and drops
 * spaces according to their neighbours. Both character tests scan small tables of inclusive
 * ranges, and the space pass relies on them. It expects decodable text, so the byte filter belongs
 * before it.
 */
#include "Assistant/Speech/Sherpa/SherpaText.h"

#include <vector>

#include "Assistant/Inference/Utf8Text.h"

namespace tavro::SherpaText {

namespace {

struct Range {
  char32_t from, to;
};

template <std::size_t N>
bool inRanges(const Range (&ranges)[N], char32_t c) {
  for (const Range& r : ranges) {
    if (c >= r.from && c <= r.to) return true;
  }
  return false;
}

constexpr Range CJK[] = {
    {0x1100, 0x11FF}, {0x2E80, 0xA4CF}, {0xA840, 0xD7AF},   {0xF900, 0xFAFF},
    {0xFE30, 0xFE4F}, {0xFF65, 0xFFDC}, {0x20000, 0x2FFFF},
};

constexpr Range PUNCT[] = {
    {0x21, 0x2F},     {0x3A, 0x40},     {0x5B, 0x60},     {0x7B, 0x7E},     {0x3000, 0x303F},
    {0xFF01, 0xFF0F}, {0xFF1A, 0xFF20}, {0xFF3B, 0xFF40}, {0xFF5B, 0xFF65},
};

bool isContinuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

}  // namespace

bool isCjk(char32_t c) {
  return inRanges(CJK, c);
}

bool isPunct(char32_t c) {
  return inRanges(PUNCT, c);
}

std::string removeInvalidUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    char32_t value = 0;
    if (c < 0x80) {
      // Lead bytes 0xC0 and 0xC1 match no branch and keep length 0, because they could only start
      // over-long forms of ASCII.
      length = 1, value = c;
    } else if (c >= 0xC2 && c <= 0xDF) {
      length = 2, value = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3, value = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4, value = c & 0x07;
    }
    bool valid = length > 0 && length <= n - i;
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto b = static_cast<unsigned char>(bytes[i + k]);
      valid = isContinuation(b);
      value = (value << 6) | (b & 0x3F);
    }
    // Over-long forms and surrogates pass the continuation test, so only the decoded value reveals
    // them: ED A0 80 gives 0xD800 and is rejected.
    if (valid && length == 3) valid = value >= 0x800 && (value < 0xD800 || value > 0xDFFF);
    if (valid && length == 4) valid = value >= 0x10000 && value <= 0x10FFFF;
    if (!valid) {
      // Stepping one byte keeps good text after a broken lead: in E4 41 only E4 is lost and "A"
      // survives.
      ++i;
      continue;
    }
    out.append(bytes.substr(i, length));
    i += length;
  }
  return out;
}

std::string removeSpaceBetweenCjk(std::string_view text) {
  std::vector<char32_t> s;
  s.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) s.push_back(Utf8Text::next(text, i));
  if (s.size() < 2) return std::string(text);
  std::string out;
  out.reserve(text.size());
  Utf8Text::append(out, s[0]);
  for (std::size_t i = 1; i < s.size(); ++i) {
    // The first and last code points are never dropped, having no neighbour on one side. With two
    // spaces before "!", only the second goes, since the first is followed by a space.
    const bool drop = s[i] == U' ' && i + 1 < s.size() && ((isCjk(s[i - 1]) && isCjk(s[i + 1])) || isPunct(s[i + 1]));
    if (!drop) Utf8Text::append(out, s[i]);
  }
  return out;
}

}  // namespace tavro::SherpaText
