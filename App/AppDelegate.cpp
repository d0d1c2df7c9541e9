#include "App/AppDelegate.h"

#include <chrono>
#include <memory>

#include "Assistant/Models/ModelDownloadService.h"
#include "Cast/CastDiscovery.h"
#include "Link/Companion.h"
#include "Platform/Dispatch/DispatchQueue.h"

namespace tavro {

namespace {

AppDelegate::Services processServices() {
  AppDelegate::Services s;
  s.startSession = [] { Companion::shared().start(); };
  s.launchDownloads = [] { ModelDownloadService::launch(); };
  s.startDiscovery = [] {
    auto discovery = CastDiscovery::make();
    discovery->start();
    return std::function<void()>([discovery] { discovery->stop(); });
  };
  return s;
}

}  // namespace

AppDelegate::AppDelegate() : AppDelegate(processServices()) {}

AppDelegate::AppDelegate(Services services) : services_(std::move(services)) {}

bool AppDelegate::didFinishLaunching(Application& application) {
  // Posted, so the session starts only after the launch has returned.
  DispatchQueue::main().async([start = services_.startSession] { start(); });
  services_.launchDownloads();
  if (application.state() == AppState::background) return true;
  // The scheduled stop holds the only reference to this search: it ends with it.
  std::function<void()> stop = services_.startDiscovery();
  DispatchQueue::main().asyncAfter(
      std::chrono::duration_cast<Duration>(std::chrono::duration<double>(LAUNCH_DISCOVERY_S)), std::move(stop));
  return true;
}

unsigned AppDelegate::supportedInterfaceOrientations(const ui::Window*) const {
  return orientations;
}

}  // namespace tavro
