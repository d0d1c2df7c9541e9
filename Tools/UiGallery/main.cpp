// ulvo-ui-gallery: the component gallery in a phone-shaped window (see USAGE below). --demo shows
// the controls at work in an app-like screen instead of the sheet of components. With --run-ms the
// program walks through the demo by itself (it pushes a screen, goes back, presents a sheet),
// writes the last frame to FILE and ends: 0 when the interface logged no error, 2 when it did.
#include <SDL.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "Platform/Log/LinkLog.h"
#include "Platform/Storage/Files.h"
#include "Platform/System/ProcessSignals.h"
#include "Platform/UI/Drawing/ImageAssets.h"
#include "Platform/UI/Hosts/Display.h"
#include "Platform/UI/Hosts/Window.h"
#include "Platform/UI/Tree/Node.h"
#include "Platform/UI/Tree/NodeRef.h"
#include "ProjectVersion.h"
#include "Tools/UiGallery/Gallery.h"

namespace {

const char* const USAGE =
    "usage: ulvo-ui-gallery [--dark] [--scale N] [--demo] [--run-ms N [--screenshot FILE]]\n"
    "The interface layer's components in a phone-shaped window.\n"
    "  --dark             the dark appearance (light by default)\n"
    "  --scale N          pixels per point, above 0 and up to 8 (default 2, less when the display\n"
    "                     is too small)\n"
    "  --demo             the controls at work in an app-like screen instead of the component sheet\n"
    "  --run-ms N         walk through the demo by itself for N ms, then end (0: no error logged,\n"
    "                     2: the interface logged an error, 3: the screenshot could not be written)\n"
    "  --screenshot FILE  with --run-ms, write the last frame to FILE (PNG)\n"
    "  --version, --help\n"
    "It needs a display (DISPLAY or WAYLAND_DISPLAY); SDL_VIDEODRIVER=offscreen runs it without one.\n";

// A runMs of 0 and an empty screenshot both mean "not asked for". The help and version flags are
// only recorded while parsing; main acts on them once the whole line has been accepted, so a bad
// option after --help still ends in the error message.
struct GalleryArgs {
  tavro::ui::Appearance appearance = tavro::ui::Appearance::light;
  double scale = 2;
  bool demo = false;
  long runMs = 0;
  std::string screenshot;
  bool help = false;
  bool version = false;
};

// Nothing, with the reason in `error`, for an unknown option or a bad value.
std::optional<GalleryArgs> parseArgs(int argc, char** argv, std::string& error) {
  GalleryArgs a;
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    // Reads the value after the current option and accepts it only when strtod consumes the whole
    // text: "2x" stops at the x and is refused. The low bound is excluded and the high one
    // included, so a scale of 8 passes and 0 does not. The negated range test also refuses NaN,
    // which fails both comparisons.
    auto number = [&](double low, double high, double& out) {
      char* end = nullptr;
      out = value ? std::strtod(value, &end) : 0;
      if (!value || end == value || *end || !(out > low && out <= high)) {
        error = opt + " needs a number above " + std::to_string(long(low)) + " and up to " + std::to_string(long(high));
        return false;
      }
      // Steps over the value, or the loop would read it next as an unknown option.
      ++i;
      return true;
    };
    if (opt == "--help" || opt == "-h") {
      a.help = true;
    } else if (opt == "--version") {
      a.version = true;
    } else if (opt == "--dark") {
      a.appearance = tavro::ui::Appearance::dark;
    } else if (opt == "--demo") {
      a.demo = true;
    } else if (opt == "--scale") {
      if (!number(0, 8, a.scale)) return std::nullopt;
    } else if (opt == "--run-ms") {
      double ms = 0;
      if (!number(0, 3600000, ms)) return std::nullopt;
      // The fraction is cut, so 1500.9 runs for 1500 ms.
      a.runMs = long(ms);
    } else if (opt == "--screenshot") {
      if (!value || !*value) {
        error = "--screenshot needs a file";
        return std::nullopt;
      }
      a.screenshot = argv[++i];
    } else {
      error = "unknown option " + opt;
      return std::nullopt;
    }
  }
  // Checked after the loop so that --screenshot may stand before or after --run-ms.
  if (!a.screenshot.empty() && a.runMs <= 0) {
    error = "--screenshot needs --run-ms";
    return std::nullopt;
  }
  return a;
}

