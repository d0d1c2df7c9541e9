#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <cairo.h>

#include "Platform/UI/Drawing/Font.h"
#include "Platform/UI/Layout/Alignment.h"
#include "Platform/UI/Layout/Geometry.h"

typedef struct _PangoLayout PangoLayout;

namespace tavro::ui {

// How a run of text is set: everything but the characters themselves.
struct TextLook {
  Font font = Font::body();
  double tracking = 0;
  double lineSpacing = 0;
  TextAlignment alignment = TextAlignment::leading;
  std::optional<int> lineLimit;
  double minimumScaleFactor = 1;
  TruncationMode truncation = TruncationMode::tail;
  // The text's language (a BCP 47 tag; empty: the app's), which picks glyph forms: Japanese text
  // gets Japanese forms of the characters it shares with Chinese.
  std::string language;
  // Overrides the font's families (the symbol font).
  std::string family;

  friend bool operator==(const TextLook&, const TextLook&) = default;
};

// One shaped paragraph, laid out by Pango in points: full shaping, font fallback through
// fontconfig, wrapping at word (then character) boundaries, an ellipsis at the end when the
// lines run out.
class TextLayout {
 public:
  // `width`: wrap at that many points (none or infinity: only at line breaks). `maxLines`: cut
  // there with an ellipsis. `scale`: the font size relative to the look's.
  TextLayout(const std::string& text, const TextLook& look, double scale, std::optional<double> width,
             std::optional<int> maxLines);
  ~TextLayout();
  TextLayout(const TextLayout&) = delete;
  TextLayout& operator=(const TextLayout&) = delete;

  Size size() const { return size_; }
  // Where the widest line starts inside the wrapping width (centred and trailing lines).
  double originX() const { return originX_; }
  double baseline() const { return baseline_; }
  int lineCount() const { return lines_; }
  bool isEllipsized() const;
  // Characters no installed font could show.
  int unknownGlyphs() const;
  // Draws with the current source colour, the layout's top-left corner at (x, y).
  void draw(cairo_t* cr, double x, double y) const;
  // How many layouts this process has set (tests and benchmarks count the work of a frame).
  static std::uint64_t madeSoFar();
  // Benchmarks: off, every text is set afresh as it once was (no fit shared within an update, and
  // the lines at the smallest scale counted even when no width is offered), to measure against.
  static void setSavings(bool on);
  static bool savings();

 private:
  PangoLayout* layout_ = nullptr;
  Size size_;
  double originX_ = 0;
  double baseline_ = 0;
  int lines_ = 0;
};

// Where text settles for a proposal: the font scale within the minimum scale factor, the line
// count it is cut at, its size and first baseline.
struct TextFit {
  double scale = 1;
  std::optional<int> maxLines;
  std::optional<double> width;
  Size size;
  double baseline = 0;
  int lines = 1;
  // The layout set with exactly these parameters, ready to draw.
  std::shared_ptr<const TextLayout> layout;
};

TextFit fitText(const std::string& text, const TextLook& look, Proposal p);

}  // namespace tavro::ui
