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
  s.backgroundTransferEvents = [](const std::string& identifier, std::function<void()> completion) {
    return ModelDownloadService::handleEventsForBackgroundURLSession(identifier, std::move(completion));
  };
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

void AppDelegate::handleEventsForBackgroundURLSession(const std::string& identifier, std::function<void()> completion) {
  // Whether the events were the download service's changes nothing here.
  (void)services_.backgroundTransferEvents(identifier, std::move(completion));
}

unsigned AppDelegate::supportedInterfaceOrientations(const ui::Window*) const {
  return orientations;
}

}  // namespace tavro
