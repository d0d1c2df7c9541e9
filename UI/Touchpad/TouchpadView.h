#pragma once

#include <memory>
#include <string>

#include "Link/Companion.h"
#include "Link/PadLink.h"
#include "Platform/UI/UI.h"
#include "UI/Touchpad/DeckKey.h"
#include "UI/Touchpad/PadState.h"

namespace tavro {

// The phone as a remote control for the glasses: a header, a panel that says why the glasses are
// not connected (only while they are not), the pad with its button zone, and the deck of
// navigation keys, which makes way for the phone's keyboard while a text field on the glasses has
// focus. Pushed for the touchpad route, or `embedded` as the right pane of the wide layout. Every
// key, gesture and edit goes through the screen's one `PadLink`, and the glasses are told every
// 20 s while the app is active that the touchpad is open.
class TouchpadView final : public ui::View<TouchpadView> {
 public:
  // Spacing between the deck's keys.
  static constexpr double gap = 6;
  // Height of the button zone along the pad's bottom edge.
  static constexpr double zone = 64;
  static constexpr Duration KEEP_ALIVE = std::chrono::seconds(20);

  TouchpadView() = default;
  // `c` unset: the session of the environment.
  explicit TouchpadView(bool embedded, ui::ObservedObject<Companion> c = {}) : embedded(embedded), c(c) {}

  bool embedded = false;
  ui::ObservedObject<Companion> c;
  ui::Environment<&ui::EnvironmentValues::dismiss> dismiss;
  ui::Environment<&ui::EnvironmentValues::scenePhase> scenePhase;
  ui::State<std::shared_ptr<PadLink>> link{ui::lazy([] { return PadLink::make(); })};
  ui::State<PadState> pad;
  ui::State<bool> typing{false};

  ui::Element body() const;
  // The app is in the foreground.
  bool live() const { return *scenePhase == ScenePhase::active; }
  // Why the glasses are not connected, for the panel.
  static std::string why(const Companion::Phase& phase);
  // The page cross's caption: "scroll_up" without its arrows and the spaces and tabs at its ends.
  static std::string scrollWord();
  static std::string scrollWordOf(std::string text);

 private:
  Companion& session() const;
  ui::Element header() const;
  ui::Element notConnected() const;
  ui::Element padSurface() const;
  ui::Element zoneDrawing(ui::Size size) const;
  ui::Element deck() const;
  // A line of the desktop's own: how the mouse drives the pad, where typing goes.
  static ui::Element desktopHint(const std::string& text, ui::Color color);
  static ui::Element cluster(const std::string& title, DeckKey up, DeckKey left, DeckKey down, DeckKey right);

  ui::EnvironmentObject<Companion> environment_;
};

}  // namespace tavro
