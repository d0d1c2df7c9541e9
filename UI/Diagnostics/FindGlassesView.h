#pragma once

#include <optional>
#include <string>

#include "Link/Companion.h"
#include "Platform/UI/Drawing/Color.h"
#include "Platform/UI/Tree/Environment.h"
#include "Platform/UI/Tree/State.h"
#include "Platform/UI/Tree/StateObject.h"
#include "Platform/UI/Tree/View.h"
#include "UI/Diagnostics/BleProbe.h"

namespace tavro {

// Find the glasses (Route::findGlasses): the screen for when the phone does not find them. It
// runs the unfiltered diagnostic scan, shows a verdict coloured by outcome and the scan's report,
// hands the report to the pasteboard or the share sheet, and offers every device the scan saw in
// a sheet to pair with by hand. It reaches the link only through the session's pair, kick and
// pinned id; the scanning is the probe's.
struct FindGlassesView : ui::View<FindGlassesView> {
  static constexpr Duration TOAST_FOR = std::chrono::milliseconds(2400);

  ui::EnvironmentObject<Companion> c;
  ui::StateObject<BleProbe> probe;  // one per screen instance
  ui::State<std::string> verdict{ui::lazy([] { return notScannedYet(); })};
  ui::State<ui::Color> verdictColor{ui::lazy([] { return dimColor(); })};
  ui::State<std::string> report;   // the probe's last report
  ui::State<std::string> details;  // the report, or the phone's environment before any
  ui::State<bool> showAll{false};
  ui::State<std::optional<std::string>> toast;

  FindGlassesView() = default;
  ui::Element body() const;

  // The name a device is paired under: its own (even an empty one), else the first 8 characters
  // of its identifier.
  static std::string pairingName(const BleProbe::Seen& seen);

 private:
  static std::string notScannedYet();
  static ui::Color dimColor();

  void scan() const;
  void flash(const std::string& text) const;
  void copy() const;
  std::string currentReport() const;
  ui::Element allDevicesSheet() const;
  void pick(const BleProbe::Seen& seen) const;
};

}  // namespace tavro
