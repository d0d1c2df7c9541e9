#include "App/UlvoTavroApp.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "App/UiReport.h"
#include "Assistant/Brain/PhoneBrain.h"
#include "Platform/Bluetooth/BluetoothBackend.h"
#include "Platform/Bluetooth/RadioSocket.h"
#include "Platform/Log/LinkLog.h"
#include "Platform/Storage/AppPaths.h"
#include "Platform/Storage/UserDefaults.h"
#include "Platform/System/Application.h"
#include "Platform/System/Bundle.h"
#include "Platform/System/ProcessSignals.h"
#include "Platform/UI/Hosts/Display.h"
#include "Platform/UI/Hosts/Window.h"
#include "UI/Shell/RootView.h"

namespace tavro {

namespace {

constexpr const char* TAG = "UlvoTavro";

const char* USAGE =
    "usage: UlvoTavro [--appearance light|dark] [--open SCREEN]... [--ui-report DIR] [--link] [--version]\n"
    "                 [--help]\n"
    "  --appearance   the window's look (light by default)\n"
    "  --open         start with SCREEN pushed over Home or the gate: touchpad, settings, diagnostics,\n"
    "                 logs, findGlasses, glassesSettings (the glasses' own settings) or tour\n"
    "  --ui-report    write what the window shows to DIR/ui.txt and DIR/screen.png, and when it last\n"
    "                 found no input waiting to DIR/quiet (for tests)\n"
    "  --link         print how the app reaches glasses and exit: \"bluez\" (BlueZ, asked for or found on\n"
    "                 the system bus), \"served\" (a simulated radio is already served) or \"free\"\n"
    "                 (nobody serves it)\n";

struct Options {
  ui::Appearance appearance = ui::Appearance::light;
  std::optional<std::string> uiReport;
  std::vector<Route> opened;
  bool link = false;
};

// The options, or none after --help, --version or a mistake (with the exit status in `status`).
std::optional<Options> parse(int argc, char** argv, int& status) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (a == "--help" || a == "-h") {
      std::fputs(USAGE, stdout);
      status = 0;
      return std::nullopt;
    }
    if (a == "--version") {
      std::printf("UlvoTavro %s\n", Bundle::main().shortVersion().c_str());
      status = 0;
      return std::nullopt;
    }
    if (a == "--link") {
      o.link = true;
    } else if (a == "--appearance") {
      auto v = value();
      if (v == "dark") {
        o.appearance = ui::Appearance::dark;
      } else if (v == "light") {
        o.appearance = ui::Appearance::light;
      } else {
        std::fprintf(stderr, "UlvoTavro: --appearance takes light or dark\n");
        status = 2;
        return std::nullopt;
      }
    } else if (a == "--open") {
      const std::optional<std::string> v = value();
      const std::optional<Route> route = v ? routeNamed(*v) : std::nullopt;
      if (!route) {
        std::fprintf(stderr,
                     "UlvoTavro: --open takes touchpad, settings, diagnostics, logs, findGlasses, glassesSettings "
                     "or tour\n");
        status = 2;
        return std::nullopt;
      }
      o.opened.push_back(*route);
    } else if (a == "--ui-report") {
      o.uiReport = value();
      if (!o.uiReport) {
        std::fprintf(stderr, "UlvoTavro: --ui-report takes a folder\n");
        status = 2;
        return std::nullopt;
      }
    } else {
      std::fprintf(stderr, "UlvoTavro: unknown option %s\n%s", a.c_str(), USAGE);
      status = 2;
      return std::nullopt;
    }
  }
  return o;
}

// How the glasses are reached, as the central will resolve it: BlueZ, a radio someone serves, or
// nobody yet.
const char* linkStatus() {
  if (BluetoothBackendChoice::current() == BluetoothBackend::bluez) return "bluez";
  return RadioSocket::connect(RadioSocket::defaultPath()) ? "served" : "free";
}

}  // namespace

UlvoTavroApp::UlvoTavroApp()
    : delegate_(std::make_unique<AppDelegate>()),
      companion_([]() -> Companion& { return Companion::shared(); }),
      cast_([]() -> CastControl& { return CastControl::shared(); }),
      location_([]() -> PhoneLocation& { return PhoneLocation::shared(); }) {}

ui::Element UlvoTavroApp::body() {
  return RootView(opened_)
      .environmentObject(companion_.get())
      .environmentObject(cast_.get())
      .environmentObject(location_.get());
}

int UlvoTavroApp::main(int argc, char** argv) {
  ProcessSignals::ignoreBrokenPipes();
  int status = 0;
  std::optional<Options> options = parse(argc, argv, status);
  if (!options) return status;
  // Everything the app keeps lives under the home folder; without one it does not start
  // rather than keep its keys and settings somewhere others could prepare.
  try {
    (void)AppPaths::applicationSupport();
  } catch (const AppPaths::NoHomeFolder& e) {
    std::fprintf(stderr, "UlvoTavro: %s\n", e.what());
    return 1;
  }
  if (options->link) {
    std::printf("%s\n", linkStatus());
    return 0;
  }
  // Without a display nobody would see the window, while the session pinned and linked to the
  // glasses: the app says so and ends before anything starts.
  if (std::optional<std::string> why = ui::displayProblem()) {
    ui::reportNoDisplay("UlvoTavro", *why);
    return 1;
  }
  UserDefaults::setReporter([](UserDefaults::Severity severity, const std::string& text) {
    if (severity == UserDefaults::Severity::error) {
      LinkLog::error("UserDefaults", text);
    } else {
      LinkLog::warn("UserDefaults", text);
    }
  });
  // The session carries the phone's assistant, and tells the glasses what the catalogue holds.
  PhoneBrain::installAsDefault();
  LinkLog::note(TAG, "Ulvo Tavro " + Bundle::main().shortVersion() + " starting");

  UlvoTavroApp app;
  // Every way out from here ends the session's threads while the statics they use still exist.
  struct SessionEnd {
    ~SessionEnd() { Companion::endShared(); }
  } sessionEnd;
  app.setOpened(options->opened);
  app.delegate().didFinishLaunching(Application::shared());
  ui::WindowOptions windowOptions;
  windowOptions.appearance = options->appearance;
  ui::Window window(app.body(), windowOptions);
  if (!window.isOpen()) {
    std::fprintf(stderr, "UlvoTavro: no window: %s\n", window.error().c_str());
    return 1;
  }
  std::optional<UiReport> report;
  if (options->uiReport) report.emplace(window, *options->uiReport);
  while (window.runOnce(std::chrono::milliseconds(8))) {
    if (report) report->tick();
  }
  return 0;
}

}  // namespace tavro
