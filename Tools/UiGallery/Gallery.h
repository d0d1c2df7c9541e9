#pragma once

#include <filesystem>
#include <string>

#include "Platform/UI/UI.h"

namespace tavro::gallery {

// A sheet of the interface layer's building blocks: text styles, symbols, shapes, stacks and
// colours, for people to look at (the demo window) and for the rendering tests.
struct Gallery : ui::View<Gallery> {
  // In a window the sheet scrolls; rendered to a PNG it is drawn whole.
  bool scrolls = false;

  explicit Gallery(bool scrolls = false) : scrolls(scrolls) {}
  ui::Element body() const;

  // The swatch the pixel probes look at, and its colours.
  static constexpr const char* PROBE_ID = "probe-swatch";
  static ui::Color probeColor();
  static ui::Color pageColor();
};

// The sheet's palette (light and dark pairs) and its two building blocks, shared with the
// benchmark's screen so both look like the app.
namespace palette {
ui::Color page();
ui::Color ink();
ui::Color dim();
ui::Color accent();
ui::Color card();
ui::Color line();
}  // namespace palette
// A small-capitals caption above a group, and a bordered card around one.
ui::Element heading(const std::string& title);
ui::Element panel(ui::Elements content, double spacing = 10);

// Writes the sheet's sample picture asset ("gallery_mark") into `folder`.
bool writeSampleAsset(const std::filesystem::path& folder);

}  // namespace tavro::gallery
