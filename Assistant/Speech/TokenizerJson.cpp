/*
 * Walks the bytes of a JSON document once with a cursor and collects two lists, the model's
 * token-to-id pairs and the added tokens, which idTable then merges into one table. Parser holds
 * the cursor and nesting depth, and its methods each consume exactly the text they recognise, so
 * callbacks can be nested as deeply as the document. Objects and arrays both run through
 * container, and skipValue uses the same route for unwanted parts. Malformed input ends the whole
 * scan with a ParseError.
 */
#include "Assistant/Speech/TokenizerJson.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "Assistant/Inference/Utf8Text.h"

namespace tavro {

namespace {

using ParseError = TokenizerJson::ParseError;

bool isDigit(std::uint8_t c) {
  return c >= '0' && c <= '9';
}

// Optional sign, digits, optional fraction, optional exponent: the decimal forms a number reader
// takes (1e3, 3.0, -0.5, .5).
bool isDecimal(const std::string& t) {
  std::size_t i = 0, n = t.size();
  if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < n && isDigit(static_cast<std::uint8_t>(t[i]))) ++i, ++digits;
  if (i < n && t[i] == '.') {
    ++i;
    while (i < n && isDigit(static_cast<std::uint8_t>(t[i]))) ++i, ++digits;
  }
  // A lone sign or point has no digit and is refused, while "5." passes because one digit on
  // either side is enough.
  if (digits == 0) return false;
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < n && isDigit(static_cast<std::uint8_t>(t[i]))) ++i, ++exp;
    if (exp == 0) return false;
  }
  // Characters left over mean the text was not one number: "1-2" stops at the second sign and is
  // refused.
  return i == n;
}

