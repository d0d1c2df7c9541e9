#pragma once

#include <string>

#include "Platform/UI/HeadlessHost.h"
#include "Platform/UI/UI.h"
#include "UI/Shell/Route.h"

namespace tavro::test {

// A screen at the root of a navigation stack whose pushed routes show "pushed <route>".
inline ui::Element onStack(ui::Element screen) {
  return ui::NavigationStack(screen.navigationDestination<Route>(
      [](const Route& r) -> ui::Element { return ui::Text(std::string("pushed ") + toString(r)); }));
}

// The nearest button at or above a node (a label's text is found; its button takes the taps).
inline bool enabledAt(ui::HeadlessHost& host, const std::string& text) {
  return host.get(ui::Query::byText(text)).isEnabled();
}

}  // namespace tavro::test
