#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tavro::ui {

// The system symbol names the screens use, each mapped to a glyph of the Material Icons font
// that shows the same thing.
class SymbolRegistry {
 public:
  // The glyph's code point for a symbol name, or none for a name the registry does not know.
  static std::optional<char32_t> codepoint(const std::string& name);
  static std::vector<std::string> names();
  // The glyph as UTF-8 text.
  static std::string glyph(char32_t codepoint);
};

}  // namespace tavro::ui
