/*
 * Drives the log screen through a headless host against simulated glasses and compares three
 * records: the log requests the glasses received, the text the session last stored, and what the
 * screen shows. A check made straight after a tap sees the waiting state, while one made after
 * run(1s) sees the answer. Tabs 0 to 3 ask the glasses for a log, whereas tab 4 reads the app's
 * own LinkLog at once. The session has to exist before show() is called, because the host is given
 * a reference to it. The last test needs no host and checks only the line counting and the status
 * text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CompanionFixture.h"
#include "Platform/System/Pasteboard.h"
#include "Platform/System/Share.h"
#include "ScopedService.h"
#include "ScreenHost.h"
#include "UI/Diagnostics/LogsView.h"
#include "UI/Shell/Kit/SectionHeader.h"

namespace tavro {
namespace {

using namespace ui;
using namespace std::chrono_literals;

class LogsViewTest : public test::CompanionFixture {
 protected:
  std::unique_ptr<HeadlessHost> show() { return test::showScreen(LogsView(), *companion); }
  // Indexes labels() without a range check, so `tab` has to stay within 0 to 4, the tabs used
  // here.
  static std::string label(int tab) { return LogsView::labels()[tab]; }
  // The status line and the log on show.
  static std::string status(HeadlessHost& host) { return host.get(Query::byId("logs.status")).text(); }
  // A log with no text reads as a single space here, which is why tests expect " " and not "".
  static std::string shown(HeadlessHost& host) { return host.get(Query::byRole(Role::scroll)).text(); }
  static bool busy(HeadlessHost& host) { return host.find(Query::byRole(Role::progress)).has_value(); }
  // The session's last answer is on show under the tab's label.
  void expectShowsAnswer(HeadlessHost& host, int tab) {
    // A failed ASSERT leaves only this helper: it prevents the dereference below, but the calling
    // test carries on.
    ASSERT_TRUE(companion->logText());
    const std::string log = *companion->logText();
    EXPECT_EQ(shown(host), log);
    EXPECT_EQ(status(host), LogsView::statusLine(label(tab), LogsView::lines(log)));
  }
  bool copyEnabled(HeadlessHost& host) { return host.get(Query::byText(S::t("copy"))).isEnabled(); }
  // Lists the kinds in the order the glasses received them. The list grows over the whole test, so
  // expectations name every request so far, not just the latest. Each request is also checked to
  // ask for 200 lines.
  std::vector<std::string> kindsAsked() const {
    std::vector<std::string> out;
    for (const auto& d : jsonToGlasses(Wire::LOG_GET)) {
      EXPECT_EQ(Wire::integer(d, "lines"), 200);
      out.push_back(*Wire::text(d, "kind"));
    }
    return out;
  }

  // The recorders collect what the screen copies or shares so that a test can read it back. As
  // fixture members they are built anew for each test.
  test::ScopedService<Pasteboard, RecordingPasteboard> pasteboard;
  test::ScopedService<Share, RecordingShare> share;
};

TEST_F(LogsViewTest, OpensOnTheCrashLogOfTheGlasses) {
  upAndLetIn();
  auto host = show();
  // No time has run since the screen opened, so this block sees the request still unanswered:
  // progress showing, no text, nothing to copy.
  EXPECT_EQ(status(*host), S::t("asking_the_glasses"));
  EXPECT_TRUE(busy(*host));
  EXPECT_FALSE(copyEnabled(*host));
  EXPECT_EQ(shown(*host), " ");
  run(1s);
  EXPECT_EQ(kindsAsked(), (std::vector<std::string>{"crashes"}));
  expectShowsAnswer(*host, 0);
  EXPECT_FALSE(busy(*host));
  EXPECT_TRUE(copyEnabled(*host));
}

TEST_F(LogsViewTest, EachGlassesTabAsksForItsKindAndTappingItAgainAsksAgain) {
  upAndLetIn();
  auto host = show();
  run(1s);
  // The position in this list is the tab number. Tab 4 has no entry because it asks the glasses
  // for nothing.
  const std::vector<std::string> kinds = {"crashes", "ulvo", "all", "report"};
  std::vector<std::string> asked = {"crashes"};
  // The repeated 3 taps a tab that is already selected and must still send a request. Ending on 0
  // leaves the crash log selected for the refresh below, which then makes the seventh request
  // after the six in `asked`.
  for (int tab : {1, 2, 3, 3, 0}) {
    host->tap(Query::byText(label(tab)));
    EXPECT_EQ(status(*host), S::t("asking_the_glasses"));
    run(1s);
    asked.push_back(kinds[tab]);
    EXPECT_EQ(kindsAsked(), asked);
    expectShowsAnswer(*host, tab);
  }
  // Refresh asks for the selected log again, and the same answer is shown again.
  host->tap(Query::byText(S::t("refresh")));
  EXPECT_EQ(status(*host), S::t("asking_the_glasses"));
  run(1s);
  EXPECT_EQ(kindsAsked().back(), "crashes");
  EXPECT_EQ(kindsAsked().size(), asked.size() + 1);
  EXPECT_EQ(shown(*host), *companion->logText());
}

TEST_F(LogsViewTest, ThePhoneTabReadsTheAppLogAndIgnoresLateAnswers) {
  upAndLetIn();
  auto host = show();
  run(1s);
  LinkLog::note("Test", "one");
  // The line feed inside this note counts too: "one", "two" and "and a half" make the 3 lines
  // expected in the status.
  LinkLog::note("Test", "two\nand a half");
  host->tap(Query::byText(label(0)));  // a request goes out ...
  host->tap(Query::byText(label(4)));  // ... and the phone tab is picked before it is answered
  const std::string phone = LinkLog::text();
  EXPECT_EQ(shown(*host), phone);
  EXPECT_EQ(status(*host), LogsView::statusLine(SectionHeader::upper(S::t("this_phone")), 3));
  EXPECT_EQ(label(4), SectionHeader::upper(S::t("this_phone")));
  run(1s);
  // Proves that the late answer did reach the session, so the next check shows the screen ignoring
  // it rather than nothing having arrived.
  EXPECT_NE(*companion->logText(), phone);
  EXPECT_EQ(shown(*host), phone);
  // Not followed live: a new pull reads it again.
  LinkLog::note("Test", "later");
  EXPECT_EQ(shown(*host), phone);
  host->tap(Query::byText(S::t("refresh")));
  EXPECT_EQ(shown(*host), LinkLog::text());
}

TEST_F(LogsViewTest, AnEmptyPhoneLogCountsNoLines) {
  // No link is brought up, since the phone tab does not need the glasses.
  makeCompanion();
  auto host = show();
  // Has to come before the tap, because the tap is the moment the phone log is read.
  LinkLog::clear();
  host->tap(Query::byText(label(4)));
  EXPECT_EQ(status(*host), SectionHeader::upper(S::t("this_phone")) + "  \u00b7  0 lines");
  EXPECT_EQ(shown(*host), " ");
  EXPECT_FALSE(copyEnabled(*host));
}

TEST_F(LogsViewTest, LinkDownThenUpAsksWithoutATap) {
  startPinned();
  auto host = show();
  EXPECT_EQ(status(*host), S::t("not_connected_the_log_is_on_the_glasses"));
  EXPECT_FALSE(busy(*host));
  EXPECT_FALSE(copyEnabled(*host));
  // The first second brings the link up, and the second one leaves time for the request and its
  // answer. Nothing is tapped in between.
  run(1s);
  ASSERT_TRUE(companion->isUp());
  run(1s);
  EXPECT_EQ(kindsAsked(), (std::vector<std::string>{"crashes"}));
  expectShowsAnswer(*host, 0);
  const std::string log = *companion->logText();

  // The link going down keeps what is shown; coming up again asks nothing while a log is shown.
  radio->dropLink(sim->identifier(), std::string("out of range"));
  // Long enough for the session to notice the loss, yet short enough that it has not reconnected.
  run(100ms);
  ASSERT_FALSE(companion->isUp());
  EXPECT_EQ(shown(*host), log);
  EXPECT_EQ(status(*host), LogsView::statusLine(label(0), LogsView::lines(log)));
  run(3s);
  ASSERT_TRUE(companion->isUp());
  EXPECT_EQ(kindsAsked().size(), 1u);
}

TEST_F(LogsViewTest, AnEmptyAnswerIsShownAndTheLinkComingUpAsksAgain) {
  upAndLetIn();
  auto host = show();
  run(1s);
  // An empty answer that nobody asked for replaces the crash log. It counts as an answer, with 0
  // lines, but not as a log on show, so the returning link sends a second "crashes" request,
  // unlike in the test above.
  glasses->send(Wire::LOG, {});
  run(500ms);
  EXPECT_EQ(status(*host), LogsView::statusLine(label(0), 0));
  EXPECT_EQ(shown(*host), " ");
  EXPECT_FALSE(copyEnabled(*host));
  radio->dropLink(sim->identifier(), std::string("out of range"));
  run(3s);
  ASSERT_TRUE(companion->isUp());
  EXPECT_EQ(kindsAsked(), (std::vector<std::string>{"crashes", "crashes"}));
}

TEST_F(LogsViewTest, AnAnswerIsShownUnderTheTabSelectedWhenItArrives) {
  upAndLetIn();
  auto host = show();                  // asks for "crashes"
  host->tap(Query::byText(label(1)));  // and at once for "ulvo"
  // An answer the glasses send before they have read either request.
  glasses->send(Wire::LOG, toBytes("an earlier log"));
  // Advances one millisecond at a time, for at most 100, and stops as soon as the early text is
  // stored. A longer step could let the real answers overwrite it before the checks.
  for (int i = 0; i < 100 && !companion->logText(); ++i) run(1ms);
  ASSERT_EQ(companion->logText(), "an earlier log");
  EXPECT_EQ(shown(*host), "an earlier log");
  EXPECT_EQ(status(*host), LogsView::statusLine(label(1), 1));
  // Both requests are answered by now, and the later text has replaced the early one on screen.
  run(1s);
  EXPECT_EQ(kindsAsked(), (std::vector<std::string>{"crashes", "ulvo"}));
  EXPECT_EQ(shown(*host), *companion->logText());
  EXPECT_NE(shown(*host), "an earlier log");
}

TEST_F(LogsViewTest, CopyToastsForTwoSecondsFromTheFirstCopy) {
  upAndLetIn();
  auto host = show();
  run(1s);
  const std::string log = *companion->logText();
  host->tap(Query::byText(S::t("copy")));
  EXPECT_EQ(pasteboard->writes(), (std::vector<std::string>{log}));
  EXPECT_TRUE(host->find(Query::byText(S::t("copied"))));
  run(1500ms);
  host->tap(Query::byText(S::t("copy")));
  // 1500 + 499 ms is 1999 ms after the first copy, so the toast is still up; one more millisecond
  // reaches 2000 and it is gone. The second copy therefore does not extend it.
  run(499ms);
  EXPECT_TRUE(host->find(Query::byText(S::t("copied"))));
  run(1ms);
  EXPECT_FALSE(host->find(Query::byText(S::t("copied"))));

  // A refused write shows a different toast, which also has to be gone after two seconds.
  pasteboard->setRefuses(true);
  host->tap(Query::byText(S::t("copy")));
  EXPECT_TRUE(host->find(Query::byText(S::t("could_not_copy"))));
  run(2s);
  EXPECT_FALSE(host->find(Query::byText(S::t("could_not_copy"))));
}

TEST_F(LogsViewTest, ShareHandsOverTheLogWithItsTab) {
  upAndLetIn();
  auto host = show();
  host->tap(Query::bySymbol("square.and.arrow.up"));  // nothing to share yet
  EXPECT_TRUE(share->items().empty());
  run(1s);
  host->tap(Query::bySymbol("square.and.arrow.up"));
  ASSERT_EQ(share->items().size(), 1u);
  EXPECT_EQ(share->items()[0], (ShareItem{*companion->logText(), S::t("ulvo_log"), label(0)}));
}

TEST(LogsViewLines, CountsLineFeedsButNotCarriageReturnPairs) {
  // The count is the line feeds not preceded by a carriage return, plus one, except that empty
  // text gives 0. So "a\nb\n" is 3 because the final feed opens another line, and "a\n\r\nb" is 2
  // because only its first feed counts.
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"", 0}, {"one", 1}, {"a\nb", 2}, {"a\nb\n", 3}, {"a\r\nb", 1}, {"\n", 2}, {"a\rb", 1}, {"a\n\r\nb", 2},
  };
  for (const auto& [text, n] : cases) EXPECT_EQ(LogsView::lines(text), n) << text;
  EXPECT_EQ(LogsView::statusLine("Crashes", 12), "Crashes  \u00b7  12 lines");
}

}  // namespace
}  // namespace tavro
