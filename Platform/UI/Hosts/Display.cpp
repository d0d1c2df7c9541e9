#include "Platform/UI/Hosts/Display.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tavro::ui {

namespace {

bool showsNothing(const char* driver) {
  return driver && (std::strcmp(driver, "dummy") == 0 || std::strcmp(driver, "offscreen") == 0);
}

bool isSet(const char* variable) {
  const char* value = std::getenv(variable);
  return value && *value;
}

// SDL's error for opening `driver` by name, or nothing when it opens after all.
std::optional<std::string> failureOf(const char* driver) {
  SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, driver, SDL_HINT_OVERRIDE);
  std::optional<std::string> error;
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) == 0) {
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
  } else {
    error = SDL_GetError();
  }
  SDL_ResetHint(SDL_HINT_VIDEODRIVER);
  return error;
}

}  // namespace

std::optional<std::string> displayProblem() {
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return std::string(SDL_GetError());
  const char* driver = SDL_GetCurrentVideoDriver();
  const char* chosen = std::getenv("SDL_VIDEODRIVER");
  const bool fellBack = showsNothing(driver) && !(chosen && std::strcmp(chosen, driver) == 0);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
  if (!fellBack) return std::nullopt;
  // The fallback leaves no error of its own: the displays the environment names (X11 when it
  // names none) are asked for by name, and say why they did not open.
  std::vector<const char*> wanted;
  if (isSet("WAYLAND_DISPLAY")) wanted.push_back("wayland");
  if (isSet("DISPLAY") || wanted.empty()) wanted.push_back("x11");
  std::string why;
  for (const char* name : wanted) {
    std::optional<std::string> error = failureOf(name);
    if (!error) return std::nullopt;  // it answers now
    why += (why.empty() ? "" : "; ") + *error;
  }
  return why;
}

void reportNoDisplay(const std::string& program, const std::string& why) {
  std::fprintf(stderr, "%s: no display can be opened%s%s\n", program.c_str(), why.empty() ? "" : ": ", why.c_str());
  if (!isSet("DISPLAY") && !isSet("WAYLAND_DISPLAY")) {
    std::fprintf(stderr, "%s: neither DISPLAY nor WAYLAND_DISPLAY is set\n", program.c_str());
  }
}

}  // namespace tavro::ui
