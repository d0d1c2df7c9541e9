/*
 * Shows one of several logs, chosen by a tab index that selects both the label and the kind to ask
 * for. pull() reads the phone's log directly, but for a log of the glasses it only sends a request
 * and clears the text. The answer arrives as a change of the session's logText, which body()
 * observes and hands to showLog(). The status line also carries the waiting state: the header
 * compares it with the asking text to show that a request is out.
 */
#include "UI/Diagnostics/LogsView.h"

#include <functional>

#include "Platform/Log/LinkLog.h"
#include "Platform/Strings/S.h"
#include "Platform/System/Pasteboard.h"
#include "Platform/UI/UI.h"
#include "UI/Shell/Kit/PressScale.h"
#include "UI/Shell/Kit/ScreenKit.h"
#include "UI/Shell/Kit/SectionHeader.h"

namespace tavro {

using namespace ui;

namespace {

// The phone's tab is the last entry of `kinds`, index 4 of 5. A kind added after it would make
// that new tab read the phone's log.
bool isPhone(int tab) {
  return tab == static_cast<int>(LogsView::kinds.size()) - 1;
}

}  // namespace

// The order must match `kinds`, since the same index picks from both.
std::vector<std::string> LogsView::labels() {
  return {S::t("logs_crashes"), S::t("logs_ulvo_errors"), S::t("logs_all_errors"), S::t("logs_report"),
          SectionHeader::upper(S::t("this_phone"))};
}

// "a\nb" and "a\n" both give 2, while "a\r\nb" gives 1 because its line feed follows a carriage
// return.
std::int64_t LogsView::lines(const std::string& text) {
  if (text.empty()) return 0;
  std::int64_t n = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) ++n;
  }
  return n;
}

std::string LogsView::statusLine(const std::string& label, std::int64_t count) {
  return label + "  \u00b7  " + std::to_string(count) + " lines";
}

// Each path sets both the status and the text, so nothing of the previously chosen log stays under
// the new tab.
void LogsView::pull() const {
  const int i = *tab;
  if (isPhone(i)) {
    text = LinkLog::text();
    status = statusLine(labels()[i], lines(*text));
    return;
  }
  if (c->isUp()) {
    status = S::t("asking_the_glasses");
    // The old log is cleared before the request goes out, so the screen does not show it as the
    // answer while waiting.
    text = std::string();
    // The answer comes later through the session's logText; a refused request waits the same way.
    c->askLog(kinds[i], LINES);
    return;
  }
  status = S::t("not_connected_the_log_is_on_the_glasses");
  text = std::string();
}

void LogsView::showLog() const {
  const int i = *tab;
  // An answer that arrives after the user has moved to the phone's tab is dropped here, so it
  // cannot replace the phone's log.
  if (isPhone(i)) return;
  const auto answer = c->logText();
  if (!answer) return;  // a request is out
  // The label is that of the tab selected now, which need not be the one selected when the request
  // was made.
  status = statusLine(labels()[i], lines(*answer));
  text = *answer;
}

void LogsView::copy() const {
  auto pasteboard = Pasteboard::general();
  pasteboard->setString(*text);
  // The message depends on whether the pasteboard reports text after the write, not on the write
  // itself.
  toast = S::t(pasteboard->hasStrings() ? "copied" : "could_not_copy");
  // Each copy has a timer of its own, never restarted: a second copy's toast goes with the first.
  spawn([this]() -> Task {
    co_await sleep(TOAST_FOR);
    toast = std::nullopt;
  });
}

