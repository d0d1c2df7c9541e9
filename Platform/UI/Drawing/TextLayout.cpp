/*
 * Lays out text with Pango and finds how it fits an offered size. A TextLayout is built and
 * measured once in its constructor, from one context shared by the process, and then serves for
 * drawing and queries. fitText builds several of them: one without a line limit to count the
 * lines, trials at smaller scales if there are too many, and a last one that may be cut with an
 * ellipsis. The layout it settles on is returned with its measurements.
 */
#include "Platform/UI/Drawing/TextLayout.h"

#include <pango/pangocairo.h>

#include <atomic>
#include <cmath>

#include "Platform/Strings/S.h"

namespace tavro::ui {

namespace {

// Counts each TextLayout constructed, the trial ones in fitText included.
std::atomic<std::uint64_t> layoutsMade{0};
std::atomic<bool> savingsOn{true};

// One context for the whole process: layout in points, hinting off, so text measures the same
// at every scale factor and in every backend.
PangoContext* sharedContext() {
  // Made at first use and kept for the life of the process, so the language set below is the one
  // in force at that moment. The context holds its own reference to the font map, which is why
  // ours can be dropped.
  static PangoContext* context = [] {
    PangoFontMap* map = pango_cairo_font_map_new();
    PangoContext* ctx = pango_font_map_create_context(map);
    g_object_unref(map);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    pango_cairo_context_set_font_options(ctx, options);
    cairo_font_options_destroy(options);
    pango_context_set_round_glyph_positions(ctx, FALSE);
    // Text in the app's own language needs no attribute of its own (which costs Pango dearly).
    pango_context_set_language(ctx, pango_language_from_string(S::language().c_str()));
    return ctx;
  }();
  return context;
}

PangoWeight pangoWeight(FontWeight w) {
  switch (w) {
    case FontWeight::ultraLight: return PANGO_WEIGHT_ULTRALIGHT;
    case FontWeight::thin: return PANGO_WEIGHT_THIN;
    case FontWeight::light: return PANGO_WEIGHT_LIGHT;
    case FontWeight::regular: return PANGO_WEIGHT_NORMAL;
    case FontWeight::medium: return PANGO_WEIGHT_MEDIUM;
    case FontWeight::semibold: return PANGO_WEIGHT_SEMIBOLD;
    case FontWeight::bold: return PANGO_WEIGHT_BOLD;
    // The names shift here: Pango's ULTRABOLD is the step after bold, and its HEAVY is the one
    // above that.
    case FontWeight::heavy: return PANGO_WEIGHT_ULTRABOLD;
    case FontWeight::black: return PANGO_WEIGHT_HEAVY;
  }
  return PANGO_WEIGHT_NORMAL;
}

PangoAlignment pangoAlignment(TextAlignment a) {
  switch (a) {
    case TextAlignment::leading: return PANGO_ALIGN_LEFT;
    case TextAlignment::center: return PANGO_ALIGN_CENTER;
    case TextAlignment::trailing: return PANGO_ALIGN_RIGHT;
  }
  return PANGO_ALIGN_LEFT;
}

}  // namespace

TextLayout::TextLayout(const std::string& text, const TextLook& look, double scale, std::optional<double> width,
                       std::optional<int> maxLines) {
  ++layoutsMade;
  layout_ = pango_layout_new(sharedContext());
  const std::string language = look.language.empty() ? S::language() : look.language;
  PangoFontDescription* desc = pango_font_description_from_string(
      look.family.empty() ? look.font.families(language).c_str() : look.family.c_str());
  pango_font_description_set_weight(desc, pangoWeight(look.font.fontWeight()));
  // An absolute size is not converted by the context's resolution: 17 points at scale 0.5 become
  // 8.5 * PANGO_SCALE units.
  pango_font_description_set_absolute_size(desc, look.font.pointSize() * scale * PANGO_SCALE);
  pango_layout_set_font_description(layout_, desc);
  pango_font_description_free(desc);

  PangoAttrList* attrs = pango_attr_list_new();
  if (look.tracking != 0)
    pango_attr_list_insert(attrs, pango_attr_letter_spacing_new(int(std::lround(look.tracking * scale * PANGO_SCALE))));
  if (look.font.hasMonospacedDigits()) pango_attr_list_insert(attrs, pango_attr_font_features_new("tnum"));
  if (!look.language.empty() && look.language != S::language()) {
    pango_attr_list_insert(attrs, pango_attr_language_new(pango_language_from_string(look.language.c_str())));
  }
  pango_layout_set_attributes(layout_, attrs);
  pango_attr_list_unref(attrs);

  pango_layout_set_text(layout_, text.data(), int(text.size()));
  pango_layout_set_alignment(layout_, pangoAlignment(look.alignment));
  if (look.lineSpacing > 0) pango_layout_set_spacing(layout_, int(look.lineSpacing * PANGO_SCALE));
  // With no width, or an infinite one, the text is not wrapped. A negative width is raised to 0,
  // since Pango would take it to mean no limit.
  if (width && std::isfinite(*width)) {
    pango_layout_set_width(layout_, int(std::max(0.0, *width) * PANGO_SCALE));
    pango_layout_set_wrap(layout_, PANGO_WRAP_WORD_CHAR);
  }
  if (maxLines && *maxLines > 0) {
    // Pango reads a negative height as a number of lines per paragraph, so -2 keeps two.
    pango_layout_set_height(layout_, -*maxLines);
    pango_layout_set_ellipsize(layout_, look.truncation == TruncationMode::middle ? PANGO_ELLIPSIZE_MIDDLE
                                        : look.truncation == TruncationMode::head ? PANGO_ELLIPSIZE_START
                                                                                  : PANGO_ELLIPSIZE_END);
  }

  PangoRectangle logical;
  pango_layout_get_extents(layout_, nullptr, &logical);
  size_ = {double(logical.width) / PANGO_SCALE, double(logical.height) / PANGO_SCALE};
  // Alignment within a set width moves the text: a 60-point line centred in 100 has a size_ width
  // of 60 and an originX_ of 20.
  originX_ = double(logical.x) / PANGO_SCALE;
  baseline_ = double(pango_layout_get_baseline(layout_)) / PANGO_SCALE;
  lines_ = pango_layout_get_line_count(layout_);
}

TextLayout::~TextLayout() {
  if (layout_) g_object_unref(layout_);
}

std::uint64_t TextLayout::madeSoFar() {
  return layoutsMade;
}

void TextLayout::setSavings(bool on) {
  savingsOn = on;
}

bool TextLayout::savings() {
  return savingsOn;
}

bool TextLayout::isEllipsized() const {
  return pango_layout_is_ellipsized(layout_);
}

int TextLayout::unknownGlyphs() const {
  return pango_layout_get_unknown_glyphs_count(layout_);
}

void TextLayout::draw(cairo_t* cr, double x, double y) const {
  // The point given is the top left corner of the layout, not the start of the baseline.
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout_);
}

