/*
 * Turns the glasses' latest status report into the battery and free-space figures and the identity
 * line. Both read `c->sys()` each time they are built and show a sentence about the link while the
 * report is empty. Once there is a report, each missing entry gets its own placeholder, so a
 * partial report still shows the rest.
 */
#include <iomanip>
#include <locale>
#include <sstream>

#include "Platform/Strings/S.h"
#include "Platform/UI/UI.h"
#include "UI/Home/HomeView.h"
#include "UI/Home/Report.h"
#include "UI/Home/Stat.h"
#include "UI/Shell/Kit/Theme.h"

namespace tavro {

using namespace ui;
using Kind = Companion::Phase::Kind;

Element Stat::body() const {
  return VStack(HorizontalAlignment::leading, 2,
                {Text(value)
                     .font(Font::title().weight(FontWeight::bold))
                     .foregroundColor(color)
                     .contentTransition(ContentTransition::numericText),
                 Text(label).font(Font::caption()).foregroundColor(Theme::dim())})
      .fullWidth(Alignment::leading);
}

std::string HomeView::gb(std::int64_t bytes) {
  constexpr std::int64_t GIB = std::int64_t(1) << 30;
  // The shift drops the remainder, so one byte short of 1 GiB gives "1023 MB", exactly 1 GiB gives
  // "1.0 GB" and 1610612736 bytes give "1.5 GB".
  if (bytes < GIB) return std::to_string(bytes >> 20) + " MB";
  // A point and no grouping, whatever the user's locale.
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << std::fixed << std::setprecision(1) << static_cast<double>(bytes) / 1073741824.0 << " GB";
  return out.str();
}

Element HomeView::vitals() const {
  const Wire::Dict sys = c->sys();
  if (sys.empty()) {
    return Text(c->isUp() ? S::t("asking_the_glasses_how_they_are")
                          : S::t("paired_they_will_connect_on_their_own_when_t"))
        .font(Font::callout())
        .foregroundColor(Theme::dim());
  }
  // -1 stands for a missing figure, and a negative one from the report is treated alike. A battery
  // level of 85.5 counts as missing, while free space may carry a fraction.
  const std::int64_t battery = Report::integer(sys, "battery").value_or(-1);
  const bool charging = Report::boolean(sys, "charging").value_or(false);
  const std::int64_t freeBytes = Report::wholeNumber(sys, "freeBytes").value_or(-1);
  std::string level = "—";
  if (battery >= 0) level = std::string(charging ? "⚡" : "") + std::to_string(battery) + "%";
  // The order decides: charging wins over a low level, so 10% on the charger is not shown as bad.
  // Off the charger 15 is bad and 16 is good.
  Color levelColor = battery < 0    ? Theme::dim()
                     : charging     ? Theme::charge()
                     : battery > 15 ? Theme::good()
                                    : Theme::bad();
  return HStack({Stat(level, S::t(charging ? "vital_charging" : "vital_battery"), levelColor),
                 Stat(freeBytes < 0 ? std::string("—") : gb(freeBytes), S::t("vital_free"), Theme::ink())});
}

std::string HomeView::identityLine() const {
  const Wire::Dict sys = c->sys();
  if (sys.empty()) {
    // Each listed phase returns, so the line below is put together from a report that has entries.
    switch (c->phase().kind) {
      case Kind::connected: return S::t("asking_the_glasses_how_they_are");
      case Kind::notPaired: return S::t("not_paired_tap");
      case Kind::searching:
      case Kind::awaitingApproval: return S::t("paired_they_will_connect_on_their_own_when_t");
    }
  }
  std::string line = Report::text(sys, "device").value_or(S::t("glasses"));
  line += "   ·   Ulvo OS " + Report::text(sys, "rom").value_or("?");
  line += "   ·   wake word “" + Report::text(sys, "wakeWord").value_or(S::t("ulvo")) + "”";
  if (Report::boolean(sys, "dsp").value_or(false)) line += " (on the DSP)";
  return line;
}

Element HomeView::identityLabel() const {
  return Text(identityLine())
      .font(Font::caption())
      .foregroundColor(Theme::dim())
      .multilineTextAlignment(TextAlignment::leading)
      .fullWidth(Alignment::leading)
      .padding(Edges::top, 10)
      .padding(Edges::leading, 6);
}

}  // namespace tavro
