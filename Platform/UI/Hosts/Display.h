#pragma once

#include <optional>
#include <string>

namespace tavro::ui {

// Why no window of this process would be seen, or nothing when a display can be opened. When no
// display answers, SDL falls back to a video driver that shows nothing ("offscreen", "dummy");
// that counts as no display unless SDL_VIDEODRIVER names that driver. The reason is SDL's own
// error for the display that was looked for ("x11 not available"). Opens and closes the video
// subsystem; main thread, before the first window.
std::optional<std::string> displayProblem();

// Writes "<program>: no display can be opened: <why>" on standard error, and
// "<program>: neither DISPLAY nor WAYLAND_DISPLAY is set" after it when neither is set.
void reportNoDisplay(const std::string& program, const std::string& why);

}  // namespace tavro::ui
