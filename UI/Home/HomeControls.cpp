/*
 * Builds the home screen's controls that change something on the glasses: where the assistant
 * runs, brightness, volume, automatic brightness and power. A changed setting is kept in the
 * screen's own state and also sent through `c->set`; `applySys` later overwrites that state with
 * what the glasses report. Power takes two steps: a button only stores its command in `powerAsk`,
 * and the alert built around that value sends it after the user confirms.
 */
#include "Platform/Strings/S.h"
#include "Platform/UI/UI.h"
#include "UI/Home/HomeView.h"
#include "UI/Home/Report.h"
#include "UI/Shell/Kit/SharedViews.h"

namespace tavro {

using namespace ui;

Element HomeView::runOnControl() const {
  Binding<std::string> selection([this] { return *runOn; },
                                 [this](std::string value) {
                                   runOn = value;
                                   c->set("runOn", Wire::Dict(value));
                                 });
  const std::string& now = *runOn;
  // A value other than "phone" and "glasses" gets the note for auto, even one from a report that
  // matches no segment.
  const char* note = now == "phone" ? "runon_phone_note" : now == "glasses" ? "runon_glasses_note" : "runon_auto_note";
  return VStack(HorizontalAlignment::leading, 10,
                {Text(S::t("run_the_ai_on")).font(Font::callout()).foregroundColor(Theme::dim()),
                 SegmentedPicker("", selection,
                                 std::vector<Segment<std::string>>{
                                     {S::t("auto"), "auto"}, {S::t("glasses"), "glasses"}, {S::t("phone"), "phone"}})
                     .disabled(!c->isUp()),
                 Text(S::t(note)).font(Font::caption()).foregroundColor(Theme::dim())});
}

Element HomeView::displayCard() const {
  const bool up = c->isUp();
  // `applySys` writes `autoBright` itself and not through this binding, so a reported value is not
  // sent back to the glasses.
  Binding<bool> automatic([this] { return *autoBright; },
                          [this](bool on) {
                            autoBright = on;
                            c->set("autoBrightness", Wire::Dict(on));
                          });
  return VStack(
      HorizontalAlignment::leading, 0,
      {PercentSlider(S::t("brightness"), brightness.binding(), up,
                     [this](std::int64_t v) { c->set("brightness", Wire::Dict(v)); }),
       PercentSlider(S::t("volume"), volume.binding(), up, [this](std::int64_t v) { c->set("volume", Wire::Dict(v)); }),
       Toggle(S::t("auto_brightness"), automatic)
           .tint(Theme::accent())
           .foregroundStyle(Theme::ink())
           .disabled(!up)
           .padding(Edges::top, 6)});
}

Element HomeView::powerButton(const std::string& title, const std::string& symbol, const std::string& value) const {
  return Button(
             [this, value] {
               // The link can drop between drawing the button and the tap, so it is checked again
               // here; without it no alert opens.
               if (requireLink()) powerAsk = value;
             },
             HStack(VerticalAlignment::center, 8,
                    {Image::system(symbol).foregroundColor(Theme::accent()), Text(title).foregroundColor(Theme::ink())})
                 .fullWidth()
                 .padding(16)
                 .background(Theme::card(), RoundedRectangle(Theme::radius))
                 .overlay(RoundedRectangle(Theme::radius).stroke(Theme::line(), 1)))
      .buttonStyle(PressScale())
      .disabled(!c->isUp());
}

Element HomeView::powerAlert(Element screen) const {
  const bool restart = *powerAsk == std::optional<std::string>("restart");
  // A pending command is what keeps the alert open, so any other way of closing it has to drop the
  // command too.
  Binding<bool> asking([this] { return powerAsk->has_value(); },
                       [this](bool shown) {
                         if (!shown) powerAsk = std::nullopt;
                       });
  return screen.alert(S::t(restart ? "restart_glasses_q" : "power_off_glasses_q"), asking,
                      {Button(S::t(restart ? "restart" : "power_off"), ButtonRole::destructive,
                              [this] {
                                // The command is sent before it is cleared, and an empty one sends
                                // nothing.
                                if (*powerAsk) c->set("power", Wire::Dict(**powerAsk));
                                powerAsk = std::nullopt;
                              }),
                       Button(S::t("cancel"), ButtonRole::cancel, [this] { powerAsk = std::nullopt; })},
                      S::t(restart ? "restart_glasses_msg" : "power_off_glasses_msg"));
}

void HomeView::applySys() const {
  const Wire::Dict sys = c->sys();
  // An entry that is missing or of the wrong type leaves the control as it stands.
  if (auto v = Report::integer(sys, "brightness")) brightness = static_cast<double>(*v);
  if (auto v = Report::integer(sys, "volume")) volume = static_cast<double>(*v);
  if (auto v = Report::boolean(sys, "autoBrightness")) autoBright = *v;
  if (auto v = Report::text(sys, "runOn")) runOn = *v;
  // Unlike the settings above, a missing flag counts as false, so the power section goes away.
  canPower = Report::boolean(sys, "canPower").value_or(false);
}

}  // namespace tavro
