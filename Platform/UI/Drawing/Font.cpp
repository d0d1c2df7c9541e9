#include "Platform/UI/Drawing/Font.h"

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
  return 17;
}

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

namespace {

std::string cjkFamily(const std::string& language) {
  auto starts = [&](const char* p) { return language.rfind(p, 0) == 0; };
  if (starts("ja")) return "Noto Sans CJK JP";
  if (starts("ko")) return "Noto Sans CJK KR";
  if (starts("zh-HK") || starts("zh-Hant-HK")) return "Noto Sans CJK HK";
  if (starts("zh-TW") || starts("zh-Hant") || starts("zh-MO")) return "Noto Sans CJK TC";
  return "Noto Sans CJK SC";
}

}  // namespace

std::string Font::families(const std::string& language) const {
  // fontconfig supplies every further fallback (the colour emoji among them); naming Noto first
  // keeps other scripts (CJK included) in one family of faces whatever else the machine has
  // installed. The emoji font is not named: Pango would then take it for the digits too, which
  // are emoji as well as figures.
  const std::string rest = ", Noto Sans, " + cjkFamily(language);
  if (design_ == FontDesign::monospaced) return "Noto Sans Mono" + rest;
  return "Inter" + rest;
}

}  // namespace tavro::ui