// Builds the magnitude in unsigned arithmetic and gives nothing for an empty text, a sign alone, a
// non-digit or a value outside the signed 64-bit range.
std::optional<std::int64_t> wholeInteger(const std::string& t) {
  std::size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  if (i == t.size()) return std::nullopt;
  std::uint64_t v = 0;
  const std::uint64_t limit = negative ? std::uint64_t(1) << 63 : (std::uint64_t(1) << 63) - 1;
  for (; i < t.size(); ++i) {
    if (!isDigit(static_cast<std::uint8_t>(t[i]))) return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(t[i] - '0');
    // Tested before multiplying, so v * 10 + d cannot pass the limit. For a positive number at v =
    // 922337203685477580, a digit 7 gives a bound equal to v and is taken; a digit 8 lowers the
    // bound by one and is refused.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // Negated while still unsigned, because a magnitude of 2^63 has no positive signed counterpart.
  return negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

// The span is borrowed, so the bytes must outlive the parser. After a ParseError the cursor and
// depth stay where they were, so the parser is not meant to be resumed.
struct Parser {
  std::span<const std::uint8_t> b;
  std::int64_t i = 0;
  int depth = 0;

  std::int64_t size() const { return static_cast<std::int64_t>(b.size()); }

  void skipWs() {
    while (i < size()) {
      std::uint8_t c = b[static_cast<std::size_t>(i)];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
      ++i;
    }
  }

  // Gives 0 at the end of input instead of reading past it, which matches none of the characters
  // the callers look for.
  std::uint8_t peek() const { return i < size() ? b[static_cast<std::size_t>(i)] : 0; }

  void expect(char c) {
    skipWs();
    if (peek() != static_cast<std::uint8_t>(c) || i >= size()) {
      throw ParseError(std::string("expected '") + c + "' at byte " + std::to_string(i));
    }
    ++i;
  }

  std::uint32_t hex4() {
    // Checking for all four digits here lets the loop read without further bounds tests.
    if (size() - i < 4) throw ParseError("bad \\u escape");
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      std::uint8_t c = b[static_cast<std::size_t>(i++)];
      std::uint32_t d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10u;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10u;
      } else {
        throw ParseError("bad hex digit in \\u escape");
      }
      v = v * 16 + d;
    }
    return v;
  }

  std::string string() {
    expect('"');
    std::string buf;
    for (;;) {
      if (i >= size()) throw ParseError("unterminated string");
      std::uint8_t c = b[static_cast<std::size_t>(i++)];
      // Repair waits for the closing quote, since a multi-byte character arrives here one byte at
      // a time.
      if (c == '"') return Utf8Text::repair(buf);
      if (c != '\\') {
        buf.push_back(static_cast<char>(c));
        continue;
      }
      if (i >= size()) throw ParseError("bad escape");
      std::uint8_t e = b[static_cast<std::size_t>(i++)];
      switch (e) {
        case 'n': buf.push_back('\n'); break;
        case 't': buf.push_back('\t'); break;
        case 'r': buf.push_back('\r'); break;
        case 'b': buf.push_back('\b'); break;
        case 'f': buf.push_back('\f'); break;
        case 'u': Utf8Text::append(buf, unicodeEscape()); break;
        // Covers the escaped quote, backslash and slash; an unknown escape simply loses its
        // backslash, so \q reads as q.
        default: buf.push_back(static_cast<char>(e)); break;
      }
    }
  }

  // Joins a high surrogate with a directly following low one: D83D then DE00 gives 0x10000 + 0x3D
  // * 1024 + 0x200 = 0x1F600. If the second escape is not a low surrogate, the cursor goes back to
  // it.
  char32_t unicodeEscape() {
    std::uint32_t h = hex4();
    if (h >= 0xD800 && h <= 0xDBFF && size() - i >= 2 && b[static_cast<std::size_t>(i)] == '\\' &&
        b[static_cast<std::size_t>(i + 1)] == 'u') {
      std::int64_t mark = i;
      i += 2;
      std::uint32_t l = hex4();
      if (l >= 0xDC00 && l <= 0xDFFF) return 0x10000 + (h - 0xD800) * 1024 + (l - 0xDC00);
      i = mark;  // the second escape is read on its own next
    }
    return h;  // a lone surrogate becomes U+FFFD when appended
  }

  void skipString() {
    expect('"');
    for (;;) {
      if (i >= size()) throw ParseError("unterminated string");
      std::uint8_t c = b[static_cast<std::size_t>(i++)];
      if (c == '"') return;
      // Steps over the escaped byte so that \" does not end the string. After a trailing backslash
      // the cursor lands beyond the end, and the next bounds test throws.
      if (c == '\\') ++i;
    }
  }

  // A number as a whole signed 64-bit value; a fraction is dropped.
  std::int64_t number() {
    skipWs();
    std::int64_t start = i;
    if (peek() == '-') ++i;
    while (i < size()) {
      std::uint8_t c = b[static_cast<std::size_t>(i)];
      if (!isDigit(c) && c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-') break;
      ++i;
    }
    std::string text(reinterpret_cast<const char*>(b.data()) + start, static_cast<std::size_t>(i - start));
    // The exact integer reading comes first because a double loses whole numbers above 2^53. Only
    // forms such as 3.0 or 1e3 need the decimal route.
    if (auto v = wholeInteger(text)) return *v;
    if (isDecimal(text)) {
      double d = std::trunc(std::strtod(text.c_str(), nullptr));
      // 2^63 is the first value a signed 64-bit integer cannot hold.
      if (std::isfinite(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        return static_cast<std::int64_t>(d);
      }
    }
    throw ParseError("not a number at byte " + std::to_string(start));
  }

  // A token id: a number that can index a table of bounded size.
  std::int64_t id() {
    // Whitespace is passed here already, so that the error names the byte where the number begins.
    skipWs();
    std::int64_t start = i;
    std::int64_t v = number();
    if (v > TokenizerJson::MAX_ID) {
      throw ParseError("token id " + std::to_string(v) + " too large at byte " + std::to_string(start));
    }
    return v;
  }

  // Reads one object or array between `open` and `close`, calling `item` once per member or
  // element with the cursor on it; the item must consume it.
  template <typename Item>
  void container(char open, char close, Item&& item) {
    expect(open);
    // skipValue recurses through this method, so the limit also bounds the call stack: 128 open
    // levels are accepted and the next one throws.
    if (++depth > TokenizerJson::MAX_DEPTH) throw ParseError("nesting too deep at byte " + std::to_string(i));
    skipWs();
    // An empty container must be caught before the loop, which would otherwise call item on the
    // closing character.
    if (peek() == static_cast<std::uint8_t>(close)) {
      ++i;
    } else {
      for (;;) {
        skipWs();
        item();
        skipWs();
        if (peek() != ',') break;
        ++i;
      }
      expect(close);
    }
    --depth;
  }

  // Hands over each key with the cursor on the first byte of its value. The handler must consume
  // that value, or the comma or closing brace is not found. A repeated key is handed over each
  // time.
  template <typename Handler>
  void object(Handler&& member) {
    container('{', '}', [&] {
      std::string key = string();
      expect(':');
      skipWs();
      member(key);
    });
  }

  template <typename Handler>
  void array(Handler&& element) {
    container('[', ']', element);
  }

  void skipValue() {
    skipWs();
    switch (peek()) {
      case '{': object([this](const std::string&) { skipValue(); }); return;
      case '[': array([this] { skipValue(); }); return;
      case '"': skipString(); return;
      default:
        // Numbers, true, false and null are passed over up to the next delimiter without checking
        // their spelling.
        while (i < size()) {
          std::uint8_t c = b[static_cast<std::size_t>(i)];
          if (c == ',' || c == '}' || c == ']' || c == ' ' || c == '\t' || c == '\n' || c == '\r') break;
          ++i;
        }
    }
  }
};

}  // namespace

TokenTable TokenizerJson::idTable(std::span<const std::uint8_t> data, bool includeAdded) {
  Parser p{data};
  // Kept apart until the scan ends, so "model" and "added_tokens" may come in either order.
  std::vector<std::pair<std::string, std::int64_t>> vocab, added;
  p.object([&](const std::string& key) {
    if (key == "model") {
      p.object([&](const std::string& modelKey) {
        if (modelKey == "vocab") {
          p.object([&](const std::string& token) { vocab.emplace_back(token, p.id()); });
        } else {
          p.skipValue();
        }
      });
    } else if (key == "added_tokens") {
      // A null list counts as no added tokens; another value that is not an array fails in array.
      if (p.peek() == 'n') {
        p.skipValue();
        return;
      }
      p.array([&] {
        std::optional<std::int64_t> id;
        std::string content;
        p.object([&](const std::string& member) {
          if (member == "id") {
            id = p.id();
          } else if (member == "content") {
            content = p.string();
          } else {
            p.skipValue();
          }
        });
        // An added token without an id is dropped, whereas one without content keeps its id and an
        // empty text.
        if (id) added.emplace_back(std::move(content), *id);
      });
    } else {
      p.skipValue();
    }
  });
  if (vocab.empty()) throw ParseError("tokenizer.json has no model.vocab");
  std::int64_t largest = -1;
  for (const auto& [token, id] : vocab) largest = std::max(largest, id);
  for (const auto& [content, id] : added) largest = std::max(largest, id);
  // The table spans the largest id but holds only the entries named: the added tokens' texts
  // over the vocabulary's, when they are asked for.
  std::vector<std::pair<std::int64_t, std::string>> entries;
  entries.reserve(vocab.size() + (includeAdded ? added.size() : 0));
  // The texts are moved out, so from here on both lists are good only for their ids.
  for (auto& [token, id] : vocab) entries.emplace_back(id, std::move(token));
  if (includeAdded) {
    for (auto& [content, id] : added) entries.emplace_back(id, std::move(content));
  }
  // Ids count from 0, so a largest id of 9 needs a length of 10.
  return TokenTable(static_cast<std::size_t>(largest + 1), std::move(entries));
}

}  // namespace tavro
