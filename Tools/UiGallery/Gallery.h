#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/UI/UI.h"

namespace tavro::gallery {

// A sheet of the interface layer's building blocks: text styles, symbols, shapes, stacks and
// colours, for people to look at (the demo window) and for the rendering tests.
struct Gallery : ui::View<Gallery> {
  // In a window the sheet scrolls; rendered to a PNG it is drawn whole.
  bool scrolls = false;
  // The controls' own values.
  ui::State<bool> autoBright{true};
  ui::State<bool> shareLocation{false};
  ui::State<std::string> runOn{std::string("phone")};
  ui::State<double> brightness{60.0};

  explicit Gallery(bool scrolls = false) : scrolls(scrolls) {}
  ui::Element body() const;

  // The swatch the pixel probes look at, and its colours.
  static constexpr const char* PROBE_ID = "probe-swatch";
  static ui::Color probeColor();
  static ui::Color pageColor();
};

// The controls at work in an app-like screen: a navigation stack over a screen of controls, from
// which a second screen is pushed, a sheet presented and an alert asked. `show` opens the demo
// with one of them already up (for the pictures).
struct Showcase : ui::View<Showcase> {
  enum class Show { controls, pushed, sheet, alert };
  Show show = Show::controls;
  ui::State<std::vector<int>> path;
  ui::State<bool> sheet;
  ui::State<bool> alert;
  ui::State<bool> autoBright{true};
  ui::State<double> volume{40.0};
  ui::State<std::string> runOn{std::string("auto")};
  ui::State<std::string> toast{std::string()};

  explicit Showcase(Show s = Show::controls)
      : show(s),
        path(s == Show::pushed ? std::vector<int>{1} : std::vector<int>{}),
        sheet(s == Show::sheet),
        alert(s == Show::alert) {}
  ui::Element body() const;

 private:
  ui::Element controls() const;
  ui::Element pushed() const;
  ui::Element pairSheet() const;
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
