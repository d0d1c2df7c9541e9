/*
 * Decides what stands at the root of the app and wires up everything that can change that
 * decision. choose sets gate from the link, the cast and the time the link was last seen up, while
 * setWide sets wide from the measured width. body turns those two flags into one of three layouts
 * and hands pushed routes to destination. choose runs on appearing, on a change of phase or cast
 * mode, and once a second.
 */
#include "UI/Shell/RootView.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "Platform/Log/LinkLog.h"
#include "Platform/Storage/UserDefaults.h"
#include "Platform/UI/UI.h"
#include "UI/Diagnostics/DiagnosticsView.h"
#include "UI/Diagnostics/FindGlassesView.h"
#include "UI/Diagnostics/LogsView.h"
#include "UI/Home/HomeView.h"
#include "UI/Home/TourView.h"
#include "UI/Settings/GlassesSettingsView.h"
#include "UI/Settings/SettingsView.h"
#include "UI/Shell/Kit/Theme.h"
#include "UI/Shell/PairGateView.h"
#include "UI/Touchpad/TouchpadView.h"

namespace tavro {

using namespace ui;

// "tour_hide" is read once, when the root's state is first made.
RootView::RootView()
    : showTour(lazy([] { return !UserDefaults::standard().boolValue(TourView::HIDE_KEY).value_or(false); })) {}

RootView::RootView(std::vector<Route> opened) : RootView() {
  // The delegated constructor runs first, so showTour is set up as usual and only the path is
  // replaced.
  path = ui::State<std::vector<Route>>(std::move(opened));
}

void RootView::choose() const {
  const Instant now = Clock::shared().now();
  // The grace period counts from the last run that saw the link up, not from the moment it
  // dropped.
  if (c->isUp()) lastUp = now;
  // A link last seen 3.9 s ago still counts as recent; at exactly 4 s it does not. Before any
  // connection lastUp is empty, so there is no grace.
  const bool recent = lastUp->has_value() && now - **lastUp < GATE_GRACE;
  const bool shut = !c->isUp() && cast->mode() == CastControl::Mode::none && !recent;
  if (shut != *gate) gate = shut;
}

void RootView::setWide(double width) const {
  const bool now = width >= twoPaneWidth;
  // Everything below runs only when the width crosses 640, so resizing within one layout neither
  // touches the path nor writes to the log.
  if (now == *wide) return;
  wide = now;
  // Beside Home the touchpad is on screen already: a pushed one would stand twice.
  if (now) path.modify([](std::vector<Route>& p) { std::erase(p, Route::touchpad); });
  const std::string points = std::to_string(static_cast<long long>(std::trunc(width)));
  LinkLog::note(TAG, now ? "wide screen (" + points + " pt): home + touchpad side by side"
                         : "narrow screen (" + points + " pt): one pane");
}

Element RootView::destination(Route route) {
  switch (route) {
    case Route::touchpad: return TouchpadView();
    case Route::settings: return SettingsView();
    case Route::diagnostics: return DiagnosticsView();
    case Route::logs: return LogsView();
    case Route::findGlasses: return FindGlassesView();
    case Route::glassesSettings: return GlassesSettingsView();
    case Route::tour: return TourView();
  }
  return Element();
}

Element RootView::body() const {
  Element root =
      GeometryReader([this](const GeometryProxy& geometry) {
        const double width = geometry.size.width;
        // At 640, Home gets 320, the divider 1 and the touchpad the remaining 319. The floor of
        // 320 matters only below 640, where this element is built too even if it is not selected.
        Element twoPanes =
            HStack(VerticalAlignment::center, 0,
                   {HomeView(true).frame(FixedFrame{.width = std::max(320.0, width / 2)}),
                    Rectangle().fill(Theme::line()).frame(FixedFrame{.width = 1}).ignoresSafeArea(Edges::all),
                    TouchpadView(true)});
        // The gate takes precedence over the width: 0 is the gate, 1 the two panes and 2 Home
        // alone.
        const int shown = *gate ? 0 : *wide ? 1 : 2;
        // onAppear supplies the first width, and onChange the later ones.
        return ZStack(Alignment::center, {Select(shown, {Element(PairGateView()).transition(Transition::opacity()),
                                                         twoPanes.transition(Transition::opacity()),
                                                         Element(HomeView()).transition(Transition::opacity())})})
            .onAppear([this, width] { setWide(width); })
            .onChange(width, [this](const double& w) { setWide(w); });
      })
          .animation(Animation::easeInOut(0.3), *gate)
          .animation(Animation::easeInOut(0.25), *wide)
          .navigationDestination<Route>([](const Route& r) { return destination(r); })
          .navigationBarHidden(true);
  return NavigationStack(path.binding(), root)
      .tint(Theme::accent())
      .fullScreenCover(showTour.binding(), [this] { return Element(TourView([this] { showTour = false; })); })
      .onAppear([this] { choose(); })
      .onChange(c->phase(), [this](const Companion::Phase&) { choose(); })
      .onChange(cast->mode(), [this](const CastControl::Mode&) { choose(); })
      .task([this]() -> Task {
        // The end of the grace period is not an event of the link or the cast, so without this
        // tick the gate would stay away after a drop until something else changed.
        for (;;) {
          co_await sleep(std::chrono::seconds(1));
          choose();
        }
      });
}

}  // namespace tavro
