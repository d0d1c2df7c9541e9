#pragma once

#include <string>

namespace tavro::ui {

enum class LogLevel { info, warning, error };

// Lines of the interface layer go to the app's one log under the tag "UI".
void uiLog(LogLevel level, const std::string& message);
// Logs `message` only the first time it is seen (a missing symbol or image asset is reported once).
void uiLogOnce(LogLevel level, const std::string& message);

}  // namespace tavro::ui
