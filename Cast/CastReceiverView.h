#pragma once

#include "Cast/CastControl.h"
#include "Platform/UI/UI.h"

namespace tavro {

// The full-screen viewer of a glasses-to-phone cast: the receiver's picture layer over black, a
// waiting placeholder while no picture arrives, and a thin chrome with one stop button that a tap
// anywhere else shows and hides (it hides by itself 3 s after the viewer appears when pictures
// come by then). It fills whatever size it is given; the controller presents and dismisses it.
struct CastReceiverView : ui::View<CastReceiverView> {
  static constexpr double TOP_MARGIN = 54;
  static constexpr double SIDE_MARGIN = 16;
  static constexpr double PLACEHOLDER_SPACING = 10;
  static constexpr double STATUS_MARGIN = 32;
  static constexpr double AUTO_HIDE_S = 3.0;

  ui::ObservedObject<CastControl> cast;
  // The viewer's wish to see the chrome; every new presentation starts with it on.
  ui::State<bool> chrome{true};

  CastReceiverView() : cast(CastControl::shared()) {}
  explicit CastReceiverView(CastControl& control) : cast(control) {}

  ui::Element body() const;

 private:
  ui::Element placeholder(const std::optional<std::string>& status) const;
  ui::Element chromeBar() const;
};

}  // namespace tavro
