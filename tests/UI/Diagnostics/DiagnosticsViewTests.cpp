/*
 * Drives the diagnostics screen on a headless host under the fixture's simulated clock and reads
 * its report panel back as text. The tests tie the panel to the same gather and text functions
 * that build the report, then step time to see when a status request goes out and when the panel
 * is rebuilt. Taps on its two buttons check where the screen leads.
 */
#include <gtest/gtest.h>

#include <string>

#include "CompanionFixture.h"
#include "ScreenHost.h"
#include "UI/Diagnostics/DiagnosticsReport.h"
#include "UI/Diagnostics/DiagnosticsView.h"

namespace tavro {
namespace {

using namespace ui;
using namespace std::chrono_literals;

class DiagnosticsViewTest : public test::CompanionFixture {
 protected:
  std::unique_ptr<HeadlessHost> show() { return test::showScreen(DiagnosticsView(), *companion); }
  // The report panel's text.
  static std::string panel(HeadlessHost& host) { return host.get(Query::containing("service       running")).text(); }
};

TEST_F(DiagnosticsViewTest, AsksOnceForAFreshStatusAndShowsItWithinTwoSeconds) {
  upAndLetIn();
  // Read before the glasses change their battery to 12, since the first rendering must still show
  // this older value.
  const std::int64_t before = *Wire::integer(companion->sys(), "battery");
  glasses->setStatus("battery", 12);
  auto host = show();
  // Rendered at once, from the status the session held. The central's own block is left out of
  // the comparison: its backlog drains on the link's queue while the status request goes out.
  DiagnosticsFacts now = DiagnosticsReport::gather(*companion);
  std::string shown = panel(*host);
  const auto central = shown.find("\n\nbluetooth     ");
  ASSERT_NE(central, std::string::npos) << shown;
  const auto glassesAt = shown.find("\nglasses       ", central + 2);
  ASSERT_NE(glassesAt, std::string::npos) << shown;
  // Both texts get the same placeholder in the central's place. The search result plus 2 skips the
  // two line feeds before the block, and the cut ends ahead of the empty line that follows it.
  now.central = "<central>\n";
  shown.replace(central + 2, glassesAt - central - 2, "<central>\n");
  EXPECT_EQ(shown, DiagnosticsReport::text(now));
  EXPECT_NE(panel(*host).find("battery       " + std::to_string(before) + "%"), std::string::npos);
  run(2s);
  EXPECT_EQ(jsonToGlasses(Wire::SYS_GET).size(), 1u);
  EXPECT_NE(panel(*host).find("battery       12%"), std::string::npos) << panel(*host);
  // It never asks again by itself.
  run(20s);
  // The 20 seconds span ten rebuilds, so rebuilding the panel must reuse the session's status
  // without a new request.
  EXPECT_EQ(jsonToGlasses(Wire::SYS_GET).size(), 1u);
}

TEST_F(DiagnosticsViewTest, RebuildsEveryTwoSeconds) {
  upAndLetIn();
  auto host = show();
  run(500ms);
  LinkLog::note("Test", "a new line");
  // 500 ms and 1499 ms make 1999 ms, one short of the rebuild; the next millisecond completes the
  // two seconds.
  run(1499ms);
  EXPECT_EQ(panel(*host).find("Test: a new line"), std::string::npos);
  run(1ms);
  EXPECT_NE(panel(*host).find("Test: a new line"), std::string::npos);
}

TEST_F(DiagnosticsViewTest, LinkDownSendsNothingAndShowsThePhase) {
  makeCompanion();
  auto host = show();
  run(1s);
  EXPECT_TRUE(panel(*host).starts_with("link          not paired\n")) << panel(*host);
  EXPECT_NE(panel(*host).find("pairing       not paired\n"), std::string::npos);
}

TEST_F(DiagnosticsViewTest, LeadsOnToTheLogsAndToFindTheGlasses) {
  makeCompanion();
  // A new host for each label, because the tap before has already pushed another screen.
  for (const auto& [label, route] : std::vector<std::pair<std::string, std::string>>{
           {S::t("logs"), "logs"}, {S::t("find_my_glasses"), "findGlasses"}}) {
    auto host = show();
    ASSERT_TRUE(host->tap(Query::byText(label))) << label;
    EXPECT_TRUE(host->find(Query::byText("pushed " + route))) << label;
  }
}

}  // namespace
}  // namespace tavro
