#include "Platform/UI/Drawing/SymbolRegistry.h"

#include <algorithm>
#include <map>

#include <unicode/unistr.h>

namespace tavro::ui {

namespace {

// Name → Material Icons code point (the icon's own name in the font in the comment).
const std::map<std::string, char32_t>& table() {
  static const std::map<std::string, char32_t> t = {
      {"accessibility", 0xe84e},                  // accessibility
      {"arrow.clockwise", 0xe5d5},                // refresh
      {"battery.75percent", 0xebd4},              // battery_5_bar
      {"bell", 0xe7f4},                           // notifications
      {"checkmark", 0xe5ca},                      // check
      {"checkmark.circle.fill", 0xe86c},          // check_circle
      {"checkmark.square.fill", 0xe834},          // check_box
      {"chevron.left", 0xe5cb},                   // chevron_left
      {"chevron.right", 0xe5cc},                  // chevron_right
      {"chevron.up.chevron.down", 0xe5d7},        // unfold_more
      {"circle.circle", 0xe837},                  // radio_button_checked
      {"clock", 0xe8b5},                          // schedule
      {"doc.on.doc", 0xe14d},                     // content_copy
      {"dot.radiowaves.left.and.right", 0xe51e},  // sensors
      {"dot.radiowaves.right", 0xe0e5},           // rss_feed
      {"gearshape", 0xe8b8},                      // settings
      {"globe", 0xe894},                          // language
      {"hammer", 0xe869},                         // build
      {"hand.point.up.left", 0xe913},             // touch_app
      {"hand.raised", 0xe769},                    // front_hand
      {"info.circle", 0xe88f},                    // info_outline
      {"internaldrive", 0xe1db},                  // storage
      {"keyboard", 0xe312},                       // keyboard
      {"list.bullet", 0xe241},                    // format_list_bulleted
      {"lock", 0xe897},                           // lock
      {"person.crop.circle", 0xe853},             // account_circle
      {"power", 0xe8ac},                          // power_settings_new
      {"speaker.wave.2", 0xe050},                 // volume_up
      {"square", 0xe835},                         // check_box_outline_blank
      {"square.and.arrow.up", 0xe6b8},            // ios_share
      {"square.grid.2x2", 0xe9b0},                // grid_view
      {"stop.fill", 0xe047},                      // stop
      {"sun.max", 0xe430},                        // wb_sunny
      {"trash", 0xe872},                          // delete
      {"wifi", 0xe63e},                           // wifi
      {"xmark", 0xe5cd},                          // close
  };
  return t;
}

// Name → picture asset, for the symbols the font has no glyph of (its eye and first-aid kit are
// not glasses or a stethoscope). Sources in resources/images/src, drawn on a 24-point square as
// the font's glyphs are.
const std::map<std::string, std::string>& pictures() {
  static const std::map<std::string, std::string> t = {
      {"eyeglasses", "sym_eyeglasses"},
      {"eyeglasses.slash", "sym_eyeglasses_slash"},
      {"stethoscope", "sym_stethoscope"},
  };
  return t;
}

}  // namespace

std::optional<char32_t> SymbolRegistry::codepoint(const std::string& name) {
  auto it = table().find(name);
  if (it == table().end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> SymbolRegistry::picture(const std::string& name) {
  auto it = pictures().find(name);
  if (it == pictures().end()) return std::nullopt;
  return it->second;
}

bool SymbolRegistry::has(const std::string& name) {
  return codepoint(name) || picture(name);
}

std::vector<std::string> SymbolRegistry::names() {
  std::vector<std::string> out;
  for (const auto& [name, _] : table()) out.push_back(name);
  for (const auto& [name, _] : pictures()) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

std::string SymbolRegistry::glyph(char32_t c) {
  std::string s;
  icu::UnicodeString(UChar32(c)).toUTF8String(s);
  return s;
}

}  // namespace tavro::ui
