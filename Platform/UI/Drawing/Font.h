#pragma once

#include <optional>
#include <string>

namespace tavro::ui {

enum class FontWeight { ultraLight, thin, light, regular, medium, semibold, bold, heavy, black };
enum class FontDesign { standard, monospaced };
// The named text styles the screens use, at the phone's default text size.
enum class TextStyle {
  largeTitle,
  title,
  title2,
  title3,
  headline,
  body,
  callout,
  subheadline,
  footnote,
  caption,
  caption2
};

// A font as views ask for it: a named style or a fixed size, with a weight and a design. Inter is
// the interface font, Noto Sans Mono the monospaced design; scripts they lack fall back to Noto.
class Font {
 public:
  static Font largeTitle() { return Font(TextStyle::largeTitle); }
  static Font title() { return Font(TextStyle::title); }
  static Font title2() { return Font(TextStyle::title2); }
  static Font title3() { return Font(TextStyle::title3); }
  static Font headline() { return Font(TextStyle::headline); }
  static Font body() { return Font(TextStyle::body); }
  static Font callout() { return Font(TextStyle::callout); }
  static Font subheadline() { return Font(TextStyle::subheadline); }
  static Font footnote() { return Font(TextStyle::footnote); }
  static Font caption() { return Font(TextStyle::caption); }
  static Font caption2() { return Font(TextStyle::caption2); }
  static Font system(double size, FontWeight weight = FontWeight::regular, FontDesign design = FontDesign::standard);

  Font weight(FontWeight w) const;
  Font design(FontDesign d) const;
  Font monospacedDigit() const;

  double pointSize() const { return size_; }
  FontWeight fontWeight() const { return weight_; }
  FontDesign fontDesign() const { return design_; }
  bool hasMonospacedDigits() const { return monoDigits_; }
  std::optional<TextStyle> textStyle() const { return style_; }

  // The Pango description ("Inter, Noto Sans, ... Semi-Bold"), without the size, which the text
  // layout sets in absolute units. `language` picks the CJK family whose forms that language
  // writes (Japanese, Korean, traditional or simplified Chinese).
  std::string families(const std::string& language = {}) const;

  static double sizeOf(TextStyle style);

  friend bool operator==(const Font&, const Font&) = default;

 private:
  explicit Font(TextStyle style);
  Font() = default;

  std::optional<TextStyle> style_;
  double size_ = 17;
  FontWeight weight_ = FontWeight::regular;
  FontDesign design_ = FontDesign::standard;
  bool monoDigits_ = false;
};

}  // namespace tavro::ui
