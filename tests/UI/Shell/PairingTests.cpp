#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Strings/S.h"
#include "Platform/UI/UI.h"
#include "ScreenFixture.h"
#include "UI/Shell/Kit/PairSheet.h"
#include "UI/Shell/PairGateView.h"

namespace tavro {
namespace {

using namespace ui;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Phase = Companion::Phase;

class Pairing : public test::ScreenFixture {
 protected:
  // Pinning and unbinding are written on the link's own queue: wait for it, then redraw.
  void settleLink() {
    DispatchQueue::settleAll();
    host->update();
  }
  // More glasses advertising under another name.
  GlassesSim& addOther(const std::string& name, int rssi) {
    GlassesSimOptions o;
    o.name = name;
    o.localName = name;
    o.rssi = rssi;
    others.push_back(std::make_unique<GlassesSim>(radio->connect(), o));
    clock->settle();
    return *others.back();
  }
  bool listed(const std::string& name) {
    for (const auto& g : companion->seenGlasses()) {
      if (g.name == name) return true;
    }
    return false;
  }
  // Closes the sheet in one of its four ways, then checks that nothing is listed any more: new
  // glasses that start advertising stay out of the session's sightings.
  void expectListingStoppedAfter(const std::string& name) {
    EXPECT_FALSE(host->hasPresentation()) << "the sheet is still open";
    addOther(name, -50);
    run(seconds(2));
    EXPECT_FALSE(listed(name)) << name << " was listed after the sheet closed";
  }

  std::vector<std::unique_ptr<GlassesSim>> others;
};

TEST_F(Pairing, TheGateSaysWhatTheLinkDoesInEachPhase) {
  const std::string looking = S::t("looking_for_glasses");
  struct Case {
    const char* name;
    Phase phase;
    PairGateView::Texts texts;
    bool steps;
    bool tryAgain;
  };
  const std::vector<Case> cases{
      {"not paired",
       Phase::notPaired(),
       {S::t("gate_title_pair"), S::t("gate_body_pair"), S::t("gate_pair_button"), false},
       true,
       false},
      {"awaiting approval",
       Phase::awaitingApproval(),
       {S::t("gate_title_approve"), S::t("waiting_for_approval"), S::t("gate_other_glasses"), true},
       false,
       true},
      {"searching for the pinned pair",
       Phase::searching(looking),
       {S::t("gate_title_searching"), S::t("paired_they_will_connect_on_their_own_when_t"), S::t("gate_other_glasses"),
        true},
       false,
       true},
      {"searching, with the link's own words",
       Phase::searching("Bluetooth is off"),
       {S::t("gate_title_searching"), "Bluetooth is off", S::t("gate_other_glasses"), true},
       false,
       true},
      {"connected", Phase::connected("Ulvo One"), {"", "", S::t("gate_other_glasses"), false}, false, true},
  };
  makeCompanion();
  show(PairGateView());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PairGateView::texts(c.phase), c.texts);
    companion->phase = c.phase;
    host->update();
    if (!c.texts.title.empty()) {
      EXPECT_TRUE(shows(c.texts.title));
    }
    if (!c.texts.body.empty()) {
      EXPECT_TRUE(shows(c.texts.body));
    }
    EXPECT_TRUE(shows(c.texts.primary));
    EXPECT_EQ(shows(S::t("gate_step_pair")), c.steps);
    EXPECT_EQ(shows("2"), c.steps);
    EXPECT_EQ(shows(S::t("try_again")), c.tryAgain);
  }
}

