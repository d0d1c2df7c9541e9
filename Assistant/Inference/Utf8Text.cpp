/*
 * Repairs, encodes, decodes and trims UTF-8 text held in byte strings. repair copies valid
 * sequences and replaces malformed ones, append writes one code point and next reads one. Both
 * trims go through trimBy, which steps along the text with next and asks a character test what to
 * drop. No state is shared between calls.
 */
#include "Assistant/Inference/Utf8Text.h"

namespace tavro::Utf8Text {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// keep returns true for the characters to remove. Decoding only goes forwards, so the second loop
// runs to the end and remembers where the last wanted character stopped: " a b " gives start 1 and
// end 4. A text of removable characters alone gives an empty string.
template <typename Pred>
std::string trimBy(std::string_view text, Pred keep) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t j = start;
    if (!keep(next(text, j))) break;
    start = j;
  }
  std::size_t end = start;
  std::size_t i = start;
  while (i < text.size()) {
    char32_t c = next(text, i);
    if (!keep(c)) end = i;
  }
  return std::string(text.substr(start, end - start));
}

}  // namespace

std::string repair(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    int need = 0;
    // These bound the second byte only. The narrower ranges shut out overlong forms after 0xE0 and
    // 0xF0, surrogates after 0xED and values above U+10FFFF after 0xF4.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b == 0xE0) {
      need = 2, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      need = 2;
    } else if (b == 0xED) {
      need = 2, hi = 0x9F;
    } else if (b == 0xF0) {
      need = 3, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      need = 3;
    } else if (b == 0xF4) {
      need = 3, hi = 0x8F;
    } else {
      out += REPLACEMENT;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < need; ++k) {
      unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
      if (j >= n || static_cast<unsigned char>(s[j]) < l || static_cast<unsigned char>(s[j]) > h) {
        ok = false;
        break;
      }
      ++j;
    }
    if (ok) {
      out.append(s.substr(i, j - i));
    } else {
      out += REPLACEMENT;
    }
    // Resumes at the byte that broke the sequence, since it may start a character: E2 82 41 gives
    // one replacement and then "A".
    i = j;
  }
  return out;
}

void append(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The caller must keep i below the size. A failed decode moves on by one byte only, so a loop over
// the text still advances and the following bytes are looked at afresh.
char32_t next(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : -1;
  if (extra < 0 || i + static_cast<std::size_t>(extra) >= s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k <= extra; ++k) {
    auto cb = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((cb & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  i += static_cast<std::size_t>(extra) + 1;
  return c;
}

// Line breaks are left out, so OnnxMetadata::parseInt refuses a number followed by a newline.
bool isBlankSpace(char32_t c) {
  return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool isWhitespace(char32_t c) {
  return isBlankSpace(c) || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

std::string trimWhitespace(std::string_view text) {
  return trimBy(text, isWhitespace);
}

std::string trimBlankSpace(std::string_view text) {
  return trimBy(text, isBlankSpace);
}

}  // namespace tavro::Utf8Text
