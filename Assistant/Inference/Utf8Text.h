#pragma once

#include <string>
#include <string_view>

namespace tavro {

// UTF-8 text handling shared by the tokenizer and model-file readers of this folder.
namespace Utf8Text {

// The bytes as UTF-8 text, each ill-formed subsequence replaced by U+FFFD (one replacement per
// maximal subpart, the Unicode Standard's practice).
std::string repair(std::string_view bytes);

// Appends the UTF-8 form of a Unicode scalar; anything else (a surrogate, a value past U+10FFFF)
// becomes U+FFFD.
void append(std::string& out, char32_t scalar);

// Reads the scalar at `i` of valid UTF-8 text and moves `i` past it. On a malformed byte it
// returns U+FFFD and moves one byte on.
char32_t next(std::string_view text, std::size_t& i);

// Unicode White_Space, line breaks included.
bool isWhitespace(char32_t c);
// The space separators (category Zs) and the tab: white space that is not a line break.
bool isBlankSpace(char32_t c);

// The text without leading and trailing white space and line breaks.
std::string trimWhitespace(std::string_view text);
// The text without leading and trailing space separators and tabs; line breaks stay.
std::string trimBlankSpace(std::string_view text);

}  // namespace Utf8Text

}  // namespace tavro