TEST_F(Pairing, PickingFromTheGatePinsThePairAndTheGateWaitsForIt) {
  addGlasses();
  makeCompanion();
  run(SimRadio::STATE_REPORT_DELAY);
  companion->start();
  show(PairGateView());
  tapText(S::t("gate_pair_button"));
  ASSERT_TRUE(host->hasPresentation());
  // Nothing seen yet: the spinner row alone under the section's header.
  EXPECT_TRUE(shows(S::t("looking_for_glasses")));
  EXPECT_TRUE(host->find(Query::byRole(Role::progress)));
  run(milliseconds(500));
  ASSERT_TRUE(shows("Ulvo"));
  EXPECT_FALSE(shows(S::t("looking_for_glasses")));
  EXPECT_FALSE(showsSymbol("checkmark"));
  EXPECT_FALSE(shows(S::t("unbind_glasses")));
  tapText("Ulvo");
  settleLink();
  // Pinned, and the sheet closed itself; the gate now waits, telling what the session does (the
  // glasses are in range, so it is already connecting to them).
  EXPECT_EQ(companion->ble().pinnedId(), sim->identifier());
  EXPECT_FALSE(host->hasPresentation());
  EXPECT_TRUE(shows(S::t("gate_title_searching")));
  EXPECT_TRUE(PairGateView::texts(companion->phase()).waiting);
  EXPECT_TRUE(shows(PairGateView::texts(companion->phase()).body)) << companion->phase().describe();
  expectListingStoppedAfter("Later");
  // The pinned glasses let the phone in.
  run(seconds(2));
  EXPECT_TRUE(companion->isUp()) << companion->phase().describe();
}

TEST_F(Pairing, RowsStrongestFirstWithTheCheckmarkOnThePinnedPair) {
  startPinned();
  addOther("Ulvo", -75);  // the same name, told apart by its identifier
  addOther("Spare", -62);
  show(PairGateView());
  tapText(PairGateView::texts(companion->phase()).primary);
  run(milliseconds(600));
  std::vector<std::string> names;
  for (const auto& g : companion->seenGlasses()) names.push_back(g.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Ulvo", "Spare", "Ulvo"}));
  std::vector<NodeRef> rows;
  for (auto& n : host->findAll(Query::byText("Ulvo"))) rows.push_back(n);
  ASSERT_EQ(rows.size(), 2u);
  // One checkmark, on the strongest row: the pinned pair.
  std::vector<NodeRef> marks = host->findAll(Query::bySymbol("checkmark"));
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_NEAR(marks[0].frame().midY(), rows[0].frame().midY(), 1);
  EXPECT_TRUE(shows(S::t("unbind_glasses")));
  // The close button only closes.
  tapText(S::t("close"));
  EXPECT_EQ(companion->ble().pinnedId(), sim->identifier());
  expectListingStoppedAfter("After close");
}

TEST_F(Pairing, UnbindingAsksFirstAndACancelChangesNothing) {
  startPinned();
  show(PairGateView());
  tapText(PairGateView::texts(companion->phase()).primary);
  run(milliseconds(500));
  tapText(S::t("unbind_glasses"));
  ASSERT_TRUE(shows(S::t("do_you_want_to_unbind_from_the_current_ulvo")));
  tapText(S::t("cancel"));
  EXPECT_FALSE(shows(S::t("do_you_want_to_unbind_from_the_current_ulvo")));
  EXPECT_TRUE(shows(S::t("unbind_glasses"))) << "the sheet closed on cancel";
  EXPECT_TRUE(companion->ble().isPaired());
  tapText(S::t("unbind_glasses"));
  tapText(S::t("unbind"));
  settleLink();
  EXPECT_FALSE(companion->ble().isPaired());
  EXPECT_EQ(companion->phase(), Phase::notPaired());
  expectListingStoppedAfter("After unbind");
  // Back at the gate: nothing pinned, the three steps.
  EXPECT_TRUE(shows(S::t("gate_title_pair")));
}

TEST_F(Pairing, ASwipeDownClosesTheSheetAndStopsTheListing) {
  addGlasses();
  makeCompanion();
  run(SimRadio::STATE_REPORT_DELAY);
  companion->start();
  show(PairGateView());
  tapText(S::t("gate_pair_button"));
  run(milliseconds(500));
  ASSERT_TRUE(listed("Ulvo"));
  ASSERT_TRUE(host->dismissPresentation());
  expectListingStoppedAfter("After swipe");
  // Opened again, the sheet shows the earlier sightings at once, without the spinner row.
  tapText(S::t("gate_pair_button"));
  EXPECT_TRUE(shows("Ulvo"));
  EXPECT_FALSE(shows(S::t("looking_for_glasses")));
}

}  // namespace
}  // namespace tavro
