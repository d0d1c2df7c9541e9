#pragma once

#include <optional>
#include <vector>

#include "Cast/CastControl.h"
#include "Link/Companion.h"
#include "Platform/Dispatch/Clock.h"
#include "Platform/UI/Tree/Environment.h"
#include "Platform/UI/Tree/State.h"
#include "Platform/UI/Tree/View.h"
#include "UI/Shell/Kit/Route.h"

namespace tavro {

// The content of the app's window and the owner of its one navigation stack. At the root stands
// the pairing gate while the glasses are not connected, no cast runs and the session was not
// seen connected in the last 4 s; otherwise Home, beside the embedded touchpad from 640 pt of
// width. Every Route pushed by a screen gets its destination here, and the first-run tour covers
// everything at start unless the user switched it off.
struct RootView : ui::View<RootView> {
  static constexpr double twoPaneWidth = 640;
  // A connection seen this recently keeps Home on screen.
  static constexpr Duration GATE_GRACE = std::chrono::seconds(4);
  static constexpr const char* TAG = "RootView";

  ui::EnvironmentObject<Companion> c;
  ui::EnvironmentObject<CastControl> cast;
  ui::State<bool> gate{true};
  // The last time the gate rule saw the session connected, on the monotonic clock, so setting
  // the wall clock back cannot keep the gate away.
  ui::State<std::optional<Instant>> lastUp;
  ui::State<std::vector<Route>> path;
  ui::State<bool> wide{false};
  ui::State<bool> showTour;

  RootView();
  // With these screens already pushed, the last on top (the app's --open).
  explicit RootView(std::vector<Route> opened);
  ui::Element body() const;

  // Re-evaluates whether the gate stands at the root.
  void choose() const;
  // Applies the root's width: two panes from 640 pt on.
  void setWide(double width) const;
  // The screen of a pushed route.
  static ui::Element destination(Route route);
};

}  // namespace tavro
