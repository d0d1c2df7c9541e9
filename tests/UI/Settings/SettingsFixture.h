#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CompanionFixture.h"
#include "Platform/UI/Hosts/HeadlessHost.h"
#include "Platform/UI/UI.h"
#include "UI/Settings/GlassesSettingsView.h"
#include "UI/Shell/Kit/Route.h"

namespace tavro::test {

// One screen pushed on a navigation stack over a root line, as the app's root view shows it, with
// the session and location sharing of a companion fixture in its environment. The tour stands in
// as a line of text; the glasses' settings are the real browser.
template <class Screen>
struct PushedScreen : ui::View<PushedScreen<Screen>> {
  ui::State<std::vector<Route>> path;
  Route route;
  explicit PushedScreen(Route r) : path(std::vector<Route>{r}), route(r) {}
  ui::Element body() const {
    return ui::NavigationStack(
        path.binding(), ui::Text("root").id("root").navigationDestination<Route>([](const Route& r) -> ui::Element {
          if (r == Route::tour) return ui::Text("the tour").id("tour");
          if (r == Route::glassesSettings) return GlassesSettingsView();
          return Screen();
        }));
  }
};

// A session linked up with the simulated glasses and a headless window to show screens in.
struct ScreenFixture : CompanionFixture {
  std::unique_ptr<ui::HeadlessHost> host;

  template <class Screen>
  ui::HeadlessHost& show(Route route) {
    host = std::make_unique<ui::HeadlessHost>(PushedScreen<Screen>(route));
    host->environmentObject(*companion);
    host->environmentObject(*location);
    host->settleAnimations();
    host->update();
    return *host;
  }
  // Moves the clock, so that messages cross the radio and timers fire, and redraws.
  void pass(Duration d) {
    if (host) {
      host->advance(d);
    } else {
      run(d);
    }
  }
  // The nodes with this text that are on screen (a covered screen's are not).
  std::vector<ui::NodeRef> visible(const ui::Query& q) {
    std::vector<ui::NodeRef> out;
    for (const ui::NodeRef& n : host->findAll(q)) {
      if (!n.isHidden()) out.push_back(n);
    }
    return out;
  }
  bool shows(const std::string& text) { return !visible(ui::Query::byText(text)).empty(); }
  // The value assistive technologies hear for the control labelled `label` ("1" for a switch that
  // is on, the position for a slider).
  std::string valueOf(const std::string& label) {
    auto e = host->accessibilityElement(label);
    return e ? e->value : "(no " + label + ")";
  }
  void tearDownHost() { host.reset(); }
  void TearDown() override {
    host.reset();
    CompanionFixture::TearDown();
  }
};

}  // namespace tavro::test
