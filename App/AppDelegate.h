#pragma once

#include <functional>
#include <string>

#include "Platform/System/Application.h"
#include "Platform/UI/Hosts/Orientation.h"

namespace tavro {

namespace ui {
class Window;
}

// The orientation mask every window of the app allows, read and written like a plain number.
// Its value is the windows' own property (portrait at every start), so whoever writes it has the
// windows read it again.
class OrientationMask {
 public:
  operator unsigned() const { return ui::SupportedOrientations::mask(); }  // NOLINT: reads as a mask
  OrientationMask& operator=(unsigned mask) {
    ui::SupportedOrientations::set(mask);
    return *this;
  }
};

// Receives the launch, the windows' orientation question and the wake-ups of background
// transfers. The launch starts the session with the glasses once the launch itself is over,
// re-attaches the model downloads, and in the foreground looks for the glasses' cast endpoint for
// 3 s, so its announcement shows in the log.
class AppDelegate final {
 public:
  static constexpr double LAUNCH_DISCOVERY_S = 3.0;

  // What the launch hands over to; the defaults are the process's own.
  struct Services {
    std::function<void()> startSession;     // Companion::shared().start()
    std::function<void()> launchDownloads;  // ModelDownloadService::launch()
    // ModelDownloadService::handleEventsForBackgroundURLSession(identifier, completion)
    std::function<bool(const std::string& identifier, std::function<void()> completion)> backgroundTransferEvents;
    // Starts a search for the glasses' cast endpoint and gives what stops it.
    std::function<std::function<void()>()> startDiscovery;
  };

  // Portrait alone (2) at start; 26 while the glasses' screen is shown full screen. The cast
  // controller is its only writer.
  static inline OrientationMask orientations;

  AppDelegate();
  explicit AppDelegate(Services services);

  // Main thread, once per process. Always true.
  bool didFinishLaunching(Application& application);
  // The system woke the app for the events of a background transfer session: the download
  // service keeps `completion` when they are its own session's, and calls it once they are
  // delivered; for another session nothing calls it.
  void handleEventsForBackgroundURLSession(const std::string& identifier, std::function<void()> completion);
  // The orientations `window` may take (any window: the answer is the same for all).
  unsigned supportedInterfaceOrientations(const ui::Window* window) const;

 private:
  Services services_;
};

}  // namespace tavro
