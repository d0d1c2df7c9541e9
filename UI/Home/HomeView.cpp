/*
 * Puts the home screen together and ties it to the link. `body` stacks the sections that the other
 * methods build, lays the toast, the pairing sheet and the power alert over them, and registers
 * the observers through which news arrives: a status report goes to `applySys`, a capture
 * acknowledgement to `applyAck` and a cast message to the toast. The methods are const yet change
 * what is shown, because they write through the `ui::State` members.
 */
#include "UI/Home/HomeView.h"

#include <chrono>

#include "Platform/Strings/S.h"
#include "Platform/System/Bundle.h"
#include "Platform/UI/UI.h"
#include "UI/Shell/Kit/PairSheet.h"
#include "UI/Shell/Kit/Route.h"
#include "UI/Shell/Kit/RowLabel.h"
#include "UI/Shell/Kit/SharedViews.h"

namespace tavro {

using namespace ui;
using Kind = Companion::Phase::Kind;

// Belongs in tap handlers, not in code that builds the view, because a failed check already shows
// the toast. Callers simply return on false.
bool HomeView::requireLink() const {
  if (c->isUp()) return true;
  show(S::t("connect_to_your_glasses_first"));
  return false;
}

void HomeView::show(const std::string& text) const {
  // The write is animated so that the transition in `toastView` plays as the toast enters.
  withAnimation([&] { toast = text; });
  // Every toast clears whatever shows 2.2 s after it came, the toast of a later call included.
  // The copy shares the screen's value, so a clear after the screen has gone touches nothing.
  auto clear = toast;
  spawn([clear]() -> Task {
    // The constant is a double in seconds, so it passes through a fractional duration first; whole
    // seconds would turn 2.2 into 2.
    co_await sleep(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(TOAST_S)));
    withAnimation([&] { clear = std::nullopt; });
  });
}

Element HomeView::header() const {
  const bool up = c->isUp();
  const std::string version = S::format(S::tr("version_caption", "v%@"), {Bundle::main().shortVersion()});
  // The button only raises the flag; the sheet in `body` is bound to it and opens the pairing
  // view.
  Element glasses = Button([this] { showPair = true; }, Image::system(up ? "eyeglasses" : "eyeglasses.slash")
                                                            .font(Font::title3())
                                                            .foregroundColor(up ? Theme::accent() : Theme::dim())
                                                            .frame(44, 44)
                                                            .background(Theme::card(), RoundedRectangle(12)));
  Element settings = NavigationLink(Route::settings, Image::system("gearshape")
                                                         .font(Font::title3())
                                                         .foregroundColor(Theme::ink())
                                                         .frame(44, 44)
                                                         .background(Theme::card(), RoundedRectangle(12)));
  // The buttons lie over the wordmark instead of beside it, so their widths cannot push it off
  // centre.
  return ZStack(Alignment::top,
                {VStack(HorizontalAlignment::center, 6,
                        {Image("tavro_wordmark").resizable().scaledToFit().frame(FixedFrame{.height = 64}),
                         Text(version).font(Font::caption2()).foregroundColor(Theme::hint())})
                     .fullWidth(),
                 HStack({glasses, Spacer(), settings}).padding(Edges::top, 6)})
      .padding(Edges::top, 8);
}

Element HomeView::pill() const {
  const Companion::Phase phase = c->phase();
  std::string text;
  Color color;
  switch (phase.kind) {
    case Kind::searching:
      // While searching, the phase carries the whole text to show; when connected, it carries only
      // the name that goes into the sentence.
      text = phase.text;
      color = Theme::accent();
      break;
    case Kind::connected:
      text = S::t("connected_to_name", phase.text);
      color = Theme::good();
      break;
    case Kind::notPaired:
      text = S::t("not_paired_tap");
      color = Theme::dim();
      break;
    case Kind::awaitingApproval:
      text = S::t("waiting_for_approval");
      color = Theme::warn();
      break;
  }
  // A tap calls `kick` in every phase, connected included.
  return StatusPill(text, color, [this] { c->kick(); });
}

