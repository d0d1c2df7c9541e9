#pragma once

#include <memory>
#include <string>

#include "Link/Companion.h"
#include "Platform/UI/Hosts/HeadlessHost.h"
#include "Platform/UI/UI.h"
#include "UI/Shell/Kit/Route.h"

namespace tavro::test {

// A screen at the root of a navigation stack whose pushed routes show "pushed <route>".
inline ui::Element onStack(ui::Element screen) {
  return ui::NavigationStack(screen.navigationDestination<Route>(
      [](const Route& r) -> ui::Element { return ui::Text(std::string("pushed ") + toString(r)); }));
}

// A host showing `screen` on a stack, with the session in its environment and every animation
// at its end.
inline std::unique_ptr<ui::HeadlessHost> showScreen(ui::Element screen, Companion& companion) {
  auto host = std::make_unique<ui::HeadlessHost>(onStack(std::move(screen)));
  host->environmentObject(companion);
  host->settleAnimations();
  host->update();
  return host;
}

}  // namespace tavro::test
