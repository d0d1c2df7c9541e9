#pragma once

#include <string>
#include <string_view>

namespace tavro {

// Text operations of the translators, over UTF-16 code units: every length and position the
// clause cutter, the tokenizers and the language codes count is a UTF-16 unit. Texts cross the
// app as UTF-8 and become units here. Safe from any thread.
namespace MtText {

// The text's UTF-16 units; ill-formed UTF-8 becomes U+FFFD.
std::u16string units(std::string_view text);
// The UTF-8 text the units encode; a lone surrogate becomes U+FFFD.
std::string string(std::u16string_view units);

// Without the leading and trailing units at or below U+0020 (space and the C0 controls).
std::u16string_view javaTrim(std::u16string_view units);
std::string javaTrim(std::string_view text);

// Space and U+0009 through U+000D.
bool isJavaSpace(char16_t unit);

inline bool isHighSurrogate(char16_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
inline bool isLowSurrogate(char16_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Unicode normalisation form KC.
std::string nfkc(std::string_view text);
std::u16string nfkc(std::u16string_view units);

// The locale-independent Unicode lowercase mapping (full mapping: one character may become
// several).
std::string lowercase(std::string_view text);

}  // namespace MtText

}  // namespace tavro
