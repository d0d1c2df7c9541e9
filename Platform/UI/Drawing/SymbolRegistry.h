#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tavro::ui {

// The system symbol names the screens use, each mapped to a glyph of the Material Icons font
// that shows the same thing, or, where the font has none (glasses, a stethoscope), to a picture of
// the app's own, drawn in the glyph's place as a template in the text's colour.
class SymbolRegistry {
 public:
  // The glyph's code point for a symbol name, or none for a name drawn by a picture or unknown.
  static std::optional<char32_t> codepoint(const std::string& name);
  // The name of the picture asset (resources/images) that draws a symbol, or none.
  static std::optional<std::string> picture(const std::string& name);
  // Whether the name is known, by a glyph or a picture.
  static bool has(const std::string& name);
  static std::vector<std::string> names();
  // The glyph as UTF-8 text.
  static std::string glyph(char32_t codepoint);
};

}  // namespace tavro::ui
