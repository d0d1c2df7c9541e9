#pragma once

#include <cstdint>

#include "Platform/UI/Drawing/Color.h"

namespace tavro {

// The app's one palette: every screen takes its colours and its corner radius from here. Each
// colour is a light and a dark value resolved when it is drawn, so switching the appearance
// repaints every screen without any view watching it; an appearance nobody chose is light.
class Theme {
 public:
  Theme() = delete;

  static const ui::Color& bg();        // screen backgrounds
  static const ui::Color& ink();       // primary text and icons
  static const ui::Color& dim();       // secondary text: section headers, subtitles, values
  static const ui::Color& accent();    // the tint; list icons, lit signal bars, an active tile
  static const ui::Color& onAccent();  // text, icons and spinners on an accent fill
  static const ui::Color& good();      // link connected, healthy battery
  static const ui::Color& warn();      // caution, such as waiting for approval
  static const ui::Color& bad();       // critical, such as a low battery
  static const ui::Color& charge();    // battery while charging
  static const ui::Color& card();      // cards, list items, idle tiles
  static const ui::Color& cardHi();    // raised fills: the status pill, toasts
  static const ui::Color& line();      // hairline borders and dividers
  static const ui::Color& muted();     // disabled content, unlit indicators
  static const ui::Color& edge();      // outline of secondary buttons
  static const ui::Color& hint();      // faint marks such as a row's chevron

  // Corner radius of cards, list items, action tiles and the other rounded panels.
  static constexpr double radius = 16;

 private:
  static ui::Color dyn(std::uint32_t light, std::uint32_t dark);
};

}  // namespace tavro