Element LogsView::tabs() const {
  const auto names = labels();
  Elements faces;
  // The index is captured by value in each button, so every tab keeps its own number after the
  // loop ends.
  for (int i = 0; i < static_cast<int>(names.size()); ++i) {
    const bool selected = i == *tab;
    Element face = Text(names[i])
                       .font(Font::system(10, selected ? FontWeight::bold : FontWeight::regular))
                       .multilineTextAlignment(TextAlignment::center)
                       .lineLimit(2)
                       .minimumScaleFactor(0.8)
                       .foregroundColor(selected ? Theme::onAccent() : Theme::ink())
                       .fullWidth()
                       .padding(EdgeInsets{10, 4, 10, 4});
    face = selected ? face.background(Theme::accent(), RoundedRectangle(12))
                    : face.background(Theme::card(), RoundedRectangle(12))
                          .overlay(RoundedRectangle(12).strokeBorder(Theme::line(), 1));
    faces.push_back(Button(
                        [this, i] {
                          // The tab has to change before pull(), which reads it to decide what to
                          // fetch.
                          withAnimation(Animation::spring(0.25), [&] { tab = i; });
                          pull();
                        },
                        face)
                        .buttonStyle(PressScale()));
  }
  return HStack(6, faces);
}

Element LogsView::actions() const {
  // Copy and share are disabled while there is no text, which includes the time a request is out.
  const bool empty = text->empty();
  const int i = *tab;
  Element shareFace = Image::system("square.and.arrow.up")
                          .font(Font::system(16, FontWeight::semibold))
                          .foregroundColor(Theme::ink())
                          .frame(48, 46)
                          .background(Theme::card(), RoundedRectangle(14))
                          .overlay(RoundedRectangle(14).strokeBorder(Theme::edge(), 1))
                          .opacity(empty ? 0.4 : 1);
  return HStack(10, {
                        Button([this] { pull(); }, TavroButtonLabel(S::t("refresh"))).buttonStyle(PressScale()),
                        Button([this] { copy(); }, TavroButtonLabel(S::t("copy"), false, !empty))
                            .buttonStyle(PressScale())
                            .disabled(empty),
                        ShareLink(*text, S::t("ulvo_log"), labels()[i], shareFace).disabled(empty),
                    });
}

Element LogsView::body() const {
  const std::string& shown = *text;
  // The id is a hash of the text, so a different log counts as a new view and fades in instead of
  // being altered in place. A single space stands in for an empty log.
  Element log = Text(shown.empty() ? " " : shown)
                    .font(Font::system(10, FontWeight::regular, FontDesign::monospaced))
                    .foregroundColor(Theme::ink())
                    .textSelection(true)
                    .fullWidth(Alignment::topLeading)
                    .padding(EdgeInsets{12, 16, 12, 16})
                    .id(AnyId(std::to_string(std::hash<std::string>{}(shown))))
                    .transition(Transition::opacity());
  Element screen =
      VStack(
          HorizontalAlignment::leading, 0,
          {
              TavroHeader(S::t("glasses_logs"), *status == S::t("asking_the_glasses")).padding(Edges::horizontal, 16),
              Text(*status)
                  .font(Font::system(12))
                  .foregroundColor(Theme::dim())
                  .contentTransition(ContentTransition::opacity)
                  .animation(Animation::easeInOut(0.2), *status)
                  .padding(Edges::horizontal, 20)
                  .id("logs.status"),
              tavroRise(tabs().padding(Edges::top, 14).padding(Edges::horizontal, 16), 0),
              tavroRise(actions().padding(Edges::top, 12).padding(Edges::horizontal, 16), 1),
              ScrollView(log, Axes::both).animation(Animation::easeInOut(0.25), shown).fullSize(),
          })
          .fullSize(Alignment::topLeading)
          .background(Theme::bg())
          .navigationBarHidden(true)
          .onAppear([this] { pull(); })
          .onChange(c->logText(), [this](const std::optional<std::string>&) { showLog(); })
          .onChange(c->isUp(), [this](const bool& up) {
            // This fetches the log when the screen was opened without a link and the glasses
            // connect later. Text already on show is kept, since pull() would clear it on a mere
            // reconnect.
            if (up && text->empty()) pull();
          });
  return tavroToast(screen, toast.binding());
}

}  // namespace tavro
