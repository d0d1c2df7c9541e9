#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Cast/CastControl.h"
#include "Link/Companion.h"
#include "Platform/System/Application.h"
#include "Platform/UI/Tree/Environment.h"
#include "Platform/UI/Tree/State.h"
#include "Platform/UI/Tree/Task.h"
#include "Platform/UI/Tree/View.h"

namespace tavro {

// The app's main screen and the remote control of the glasses: the wordmark with the glasses and
// settings buttons, the link's status pill, then the glasses' vitals and identity, the touchpad
// row (left out beside the embedded touchpad), cast and capture tiles, where the assistant runs,
// display and sound, power (while the glasses accept it) and the diagnostics row. Only this
// screen turns the session's status poll on and off: on while it is on screen and the app is
// active.
struct HomeView : ui::View<HomeView> {
  static constexpr double TOAST_S = 2.2;
  static constexpr double WATCHDOG_S = 8.0;

  bool hideTouchpad = false;
  ui::EnvironmentObject<Companion> c;
  ui::EnvironmentObject<CastControl> cast;
  ui::Environment<&ui::EnvironmentValues::scenePhase> scenePhase;
  ui::State<bool> showPair{false};
  ui::State<std::optional<std::string>> toast;
  // Copies of the glasses' settings, filled by `applySys` and changed by the controls.
  ui::State<double> brightness{50.0};
  ui::State<double> volume{50.0};
  ui::State<bool> autoBright{false};
  ui::State<std::string> runOn{std::string("auto")};
  ui::State<bool> canPower{false};
  // The power command awaiting confirmation ("restart" or "off").
  ui::State<std::optional<std::string>> powerAsk;
  // The capture in progress: its action, and whether it records until stopped.
  ui::State<std::optional<std::string>> captureMode;
  ui::State<bool> recording{false};
  ui::State<std::int64_t> lastAckSeen{0};
  ui::State<std::optional<ui::TaskHandle>> watchdog;

  HomeView() = default;
  explicit HomeView(bool hideTouchpad) : hideTouchpad(hideTouchpad) {}

  ui::Element body() const;

  // True while the link is up; otherwise the toast asks the user to connect first.
  bool requireLink() const;
  // Shows `text` as the toast for 2.2 s.
  void show(const std::string& text) const;
  // Copies the settings the glasses reported into the controls.
  void applySys() const;
  // A capture tile's tap.
  void onCapture(const std::string& action, bool record) const;
  // (Re)starts the 8 s watchdog of a still capture.
  void armWatchdog() const;
  // Follows the glasses' latest capture acknowledgement.
  void applyAck() const;

  // The identity line under the glasses card.
  std::string identityLine() const;
  // A byte count as whole mebibytes below 1 GiB, else as gibibytes with one decimal.
  static std::string gb(std::int64_t bytes);
  // The "seen" number of the last acknowledgement, 0 while there is none.
  std::int64_t ackCount() const;

 private:
  ui::Element header() const;
  ui::Element pill() const;
  ui::Element toastView() const;
  ui::Element vitals() const;
  ui::Element identityLabel() const;
  ui::Element runOnControl() const;
  ui::Element displayCard() const;
  ui::Element powerButton(const std::string& title, const std::string& symbol, const std::string& value) const;
  ui::Element powerAlert(ui::Element screen) const;
  ui::Element castRow() const;
  ui::Element captureTile(const std::string& icon, const std::string& label, const std::string& action,
                          bool record) const;
};

}  // namespace tavro
