/*
 * Turns a route into a fixed name spelled like its enumerator; a value that no case matches comes
 * out as "?".
 */
#include "UI/Shell/Route.h"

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

}  // namespace tavro