// Shrinking is tried before cutting: the text is cut only if it still has too many lines at the
// smallest scale allowed. maxLines in the result stays set only when the chosen layout was really
// ellipsized.
TextFit fitText(const std::string& text, const TextLook& look, Proposal p) {
  TextFit fit;
  fit.width = p.width && std::isfinite(*p.width) ? p.width : std::nullopt;
  fit.maxLines = look.lineLimit;

  auto full = std::make_shared<TextLayout>(text, look, 1, fit.width, std::nullopt);
  int lines = std::max(1, full->lineCount());
  if (p.height && std::isfinite(*p.height) && lines > 1) {
    // Lines that do not fit the height offered are cut, as the line limit would cut them.
    double lineHeight = full->size().height / lines;
    int room = std::max(1, int(std::floor((*p.height + 0.5) / lineHeight)));
    // The height can tighten the line limit but never loosen it.
    if (room < lines && (!fit.maxLines || room < *fit.maxLines)) fit.maxLines = room;
  }
  bool tooLong = fit.maxLines && lines > *fit.maxLines;

  std::shared_ptr<const TextLayout> chosen = full;
  if (tooLong) {
    if (look.minimumScaleFactor < 1) {
      // The largest font scale at which the text keeps within its lines.
      double lo = std::max(0.01, look.minimumScaleFactor);
      double hi = 1;
      // Offered no width at all, no piece of the text fits at any scale, so it breaks into the
      // same lines at the smallest scale as at full size: too many there too. (Spacing that
      // narrows letters could bring an advance to nothing at one scale only: then it is set.)
      const bool breaksAlike = fit.width && *fit.width <= 0 && look.tracking >= 0 && TextLayout::savings();
      // The search needs a lower end that fits. If even that has too many lines, the trials are
      // skipped and the text is cut at the smallest scale.
      if (!breaksAlike && TextLayout(text, look, lo, fit.width, std::nullopt).lineCount() <= *fit.maxLines) {
        // Throughout, lo is a scale that fits. Eight halvings narrow a range of 0.5 to 1 down to
        // about 0.002.
        for (int i = 0; i < 8; ++i) {
          double mid = (lo + hi) / 2;
          if (TextLayout(text, look, mid, fit.width, std::nullopt).lineCount() <= *fit.maxLines) {
            lo = mid;
          } else {
            hi = mid;
          }
        }
      }
      fit.scale = lo;
    }
    auto cut = std::make_shared<TextLayout>(text, look, fit.scale, fit.width, fit.maxLines);
    // Shrinking alone was enough, so no limit is reported.
    if (!cut->isEllipsized()) fit.maxLines = std::nullopt;
    chosen = cut;
  } else {
    fit.maxLines = std::nullopt;
  }
  fit.size = chosen->size();
  fit.baseline = chosen->baseline();
  fit.lines = std::max(1, chosen->lineCount());
  fit.layout = chosen;
  // A single character wider than the offered width cannot be broken, so the layout may come out
  // wider than what is reported.
  if (fit.width) fit.size.width = std::min(fit.size.width, *fit.width);
  return fit;
}

}  // namespace tavro::ui
