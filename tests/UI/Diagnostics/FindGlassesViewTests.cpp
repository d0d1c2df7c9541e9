/*
 * Runs the screen that looks for the glasses against a simulated radio, from the scan that starts
 * on opening to pairing from the full list. Most steps follow one pattern: set the radio's state,
 * show the screen, advance the host's clock, then look for the verdict, the spinners, the button
 * title or a toast by text. The radio reports its state only after a delay, so a test has to pass
 * that delay before it can expect a refusal or a running scan. Recorded copies and shares show
 * what the user would hand on.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/System/Pasteboard.h"
#include "Platform/System/Share.h"
#include "ProbeFixture.h"
#include "ScopedService.h"
#include "ScreenHost.h"
#include "UI/Diagnostics/FindGlassesView.h"
#include "UI/Shell/Kit/Theme.h"

namespace tavro {
namespace {

using namespace ui;
using namespace std::chrono_literals;

class FindGlassesViewTest : public test::ProbeFixture {
 protected:
  std::unique_ptr<HeadlessHost> show() { return test::showScreen(FindGlassesView(), *companion); }
  // The verdict paragraph, found by its text.
  static std::optional<NodeRef> verdict(HeadlessHost& host, const std::string& text) {
    return host.find(Query::byText(text));
  }
  // The panel is recognised by a heading that belongs to the environment block, so this works
  // before, during and after a scan.
  static std::string details(HeadlessHost& host) { return host.get(Query::containing("---- phone ----")).text(); }
  static std::size_t spinners(HeadlessHost& host) { return host.findAll(Query::byRole(Role::progress)).size(); }
  // Looks through the whole screen, so it is reliable only for texts that appear nowhere but in
  // the toast.
  static bool toasting(HeadlessHost& host, const std::string& text) {
    return host.find(Query::byText(text)).has_value();
  }
  // Two steps in this order: the radio first has to report that it is on, and only then does the
  // scan's full length start to count.
  static void finishScan(HeadlessHost& host) {
    host.advance(SimRadio::STATE_REPORT_DELAY);
    host.advance(std::chrono::seconds(BleProbe::seconds));
  }

  // Recording versions held for the life of each test, so that it can read back what was copied or
  // shared.
  test::ScopedService<Pasteboard, RecordingPasteboard> pasteboard;
  test::ScopedService<Share, RecordingShare> share;
};

// The button keeps one place through the run: disabled under its scanning title, then enabled as
// "scan again". The report grows at its end only, with the scan section placed after the unchanged
// environment block.
TEST_F(FindGlassesViewTest, OpeningScansAtOnceAndTheVerdictTurnsGood) {
  addGlasses();
  makeCompanion();
  auto host = show();
  auto listening = verdict(*host, S::t("find_listening"));
  ASSERT_TRUE(listening);
  EXPECT_EQ(listening->foreground(), Theme::dim());
  EXPECT_EQ(spinners(*host), 2u);  // the header's and the result's
  ASSERT_TRUE(host->find(Query::byText(S::t("scanning"))));
  EXPECT_FALSE(host->get(Query::byText(S::t("scanning"))).isEnabled());
  EXPECT_EQ(details(*host), BleProbe::environment());

  finishScan(*host);
  auto found = verdict(*host, S::t("scan_found_ours", std::int64_t(1)));
  ASSERT_TRUE(found) << host->dump();
  EXPECT_EQ(found->foreground(), Theme::good());
  EXPECT_EQ(spinners(*host), 0u);
  EXPECT_NE(details(*host).find("---- scan ----"), std::string::npos);
  EXPECT_TRUE(details(*host).starts_with(BleProbe::environment()));
  ASSERT_TRUE(host->find(Query::byText(S::t("scan_again"))));
  EXPECT_TRUE(host->get(Query::byText(S::t("scan_again"))).isEnabled());
  EXPECT_FALSE(host->find(Query::byText(S::t("scan_now"))));
}

// The state is set before the companion exists, so the first report already says off. Passing the
// report delay is enough here, as a refusal does not wait for the scan's length.
TEST_F(FindGlassesViewTest, ARefusalIsAWarningWithTheEnvironmentAsReport) {
  radio->setState(ManagerState::poweredOff);
  makeCompanion();
  auto host = show();
  host->advance(SimRadio::STATE_REPORT_DELAY);
  auto refused = verdict(*host, S::t("bt_off_scan"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->foreground(), Theme::warn());
  EXPECT_EQ(details(*host), BleProbe::environment());
  EXPECT_TRUE(host->find(Query::byText(S::t("scan_again"))));

  // Copy and share hand out the environment block.
  host->tap(Query::byText(S::t("copy_full_report")));
  // Compares the whole list of writes, so a second copy from one tap would fail as well.
  EXPECT_EQ(pasteboard->writes(), (std::vector<std::string>{BleProbe::environment()}));
  host->tap(Query::byText(S::t("send_report")));
  ASSERT_EQ(share->items().size(), 1u);
  EXPECT_EQ(share->items()[0],
            (ShareItem{BleProbe::environment(), S::t("Ulvo Tavro — cannot find the glasses"), S::t("tavro_report")}));
}

// A resetting radio is neither ready nor refused, so even after 30 seconds the screen shows no
// result and offers no new scan.
TEST_F(FindGlassesViewTest, WaitingForBluetoothKeepsTheScanningLook) {
  radio->setState(ManagerState::resetting);
  makeCompanion();
  auto host = show();
  host->advance(30s);
  EXPECT_TRUE(verdict(*host, S::t("find_listening")));
  EXPECT_EQ(spinners(*host), 2u);
  EXPECT_FALSE(host->get(Query::byText(S::t("scanning"))).isEnabled());
  // Before any result, copy hands out the environment block, never an empty text.
  host->tap(Query::byText(S::t("copy_full_report")));
  EXPECT_EQ(pasteboard->writes(), (std::vector<std::string>{BleProbe::environment()}));
}

TEST_F(FindGlassesViewTest, TheFullListScansOnlyWhenItHasNothingToShow) {
  radio->setState(ManagerState::poweredOff);
  makeCompanion();
  auto host = show();
  host->advance(SimRadio::STATE_REPORT_DELAY);  // refused: no devices
  // The radio comes back on, and its report gets through, before the list is opened; otherwise the
  // scan started by the sheet would be refused like the first.
  radio->setState(ManagerState::poweredOn);
  host->advance(SimRadio::STATE_REPORT_DELAY);
  host->tap(Query::byText(S::t("pair_full_list")));
  EXPECT_TRUE(host->hasPresentation());
  EXPECT_TRUE(toasting(*host, S::t("look_for_your_glasses_in_the_list")));
  EXPECT_EQ(test::countInLog("diagnostic scan: unfiltered"), 2);
  EXPECT_FALSE(host->get(Query::byText(S::t("scan_again"))).isEnabled());  // the sheet's, while scanning

  addGlasses();
  finishScan(*host);
  ASSERT_TRUE(host->find(Query::byText("Ulvo")));
  host->tap(Query::byText(S::t("close")));
  EXPECT_FALSE(host->hasPresentation());
  host->tap(Query::byText(S::t("pair_full_list")));
  EXPECT_TRUE(host->hasPresentation());
  // The count was 2 after the sheet opened on an empty list. It stays there when the sheet opens
  // again with a device listed, which shows that the second opening started no scan.
  EXPECT_EQ(test::countInLog("diagnostic scan: unfiltered"), 2);
}

TEST_F(FindGlassesViewTest, PickingPairsThroughTheSessionAndClosesTheSheet) {
  addGlasses();
  makeCompanion();
  companion->start();
  // It offers the same service as the glasses but carries no name, which puts a "(no name)" row in
  // the list for the second half of the test.
  test::Bystander nameless(*radio, std::nullopt, std::nullopt, {Wire::service()}, -75);
  auto host = show();
  finishScan(*host);
  host->tap(Query::byText(S::t("pair_full_list")));
  ASSERT_TRUE(host->find(Query::byText("(no name)")));
  EXPECT_FALSE(host->find(Query::bySymbol("checkmark")));
  host->tap(Query::byText("Ulvo"));

  EXPECT_FALSE(host->hasPresentation());
  // Checked before time moves on: picking closes the sheet and puts the session into searching at
  // once, while the link itself comes up during the 2 seconds that follow.
  EXPECT_EQ(companion->phase(), Companion::Phase::searching(S::t("looking_for_glasses")));
  const std::string name = "Ulvo";
  EXPECT_EQ(test::logLinesOf(BleProbe::TAG).back(),
            "I paired from the full list: " + name + " " + sim->identifier().upper());
  EXPECT_TRUE(toasting(*host, S::t("paired_mac", name)));
  auto paired = verdict(*host, S::t("paired_with_go_home", name));
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->foreground(), Theme::good());
  host->advance(2s);
  EXPECT_EQ(companion->ble().pinnedId(), sim->identifier());
  EXPECT_TRUE(companion->isUp());
  // Together with the 2 seconds above this makes 2.4 s, the time a toast stays.
  host->advance(400ms);
  EXPECT_FALSE(toasting(*host, S::t("paired_mac", name)));

  // The next showing marks the pinned pair; a device without a name pairs under its short id.
  host->tap(Query::byText(S::t("pair_full_list")));
  EXPECT_EQ(host->findAll(Query::bySymbol("checkmark")).size(), 1u);
  host->tap(Query::byText("(no name)"));
  // The first eight characters of the id in capitals, the part before its first dash.
  const std::string shortId = nameless.identifier().upper().substr(0, 8);
  host->advance(100ms);
  EXPECT_EQ(companion->ble().pinnedId(), nameless.identifier());
  EXPECT_EQ(companion->ble().pinnedName(), shortId);
  EXPECT_TRUE(verdict(*host, S::t("paired_with_go_home", shortId)));
}

// Each toast lasts 2.4 s. The copy's toast appears at 0 s and the list's replaces it at 1 s, so
// the first timer ends at 2.4 s and must leave the newer text alone. That one goes at 3.4 s,
// reached here as 1000 + 1400 + 999 + 1 ms.
TEST_F(FindGlassesViewTest, AnOlderToastTimerNeverTakesANewerToast) {
  makeCompanion();
  auto host = show();
  finishScan(*host);
  const std::string copied = S::t("report_copied_paste_it_into_a_message");
  const std::string look = S::t("look_for_your_glasses_in_the_list");
  host->tap(Query::byText(S::t("copy_full_report")));
  EXPECT_TRUE(toasting(*host, copied));
  host->advance(1s);
  host->tap(Query::byText(S::t("pair_full_list")));  // nothing listed: opens and scans
  host->tap(Query::byText(S::t("close")));
  EXPECT_TRUE(toasting(*host, look));
  host->advance(1400ms);  // the copy's timer ends
  EXPECT_TRUE(toasting(*host, look));
  host->advance(999ms);
  EXPECT_TRUE(toasting(*host, look));
  host->advance(1ms);
  EXPECT_FALSE(toasting(*host, look));

  // The same text twice goes 2.4 s after the first.
  host->tap(Query::byText(S::t("copy_full_report")));
  host->advance(1s);
  host->tap(Query::byText(S::t("copy_full_report")));
  // 1000 + 1399 ms is one short of 2.4 s counted from the first tap, so repeating a text does not
  // lengthen its stay.
  host->advance(1399ms);
  EXPECT_TRUE(toasting(*host, copied));
  host->advance(1ms);
  EXPECT_FALSE(toasting(*host, copied));

  pasteboard->setRefuses(true);
  host->tap(Query::byText(S::t("copy_full_report")));
  EXPECT_TRUE(toasting(*host, S::t("could_not_copy_the_report")));
}

// The title goes from scanning straight to "scan again", although an unsupported radio never gets
// to scan, and "scan now" is not shown after the refusal.
TEST_F(FindGlassesViewTest, ScanButtonTitleFollowsTheRun) {
  radio->setState(ManagerState::unsupported);
  makeCompanion();
  auto host = show();
  EXPECT_TRUE(host->find(Query::byText(S::t("scanning"))));
  host->advance(SimRadio::STATE_REPORT_DELAY);
  // A refusal is a result too.
  EXPECT_TRUE(host->find(Query::byText(S::t("scan_again"))));
  EXPECT_FALSE(host->find(Query::byText(S::t("scan_now"))));
  EXPECT_TRUE(verdict(*host, S::t("no_bt_adapter")));
}

// An absent name and an empty one are different cases. Only the absent one falls back to the short
// id, so a test for emptiness in place of presence would change the second result from "" to
// "6D1F0A2E".
TEST(FindGlassesName, PairedUnderItsOwnNameEvenEmptyElseTheShortId) {
  BleProbe::Seen seen;
  seen.id = *Uuid::parse("6d1f0a2e-93b4-4c77-a1d0-5e8f00c2b9a1");
  EXPECT_EQ(FindGlassesView::pairingName(seen), "6D1F0A2E");
  seen.name = "";
  EXPECT_EQ(FindGlassesView::pairingName(seen), "");
  seen.name = "Ulvo G1";
  EXPECT_EQ(FindGlassesView::pairingName(seen), "Ulvo G1");
}

}  // namespace
}  // namespace tavro
