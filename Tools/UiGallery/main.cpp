// Shows the component gallery in a phone-shaped window:
//   ulvo-ui-gallery [--dark] [--scale N] [--demo] [--run-ms N --screenshot FILE]
// --demo shows the controls at work in an app-like screen instead of the sheet of components.
// With --run-ms the program walks through the demo by itself (it pushes a screen, goes back,
// presents a sheet), writes the last frame to FILE and ends: 0 when the interface logged no
// error, 2 when it did.
#include <SDL.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "App/LinkLog.h"
#include "Platform/Storage/Files.h"
#include "Platform/System/ProcessSignals.h"
#include "Platform/UI/ImageAssets.h"
#include "Platform/UI/Node.h"
#include "Platform/UI/NodeRef.h"
#include "Platform/UI/Window.h"
#include "Tools/UiGallery/Gallery.h"

namespace {

// Clicks the middle of the first view showing `text`, as the mouse would.
bool click(tavro::ui::Window& window, const std::string& text) {
  auto found = tavro::ui::findNodes(window.tree().root(), tavro::ui::Query::byText(text));
  if (found.empty()) return false;
  tavro::ui::Point p = found.front().frame().center();
  SDL_Window* w = SDL_GetWindowFromID(1);
  int ww = 0, wh = 0, pw = 0, ph = 0;
  SDL_GetWindowSize(w, &ww, &wh);
  SDL_GetWindowSizeInPixels(w, &pw, &ph);
  double ratio = pw > 0 ? double(ww) / pw : 1;
  for (Uint32 type : {SDL_MOUSEBUTTONDOWN, SDL_MOUSEBUTTONUP}) {
    SDL_Event e{};
    e.type = type;
    e.button.button = SDL_BUTTON_LEFT;
    e.button.windowID = SDL_GetWindowID(w);
    e.button.x = int(std::lround(p.x * window.scale() * ratio));
    e.button.y = int(std::lround(p.y * window.scale() * ratio));
    SDL_PushEvent(&e);
  }
  return true;
}

int errorsLogged() {
  int n = 0;
  const std::string text = tavro::LinkLog::text();
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // "MM-dd HH:mm:ss.SSS L ...": the level stands after the 19-character stamp.
    if (end - start > 19 && text[start + 19] == 'E') ++n;
    start = end + 1;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  tavro::ProcessSignals::ignoreBrokenPipes();
  tavro::ui::WindowOptions options;
  options.title = "Ulvo Tavro components";
  bool demo = false;
  long runMs = 0;
  std::string screenshot;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dark") == 0) options.appearance = tavro::ui::Appearance::dark;
    if (std::strcmp(argv[i], "--scale") == 0 && i + 1 < argc) options.scale = std::atof(argv[++i]);
    if (std::strcmp(argv[i], "--demo") == 0) demo = true;
    if (std::strcmp(argv[i], "--run-ms") == 0 && i + 1 < argc) runMs = std::atol(argv[++i]);
    if (std::strcmp(argv[i], "--screenshot") == 0 && i + 1 < argc) screenshot = argv[++i];
  }
  if (options.scale <= 0) options.scale = 2;
  tavro::TempFolder assets("ulvo-gallery");
  tavro::gallery::writeSampleAsset(assets.path());
  tavro::ui::ImageAssets::shared().setFolder(assets.path());
  tavro::ui::Element root =
      demo ? tavro::ui::Element(tavro::gallery::Showcase()) : tavro::ui::Element(tavro::gallery::Gallery(true));
  tavro::ui::Window window(root, options);
  if (!window.isOpen()) return 1;
  if (runMs <= 0) return window.run();

  // The walk through the demo, on the window's own loop.
  struct Step {
    long at;
    const char* click;
  };
  const Step steps[] = {{300, "Push a screen"}, {1100, "Back"}, {1700, "Present a sheet"}};
  std::size_t next = 0;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    long elapsed =
        long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    if (elapsed >= runMs) break;
    if (demo && next < std::size(steps) && elapsed >= steps[next].at) {
      if (!click(window, steps[next].click))
        tavro::LinkLog::error("Gallery", std::string("no \"") + steps[next].click + "\"");
      ++next;
    }
    if (!window.runOnce(std::chrono::milliseconds(8))) break;
  }
  window.tree().setNeedsDisplay();
  window.runOnce(std::chrono::milliseconds(0));
  if (!screenshot.empty() && !window.writeScreenshot(screenshot)) return 3;
  return errorsLogged() == 0 ? 0 : 2;
}
