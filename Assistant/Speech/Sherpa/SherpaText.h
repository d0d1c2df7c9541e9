#pragma once

#include <string>
#include <string_view>

namespace tavro {

// Text clean-up for the sherpa-format decoders: a strict UTF-8 decoder that drops broken
// sequences instead of marking them (byte tokens that never complete a character leave no trace
// in a transcript), and the removal of the spaces a subword vocabulary leaves between CJK
// characters and before punctuation.
namespace SherpaText {

// The valid UTF-8 sequences of the bytes, in order. An invalid sequence (a bad lead byte, a
// missing continuation, an over-long form, a surrogate, a value past U+10FFFF) gives nothing and
// decoding resumes at its second byte.
std::string removeInvalidUtf8(std::string_view bytes);

bool isCjk(char32_t c);
bool isPunct(char32_t c);

// The text without each space that stands between two CJK characters or before punctuation.
// Neighbours are read from the input, so a run of spaces between CJK characters stays.
std::string removeSpaceBetweenCjk(std::string_view text);

}  // namespace SherpaText

}  // namespace tavro