Element HomeView::toastView() const {
  return IfLet(*toast, [](const std::string& text) {
    return Text(text)
        .font(Font::callout())
        .foregroundColor(Theme::ink())
        .padding(Edges::horizontal, 16)
        .padding(Edges::vertical, 12)
        .background(Theme::cardHi(), Capsule())
        .padding(Edges::bottom, 24)
        .transition(Transition::move(Edge::bottom).combined(Transition::opacity()));
  });
}

Element HomeView::body() const {
  // The order of the pushes is the order on screen. A list is used because the touchpad and power
  // sections may be left out.
  Elements column{header(), pill().padding(Edges::top, 4), SectionHeader(S::t("glasses")), Card(vitals()),
                  NavigationLink(Route::findGlasses, identityLabel())};
  if (!hideTouchpad) {
    column.push_back(SectionHeader(S::t("control")));
    column.push_back(
        NavigationLink(Route::touchpad, RowLabel::withSymbol(S::t("touchpad_keyboard"), "hand.point.up.left"))
            .buttonStyle(PressScale()));
  }
  column.push_back(SectionHeader(S::t("cast")));
  column.push_back(castRow());
  column.push_back(SectionHeader(S::t("capture")));
  // The third argument is both the command sent and the name kept in `captureMode`, so it has to
  // equal the "mode" in the glasses' acknowledgement or the tile will not light up. The flag marks
  // the captures that run until stopped: false for a photo, true for a video.
  column.push_back(HStack(10, {captureTile("ic_cap_photo", "photo", "photo", false),
                               captureTile("ic_cap_ar_photo", "ar_photo", "ar_photo", false),
                               captureTile("ic_cap_video", "video", "video", true),
                               captureTile("ic_cap_ar_video", "ar_video", "ar_video", true)}));
  // Two empty fillers give the second row's tiles the width of the first row's.
  column.push_back(HStack(10, {captureTile("ic_cap_screenshot", "screenshot", "screenshot", false),
                               captureTile("ic_cap_screenrec", "screen_rec", "screenrec", true),
                               Element(Color::clear()).fullWidth(), Element(Color::clear()).fullWidth()})
                       .padding(Edges::top, 10));
  column.push_back(SectionHeader(S::t("assistant")));
  column.push_back(Card(runOnControl()));
  column.push_back(SectionHeader(S::t("display_and_sound")));
  column.push_back(Card(displayCard()));
  // Starts out false, so the section stays hidden until a report has allowed power commands.
  if (*canPower) {
    column.push_back(SectionHeader(S::t("power")));
    column.push_back(HStack(10, {powerButton(S::t("restart"), "arrow.clockwise", "restart"),
                                 powerButton(S::t("power_off"), "power", "off")}));
  }
  column.push_back(SectionHeader(S::t("connection")));
  column.push_back(NavigationLink(Route::diagnostics, RowLabel::withSymbol(S::t("diagnostics"), "stethoscope"))
                       .buttonStyle(PressScale()));
  column.push_back(Spacer(40));

  // The toast is laid over the scroll view and not inside the column, so it stays at the bottom
  // edge wherever the user has scrolled.
  Element screen = ScrollView(VStack(HorizontalAlignment::center, 0, std::move(column)).padding(Edges::horizontal, 16))
                       .background(Theme::bg())
                       .overlay(toastView(), Alignment::bottom)
                       .sheet(showPair.binding(), [] { return Element(PairSheet()); });
  // Sending the app to the background need not make the screen disappear, so the scene phase is
  // watched besides appearing and disappearing. The reports are followed by their numbers,
  // `sysSeq` and `ackCount`, instead of by comparing their contents.
  return powerAlert(screen)
      .onAppear([this] { c->watch(true); })
      .onDisappear([this] { c->watch(false); })
      .onChange(*scenePhase, [this](const ScenePhase& phase) { c->watch(phase == ScenePhase::active); })
      .onChange(c->sysSeq(), [this](const std::int64_t&) { applySys(); })
      .onChange(cast->message(),
                [this](const std::optional<std::string>& message) {
                  // A message that is withdrawn is a change as well; it shows nothing and leaves a
                  // visible toast to its own timer.
                  if (message) show(*message);
                })
      .onChange(ackCount(), [this](const std::int64_t&) { applyAck(); });
}

}  // namespace tavro
