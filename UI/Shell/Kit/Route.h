#pragma once

#include <optional>
#include <string_view>

namespace tavro {

// Every screen that can be pushed on the app's one navigation stack. Screens push a value with a
// navigation link; the root view holds the path and builds the screen of each value.
enum class Route {
  touchpad,         // the touchpad and keyboard mirror (Home's touchpad row, on a narrow screen)
  settings,         // the phone's settings (Home's gear button)
  diagnostics,      // the diagnostics report (Home's connection row)
  logs,             // the log viewer (the diagnostics screen)
  findGlasses,      // find the glasses (Home's identity line, diagnostics, the touchpad off-line)
  glassesSettings,  // the glasses' own settings (the settings screen)
  tour              // the first-run tour (the settings screen)
};

// "touchpad", "settings", ... as the cases are named.
const char* toString(Route route);
// The case of that name, or none.
std::optional<Route> routeNamed(std::string_view name);

}  // namespace tavro
