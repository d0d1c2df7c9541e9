/*
 * Tests the part of the Home screen that describes the glasses: its battery and free-space
 * figures, their colours, and the identity line. Most tests build a session without a link, set
 * its phase and `sys` report by hand, and call host->update() to redraw. The last one takes its
 * report from the simulated glasses over the link and then loses it, which joins the two states
 * the others check separately.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "HomeFixture.h"
#include "Platform/Strings/S.h"
#include "UI/Home/Stat.h"

namespace tavro {
namespace {

using namespace ui;
using Phase = Companion::Phase;

class GlassesCard : public test::HomeFixture {
 protected:
  // The pointers lead into the host's current view tree, so tests fetch them again after each
  // update instead of keeping them.
  std::vector<const Stat*> stats() { return test::viewsIn<Stat>(host->root()); }
};

TEST_F(GlassesCard, SizesInMegabytesBelowAGibibyteAndInGibibytesFromIt) {
  struct Case {
    std::int64_t bytes;
    const char* text;
  };
  // Megabytes are cut off, not rounded: 1048575 bytes is one short of a mebibyte and gives 0 MB,
  // and 1073741823 gives 1023 MB. One byte more changes the unit and adds a decimal. The last case
  // is 21 gibibytes plus half of one, so 21.5 GB.
  for (const Case& c :
       {Case{0, "0 MB"}, Case{1048575, "0 MB"}, Case{524288000, "500 MB"}, Case{1073741823, "1023 MB"},
        Case{1073741824, "1.0 GB"}, Case{1610612736, "1.5 GB"}, Case{21 * 1073741824LL + 536870912LL, "21.5 GB"}}) {
    EXPECT_EQ(HomeView::gb(c.bytes), c.text) << c.bytes;
  }
}

TEST_F(GlassesCard, TheExplanationsWhileTheGlassesHaveNotReported) {
  struct Case {
    Phase phase;
    std::string card;
    std::string line;
  };
  const std::string asking = S::t("asking_the_glasses_how_they_are");
  const std::string paired = S::t("paired_they_will_connect_on_their_own_when_t");
  // The card and the identity line share their text except when nothing is paired: the line then
  // invites pairing while the card keeps the paired text.
  const std::vector<Case> cases{
      {Phase::connected("Ulvo One"), asking, asking},
      {Phase::searching(S::t("looking_for_glasses")), paired, paired},
      {Phase::awaitingApproval(), paired, paired},
      {Phase::notPaired(), paired, S::t("not_paired_tap")},
  };
  makeCompanion();
  showHome();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase.describe());
    companion->phase = c.phase;
    host->update();
    EXPECT_EQ(home().identityLine(), c.line);
    EXPECT_TRUE(stats().empty());
    EXPECT_TRUE(shows(c.card));
  }
}

TEST_F(GlassesCard, FiguresColoursAndTheIdentityLineFromTheReport) {
  using Json = Wire::Dict;
  // The ceiling for free space: 2^63 is one more than this and 1e30 far more, and both are
  // expected to show as this value.
  constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
  const std::string glasses = S::t("glasses");
  const std::string ulvo = S::t("ulvo");
  struct Case {
    const char* name;
    Json sys;
    std::string battery;
    std::string batteryLabel;
    Color batteryColor;
    std::string free;
  };
  // Battery needs a whole number: 85.0 counts, while 85.5, a flag and text give a dash in the dim
  // colour. Red ends at 15 and green begins at 16, but charging overrides both, so 10 while
  // charging is not shown as low. Charging without a level still changes the label. Free space is
  // more lenient: it accepts a fraction, though a negative amount or text gives a dash.
  const std::vector<Case> cases{
      {"15 is low", {{"battery", 15}}, "15%", S::t("vital_battery"), Theme::bad(), "—"},
      {"16 is healthy", {{"battery", 16}, {"freeBytes", 0}}, "16%", S::t("vital_battery"), Theme::good(), "0 MB"},
      {"charging", {{"battery", 10}, {"charging", true}}, "⚡10%", S::t("vital_charging"), Theme::charge(), "—"},
      {"charging, no level", {{"charging", true}}, "—", S::t("vital_charging"), Theme::dim(), "—"},
      {"a level with a fraction", {{"battery", 85.5}}, "—", S::t("vital_battery"), Theme::dim(), "—"},
      {"a whole level written with a point", {{"battery", 85.0}}, "85%", S::t("vital_battery"), Theme::good(), "—"},
      {"a flag is no level", {{"battery", true}}, "—", S::t("vital_battery"), Theme::dim(), "—"},
      {"a number as text", {{"battery", "50"}, {"freeBytes", "12"}}, "—", S::t("vital_battery"), Theme::dim(), "—"},
      {"free space", {{"freeBytes", 1610612736}}, "—", S::t("vital_battery"), Theme::dim(), "1.5 GB"},
      {"negative free space", {{"freeBytes", -5}}, "—", S::t("vital_battery"), Theme::dim(), "—"},
      {"free space with a fraction", {{"freeBytes", 1073741824.9}}, "—", S::t("vital_battery"), Theme::dim(), "1.0 GB"},
      {"free space beyond 64 bits", {{"freeBytes", 1e30}}, "—", S::t("vital_battery"), Theme::dim(), HomeView::gb(MAX)},
      {"free space beyond the signed range",
       {{"freeBytes", std::uint64_t(1) << 63}},
       "—",
       S::t("vital_battery"),
       Theme::dim(),
       HomeView::gb(MAX)},
  };
  makeCompanion();
  companion->phase = Phase::connected("Ulvo One");
  showHome();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    companion->sys = c.sys;
    host->update();
    std::vector<const Stat*> s = stats();
    // Both figures are present in this order for every report, even when a value is unknown. Only
    // the lack of a report removes them.
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0]->value, c.battery);
    EXPECT_EQ(s[0]->label, c.batteryLabel);
    EXPECT_EQ(s[0]->color, c.batteryColor);
    EXPECT_EQ(s[1]->value, c.free);
    EXPECT_EQ(s[1]->label, S::t("vital_free"));
    EXPECT_EQ(s[1]->color, Theme::ink());
    EXPECT_TRUE(shows(c.battery));
  }
  // A report with only a battery level shows the fallbacks: the generic name for the device, a
  // question mark for the version and the default wake word.
  companion->sys = Json{{"battery", 15}};
  host->update();
  EXPECT_EQ(home().identityLine(), glasses + "   ·   Ulvo OS ?   ·   wake word “" + ulvo + "”");
  companion->sys = Json{{"device", "Ulvo One"}, {"rom", "2.3.1"}, {"wakeWord", "Hey Frame"}, {"dsp", true}};
  host->update();
  EXPECT_EQ(home().identityLine(), "Ulvo One   ·   Ulvo OS 2.3.1   ·   wake word “Hey Frame” (on the DSP)");
  // A number in place of the device name is treated as missing, and a false `dsp` adds no suffix,
  // so the line equals the first one.
  companion->sys = Json{{"device", 7}, {"dsp", false}};
  host->update();
  EXPECT_EQ(home().identityLine(), glasses + "   ·   Ulvo OS ?   ·   wake word “" + ulvo + "”");
}

TEST_F(GlassesCard, TheSimulatedGlassesReportFillsTheCard) {
  upAndLetIn();
  showHome();
  run(std::chrono::milliseconds(300));
  std::vector<const Stat*> s = stats();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0]->value, "82%");
  EXPECT_EQ(s[1]->value, "21.5 GB");
  EXPECT_EQ(home().identityLine(), "Ulvo One   ·   Ulvo OS 2.3.1   ·   wake word “Ulvo” (on the DSP)");
  // The link goes: the session empties the report and both places explain again.
  sim->setOnAir(false);
  // Leaves time for the session to notice that the glasses are gone, because only then is the
  // report emptied.
  run(std::chrono::seconds(3));
  EXPECT_TRUE(stats().empty());
  EXPECT_EQ(home().identityLine(), S::t("paired_they_will_connect_on_their_own_when_t"));
}

}  // namespace
}  // namespace tavro