// Clicks the middle of the first view showing `text`, as the mouse would.
bool click(tavro::ui::Window& window, const std::string& text) {
  auto found = tavro::ui::findNodes(window.tree().root(), tavro::ui::Query::byText(text));
  // The caller turns this false into a logged error.
  if (found.empty()) return false;
  tavro::ui::Point p = found.front().frame().center();
  SDL_Window* w = SDL_GetWindowFromID(1);
  int ww = 0, wh = 0, pw = 0, ph = 0;
  SDL_GetWindowSize(w, &ww, &wh);
  SDL_GetWindowSizeInPixels(w, &pw, &ph);
  // SDL mouse events carry window units, while a point times the scale gives pixels. With a window
  // 400 units and 800 pixels wide the ratio is 0.5, so a point at x = 100 with scale 2 is pixel
  // 200 and goes out as x = 100. A pixel width of 0 falls back to 1 rather than dividing by zero.
  double ratio = pw > 0 ? double(ww) / pw : 1;
  // A click takes both the press and the release, in this order. They are only queued here;
  // nothing has reacted to them yet when this function returns.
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

// Walks the log text line by line and counts those of level E; main derives its exit status from
// the count.
int errorsLogged() {
  int n = 0;
  const std::string text = tavro::LinkLog::text();
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // The last line may lack a newline; it then ends with the text. The step past the end below
    // stops the loop.
    if (end == std::string::npos) end = text.size();
    // "MM-dd HH:mm:ss.SSS L ...": the level stands after the 19-character stamp.
    if (end - start > 19 && text[start + 19] == 'E') ++n;
    start = end + 1;
  }
  return n;
}

}  // namespace

// Arguments come first, so --help, --version and a usage error are answered before a display is
// looked for. After that the sample asset, the window and, with --run-ms, the timed walk follow in
// turn.
int main(int argc, char** argv) {
  tavro::ProcessSignals::ignoreBrokenPipes();
  std::string error;
  const std::optional<GalleryArgs> args = parseArgs(argc, argv, error);
  if (!args) {
    std::fprintf(stderr, "ulvo-ui-gallery: %s\n%s", error.c_str(), USAGE);
    return 2;
  }
  if (args->help) {
    std::fputs(USAGE, stdout);
    return 0;
  }
  if (args->version) return tavro::printVersion("ulvo-ui-gallery");
  if (std::optional<std::string> why = tavro::ui::displayProblem()) {
    tavro::ui::reportNoDisplay("ulvo-ui-gallery", *why);
    return 1;
  }

  tavro::ui::WindowOptions options;
  options.title = "Ulvo Tavro components";
  options.appearance = args->appearance;
  options.scale = args->scale;
  const bool demo = args->demo;
  const long runMs = args->runMs;
  const std::string& screenshot = args->screenshot;
  // Declared before the window and therefore destroyed after it, so the folder object outlives
  // whatever the window still draws from it.
  tavro::TempFolder assets("ulvo-gallery");
  tavro::gallery::writeSampleAsset(assets.path());
  tavro::ui::ImageAssets::shared().setFolder(assets.path());
  tavro::ui::Element root =
      demo ? tavro::ui::Element(tavro::gallery::Showcase()) : tavro::ui::Element(tavro::gallery::Gallery(true));
  tavro::ui::Window window(root, options);
  if (!window.isOpen()) {
    tavro::ui::reportNoDisplay("ulvo-ui-gallery", window.error());
    return 1;
  }
  // Without --run-ms the window's own loop takes over and its result becomes the exit status.
  if (runMs <= 0) return window.run();

  // The walk through the demo, on the window's own loop.
  struct Step {
    // Milliseconds since the start of the walk. The steps must stand in rising order, because the
    // loop looks only at the next one.
    long at;
    const char* click;
  };
  // The gaps leave each screen time to settle before its successor is clicked. A run shorter than
  // a step's time never reaches it: with --run-ms 1500 the sheet is not presented and the last
  // frame shows the state after "Back".
  const Step steps[] = {{300, "Push a screen"}, {1100, "Back"}, {1700, "Present a sheet"}};
  std::size_t next = 0;
  // A steady clock, so a change of the system time cannot stretch or skip the walk.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    long elapsed =
        long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    if (elapsed >= runMs) break;
    // At most one step is taken per pass, and a late one is taken on the next pass rather than
    // dropped. Without --demo no step is clicked and the loop just keeps the window going until
    // the time is up.
    if (demo && next < std::size(steps) && elapsed >= steps[next].at) {
      if (!click(window, steps[next].click))
        tavro::LinkLog::error("Gallery", std::string("no \"") + steps[next].click + "\"");
      // Moves on after a miss as well, so a missing text is logged once and not on every pass.
      ++next;
    }
    // A false result ends the walk early, but the screenshot and the error count below still
    // follow.
    if (!window.runOnce(std::chrono::milliseconds(8))) break;
  }
  // Asks for a fresh drawing and gives the window one more pass to make it, so that the picture
  // shows the final state and not an earlier frame.
  window.tree().setNeedsDisplay();
  window.runOnce(std::chrono::milliseconds(0));
  // A failed screenshot is reported ahead of logged errors: with both, the status is 3.
  if (!screenshot.empty() && !window.writeScreenshot(screenshot)) return 3;
  return errorsLogged() == 0 ? 0 : 2;
}
