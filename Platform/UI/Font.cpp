/*
 * Fonts are plain values: a constructor or system() sets the starting fields, and weight(),
 * design() and monospacedDigit() return changed copies, so a chain never alters the font it began
 * from. families() turns the design into the list of family names to look up.
 */
#include "Platform/UI/Font.h"

namespace tavro::ui {

double Font::sizeOf(TextStyle style) {
  switch (style) {
    case TextStyle::largeTitle: return 34;
    case TextStyle::title: return 28;
    case TextStyle::title2: return 22;
    case TextStyle::title3: return 20;
    case TextStyle::headline: return 17;
    case TextStyle::body: return 17;
    case TextStyle::callout: return 16;
    case TextStyle::subheadline: return 15;
    case TextStyle::footnote: return 13;
    case TextStyle::caption: return 12;
    case TextStyle::caption2: return 11;
  }
  // A value outside the enumerators gets the body size.
  return 17;
}

// Headline shares body's 17 points and is set apart by its semibold weight; the other styles keep
// the default weight.
Font::Font(TextStyle style) : style_(style), size_(sizeOf(style)) {
  if (style == TextStyle::headline) weight_ = FontWeight::semibold;
}

Font Font::system(double size, FontWeight weight, FontDesign design) {
  Font f;
  f.size_ = size;
  f.weight_ = weight;
  f.design_ = design;
  return f;
}

Font Font::weight(FontWeight w) const {
  Font f = *this;
  f.weight_ = w;
  return f;
}

Font Font::design(FontDesign d) const {
  Font f = *this;
  f.design_ = d;
  return f;
}

Font Font::monospacedDigit() const {
  Font f = *this;
  f.monoDigits_ = true;
  return f;
}

std::string Font::families() const {
  // fontconfig supplies every further fallback; naming Noto first keeps other scripts (CJK
  // included) in one family of faces whatever else the machine has installed.
  if (design_ == FontDesign::monospaced) return "Noto Sans Mono, Noto Sans, Noto Sans CJK SC";
  return "Inter, Noto Sans, Noto Sans CJK SC";
}

}  // namespace tavro::ui
