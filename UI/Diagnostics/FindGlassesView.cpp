/*
 * Runs a scan, shows its outcome and lets the user pair with a device by hand. scan() starts the
 * probe, whose callback fills the verdict, its colour, the report and the details; body() and the
 * sheet read those states and the probe's live device list. A tap in the sheet goes through
 * pick(), which pairs, closes the sheet and leaves its confirmation on the screen. Every way to
 * start a scan leads to scan(), which ignores the request while one is running.
 */
#include "UI/Diagnostics/FindGlassesView.h"

#include <algorithm>
#include <limits>

#include "Link/SeenGlasses.h"
#include "Platform/Log/LinkLog.h"
#include "Platform/Strings/S.h"
#include "Platform/System/Pasteboard.h"
#include "Platform/UI/UI.h"
#include "UI/Shell/Kit/Card.h"
#include "UI/Shell/Kit/ListItem.h"
#include "UI/Shell/Kit/PressScale.h"
#include "UI/Shell/Kit/RowLabel.h"
#include "UI/Shell/Kit/ScreenKit.h"
#include "UI/Shell/Kit/SectionHeader.h"
#include "UI/Shell/Kit/SignalBars.h"

namespace tavro {

using namespace ui;

namespace {

// The first 8 characters of an identifier's canonical text.
std::string shortId(const Uuid& id) {
  return id.upper().substr(0, 8);
}

// The probe's signal value is 64 bits wide; clamping before the cast keeps an extreme value at the
// nearest int instead of letting it wrap to an unrelated strength.
int barsRssi(std::int64_t rssi) {
  return static_cast<int>(
      std::clamp<std::int64_t>(rssi, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// One device of the full list: what it is, its short id, its signal and whether it is the pinned
// pair.
Element deviceRow(const BleProbe::Seen& d, bool pinned) {
  return HStack({
      Image::system(d.ours ? "eyeglasses" : "dot.radiowaves.right")
          .foregroundColor(d.ours ? Theme::accent() : Theme::dim())
          .frame(FixedFrame{.width = 24}),
      VStack(HorizontalAlignment::leading, 2,
             {
                 Text(d.name.value_or("(no name)")).foregroundColor(Theme::ink()),
                 Text(shortId(d.id) + (d.ours ? "  \u00b7  Ulvo OS" : ""))
                     .font(Font::caption().design(FontDesign::monospaced))
                     .foregroundColor(Theme::dim()),
             }),
      Spacer(),
      SignalBars(barsRssi(d.rssi)),
      If(pinned, Image::system("checkmark").foregroundColor(Theme::accent())),
  });
}

}  // namespace

std::string FindGlassesView::notScannedYet() {
  return S::t("not_scanned_yet");
}

Color FindGlassesView::dimColor() {
  return Theme::dim();
}

// A device that reports an empty name keeps it; only an absent name falls back to the short id.
std::string FindGlassesView::pairingName(const BleProbe::Seen& seen) {
  return seen.name ? *seen.name : shortId(seen.id);
}

// Until a scan has delivered a report, the phone's environment stands in, so copying and sharing
// have something to send even during the first scan.
std::string FindGlassesView::currentReport() const {
  return report->empty() ? BleProbe::environment() : *report;
}

void FindGlassesView::scan() const {
  // The screen's task, the scan row, the sheet's button and the full-list row can all ask for a
  // scan. This check makes a second request harmless: it neither restarts the probe nor resets the
  // verdict.
  if (probe->running()) return;
  verdict = S::t("find_listening");
  verdictColor = Theme::dim();
  // The outcome replaces the listening text set above. The report is stored twice because
  // `details` may hold the environment before it, while `report` stays empty until now and so
  // tells whether a scan has delivered.
  probe->run([this](const std::string& v, const std::string& r, bool found) {
    verdict = v;
    verdictColor = found ? Theme::good() : Theme::warn();
    report = r;
    details = r;
  });
}

// The timer takes its own copy of the text, since the reference parameter may be gone when it
// fires.
void FindGlassesView::flash(const std::string& text) const {
  toast = text;
  // The texts are compared, not tokens: a newer toast is never taken away by an older timer.
  spawn([this, text]() -> Task {
    co_await sleep(TOAST_FOR);
    // If A is shown at 0 s and B at 1 s, A's timer fires at 2.4 s, finds B and leaves it; B goes
    // at 3.4 s.
    if (*toast == text) toast = std::nullopt;
  });
}

void FindGlassesView::copy() const {
  auto pasteboard = Pasteboard::general();
  pasteboard->setString(currentReport());
  // Success is judged by asking the pasteboard whether it holds text after the write.
  flash(S::t(pasteboard->hasStrings() ? "report_copied_paste_it_into_a_message" : "could_not_copy_the_report"));
}

// One name is worked out first and used for the pairing, the log note, the toast and the verdict,
// so they agree. The sheet is closed before the toast is raised, as the toast belongs to the
// screen beneath it.
void FindGlassesView::pick(const BleProbe::Seen& seen) const {
  const std::string name = pairingName(seen);
  c->pair(SeenGlasses{seen.id, name, barsRssi(seen.rssi), Clock::shared().wallNow()});
  c->kick();
  showAll = false;
  LinkLog::note(BleProbe::TAG, "paired from the full list: " + name + " " + seen.id.upper());
  flash(S::t("paired_mac", name));
  verdict = S::t("paired_with_go_home", name);
  verdictColor = Theme::good();
}

// Built as the screen's own content (not a view of its own), so its buttons act as the screen:
// the toast of a pick outlives the sheet it closes. The screen rebuilds with every change of the
// probe, and the sheet's content with it.
Element FindGlassesView::allDevicesSheet() const {
  const bool running = probe->running();
  const auto devices = probe->devices();
  const auto pinned = c->ble().pinnedId();
  // With no devices the section holds one placeholder row, which tells a scan in progress from one
  // not yet made.
  Elements rows;
  if (devices.empty()) {
    rows.push_back(HStack(12, {
                                  If(running, ProgressView()),
                                  Text(S::t(running ? "scanning" : "not_scanned_yet")).foregroundColor(Theme::dim()),
                              }));
  }
  // The list animates on the order and membership of these ids, so a device that appears or moves
  // is animated while a mere change of signal is not.
  std::vector<std::string> ids;
  for (const auto& d : devices) ids.push_back(d.id.upper());
  rows.push_back(ForEach(
      devices, [](const BleProbe::Seen& d) { return d.id.upper(); },
      [this, pinned](const BleProbe::Seen& d) {
        // The device is captured by copy because the list is local to this build and the tap comes
        // later. With no pinned pair the comparison is false for every row, so no checkmark shows.
        return Button([this, d] { pick(d); }, deviceRow(d, pinned == d.id));
      }));
  Element list =
      List({Section(S::t("look_for_your_glasses_in_the_list"), rows)})
          .animation(Animation::spring(0.3), ids)
          .navigationTitle(S::t("pair_full_list"))
          .navigationBarTitleDisplayMode(TitleDisplayMode::inlined)
          .toolbar({
              ToolbarItem{ToolbarPlacement::cancellationAction, Button(S::t("close"), [this] { showAll = false; })},
              ToolbarItem{ToolbarPlacement::primaryAction,
                          Button(S::t("scan_again"), [this] { scan(); }).disabled(running)},
          });
  return NavigationStack(list);
}

Element FindGlassesView::body() const {
  const bool running = probe->running();
  Element resultRow =
      HStack(
          VerticalAlignment::top, 12,
          {
              If(running,
                 ProgressView().tint(Theme::accent()).transition(Transition::scale().combined(Transition::opacity()))),
              Text(*verdict)
                  .font(Font::system(15))
                  .foregroundColor(*verdictColor)
                  .lineSpacing(3)
                  .contentTransition(ContentTransition::opacity),
          })
          .animation(Animation::spring(0.3), *verdict)
          .animation(Animation::spring(0.3), running);
  // The title has three states: scanning, never scanned, and scanned before. An empty report marks
  // the second, so the title turns to "scan_again" only once a report has come in.
  const char* scanTitle = running ? "scanning" : report->empty() ? "scan_now" : "scan_again";
  Element share = ShareLink(currentReport(), S::t("Ulvo Tavro — cannot find the glasses"), S::t("tavro_report"),
                            RowLabel(S::t("send_report"), std::nullopt, std::string("square.and.arrow.up")))
                      .buttonStyle(PressScale());
  Element column = VStack(
      HorizontalAlignment::center, 0,
      {
          TavroHeader(S::t("find_my_glasses"), running),
          tavroRise(SectionHeader(S::t("what_this_does")), 0),
          tavroRise(Card(Text(S::t("find_intro")).font(Font::system(15)).foregroundColor(Theme::dim()).lineSpacing(3)),
                    0),
          tavroRise(
              ListItem(S::t(scanTitle), std::nullopt, std::string("dot.radiowaves.left.and.right"), [this] { scan(); })
                  .disabled(running)
                  .padding(Edges::top, 10),
              1),
          tavroRise(SectionHeader(S::t("result")), 2),
          tavroRise(Card(resultRow), 2),
          tavroRise(ListItem(S::t("pair_full_list"), std::nullopt, std::string("list.bullet"),
                             [this] {
                               // The hint is raised on the screen, not inside the sheet that opens
                               // next.
                               flash(S::t("look_for_your_glasses_in_the_list"));
                               showAll = true;
                               // Devices from an earlier scan are listed at once; a new scan
                               // starts only when there are none.
                               if (probe->devices().empty()) scan();
                             })
                        .padding(Edges::top, 10),
                    3),
          tavroRise(ListItem(S::t("copy_full_report"), std::nullopt, std::string("doc.on.doc"), [this] { copy(); })
                        .padding(Edges::top, 10),
                    3),
          tavroRise(share.padding(Edges::top, 10), 4),
          tavroRise(SectionHeader(S::t("details")), 5),
          tavroRise(TavroMono(*details, 10).animation(Animation::easeInOut(0.25), *details), 5),
          Spacer(40),
      });
  Element screen = ScrollView(column.padding(Edges::horizontal, 16))
                       .background(Theme::bg())
                       .navigationBarHidden(true)
                       .sheet(showAll.binding(), [this] { return allDevicesSheet(); })
                       .onAppear([this] {
                         // Once a report exists, appearing again leaves the details alone, so the
                         // result is not replaced by the environment.
                         if (report->empty()) details = BleProbe::environment();
                       })
                       .task([this]() -> Task {
                         // A scan starts without a tap when the task runs. The co_return makes the
                         // lambda a coroutine, as a Task needs, though it waits for nothing.
                         scan();
                         co_return;
                       });
  // The toast is laid over the finished screen and shares its state with flash() through the
  // binding.
  return tavroToast(screen, toast.binding());
}

}  // namespace tavro
