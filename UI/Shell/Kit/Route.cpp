/*
 * Converts routes to names and back; routeNamed() compares against toString(), so each spelling is
 * kept in one place.
 */
#include "UI/Shell/Kit/Route.h"

namespace tavro {

const char* toString(Route route) {
  switch (route) {
    case Route::touchpad: return "touchpad";
    case Route::settings: return "settings";
    case Route::diagnostics: return "diagnostics";
    case Route::logs: return "logs";
    case Route::findGlasses: return "findGlasses";
    case Route::glassesSettings: return "glassesSettings";
    case Route::tour: return "tour";
  }
  return "?";
}

std::optional<Route> routeNamed(std::string_view name) {
  // This list is kept by hand: a new route missing here would have a name but never be found by
  // it.
  for (Route r : {Route::touchpad, Route::settings, Route::diagnostics, Route::logs, Route::findGlasses,
                  Route::glassesSettings, Route::tour}) {
    if (name == toString(r)) return r;
  }
  return std::nullopt;
}

}  // namespace tavro
