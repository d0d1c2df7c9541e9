/*
 * Tests the Home screen's controls in both directions: reports from the glasses setting the
 * controls, and user actions sending "set" messages. report() feeds the first direction and sets()
 * reads back the second. Sliders send on release, the picker and toggle on each tap, and power
 * only after a confirmation. Received messages are cleared before a new count starts, so the
 * expected sizes cover only the actions that follow.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "HomeFixture.h"
#include "Platform/Strings/S.h"

namespace tavro {
namespace {

using namespace ui;
using std::chrono::milliseconds;
using Json = Wire::Dict;

class Controls : public test::HomeFixture {
 protected:
  // Home with the link up to the simulated glasses, their first report applied and the record
  // of what reached them cleared.
  void upAndShown() {
    // Home does not apply a report the session already holds, so time has to run after showHome()
    // for a new one to arrive. Without it the power section would be missing.
    upAndLetIn();
    showHome();
    run(milliseconds(300));
    sim->clearReceived();
  }
  // Matches by position, as the slider is not looked up by its title: its top must lie from 1
  // above to just under 40 below the title's bottom edge. For a title ending at 100, tops from 99
  // up to 140 (exclusive) match. It throws when none does, so a caller always gets a real node.
  NodeRef slider(const std::string& titleKey) {
    // The slider of the percent row titled `titleKey`.
    const double y = host->get(Query::byText(S::t(titleKey))).frame().maxY();
    for (auto& s : host->findAll(Query::byRole(Role::slider))) {
      if (s.frame().y >= y - 1 && s.frame().y < y + 40) return s;
    }
    throw std::runtime_error("no slider under " + titleKey);
  }
};

TEST_F(Controls, AFreshHomeShowsTheInitialValuesAndAReportIsAppliedOnlyWhenItCounts) {
  makeCompanion();
  companion->phase = Companion::Phase::connected("Ulvo One");
  // A report the session already holds is not applied when Home comes.
  companion->sys = Json{{"brightness", 10}, {"canPower", true}};
  showHome();
  // These are Home's starting values. The held report said 10, so 50 shows it was not applied, and
  // the power section is absent for the same reason.
  EXPECT_EQ(*home().brightness, 50.0);
  EXPECT_EQ(*home().volume, 50.0);
  EXPECT_FALSE(*home().autoBright);
  EXPECT_EQ(*home().runOn, "auto");
  EXPECT_TRUE(shows(S::t("runon_auto_note")));
  EXPECT_FALSE(section("power"));

  struct Step {
    const char* name;
    Json sys;
    double brightness;
    double volume;
    bool autoBright;
    std::string runOn;
    bool canPower;
  };
  // The steps share one Home, so the expectations accumulate: the second report has no brightness
  // and 73 stays. Values of the wrong kind are skipped in the same way, but any text is accepted
  // for runOn, even "banana". canPower is the exception and is not remembered: a report without
  // it, or with text in its place, turns it off.
  const std::vector<Step> steps{
      {"brightness and power", {{"brightness", 73}, {"canPower", true}}, 73, 50, false, "auto", true},
      {"without power", {{"volume", 20}, {"autoBrightness", true}}, 73, 20, true, "auto", false},
      {"power as text", {{"canPower", "yes"}, {"runOn", "phone"}}, 73, 20, true, "phone", false},
      {"an unknown placement", {{"runOn", "banana"}, {"canPower", true}}, 73, 20, true, "banana", true},
      {"wrong kinds are skipped",
       {{"brightness", "80"}, {"volume", 33.5}, {"autoBrightness", 1}, {"runOn", 3}},
       73,
       20,
       true,
       "banana",
       false},
      {"a report that was no object", Json::object(), 73, 20, true, "banana", false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    report(s.sys);
    EXPECT_EQ(*home().brightness, s.brightness);
    EXPECT_EQ(*home().volume, s.volume);
    EXPECT_EQ(*home().autoBright, s.autoBright);
    EXPECT_EQ(*home().runOn, s.runOn);
    EXPECT_EQ(*home().canPower, s.canPower);
    EXPECT_EQ(section("power"), s.canPower);
  }
  // No segment matches an unknown placement, and the note is the automatic one.
  EXPECT_TRUE(shows(S::t("runon_auto_note")));
  // Emptying the report without a new one (the link went down) changes nothing.
  companion->sys = Json::object();
  host->update();
  EXPECT_EQ(*home().brightness, 73.0);
}

TEST_F(Controls, ASliderDraggedFrom50To80SendsOneSetWhenLetGo) {
  upWithSilentGlasses();
  showHome();
  NodeRef s = slider("brightness");
  const Rect f = s.frame();
  // The thumb's centre travels between points 14 in from either end, hence 28 less than the width.
  // The value 50 therefore sits at x + 14 + half the track.
  const double track = f.width - 28;
  Point thumb{f.x + 14 + 0.5 * track, f.midY()};
  host->touch(0, thumb, TouchPhase::began);
  // Six moves of 5% of the track add up to 30%, which takes the value from 50 to 80. The finger
  // then lifts at the same spot.
  for (int i = 1; i <= 6; ++i) {
    host->touch(0, {thumb.x + track * 0.05 * i, thumb.y}, TouchPhase::moved);
    run(milliseconds(50));
  }
  EXPECT_EQ(*home().brightness, 80.0);
  EXPECT_TRUE(sets().empty()) << "sent while the finger moved";
  host->touch(0, {thumb.x + track * 0.3, thumb.y}, TouchPhase::ended);
  run(milliseconds(200));
  ASSERT_EQ(sets().size(), 1u);
  EXPECT_EQ(sets()[0]["brightness"], 80);
  // The field holds a floating-point number, but the message has to carry a whole one.
  EXPECT_TRUE(sets()[0]["brightness"].is_number_integer());
  EXPECT_TRUE(sets()[0].contains("token"));
  // The volume's own key.
  sim->clearReceived();
  NodeRef v = slider("volume");
  // Starts at the slider's centre, where the thumb rests at the initial 50, and ends at a tenth of
  // the track, which gives 10.
  host->drag(v.frame().center(), {v.frame().x + 14 + 0.1 * (v.frame().width - 28), v.frame().midY()});
  run(milliseconds(200));
  ASSERT_EQ(sets().size(), 1u);
  EXPECT_EQ(sets()[0]["volume"], *home().volume);
  EXPECT_EQ(sets()[0]["volume"], 10);
}

TEST_F(Controls, ThePickerAndTheToggleSendAtOnceAndTheNoteFollows) {
  upWithSilentGlasses();
  showHome();
  tapText(S::t("phone"));
  EXPECT_TRUE(shows(S::t("runon_phone_note")));
  tapText(S::t("glasses"));
  EXPECT_TRUE(shows(S::t("runon_glasses_note")));
  // Two taps switch it on and off again. Neither replaces the other: both messages are expected,
  // in order, after the two from the picker.
  host->tap(Query::byRole(Role::toggle));
  host->tap(Query::byRole(Role::toggle));
  run(milliseconds(200));
  std::vector<Json> s = sets();
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0]["runOn"], "phone");
  EXPECT_EQ(s[1]["runOn"], "glasses");
  EXPECT_EQ(s[2]["autoBrightness"], true);
  EXPECT_EQ(s[3]["autoBrightness"], false);
}

TEST_F(Controls, PowerAsksFirstAndSendsOnlyWhenConfirmed) {
  upAndShown();
  ASSERT_TRUE(section("power"));
  struct Case {
    const char* button;
    const char* title;
    const char* message;
    const char* confirm;
    const char* value;
  };
  for (const Case& c : {Case{"restart", "restart_glasses_q", "restart_glasses_msg", "restart", "restart"},
                        Case{"power_off", "power_off_glasses_q", "power_off_glasses_msg", "power_off", "off"}}) {
    SCOPED_TRACE(c.button);
    // Clearing here, before the cancelled attempt, means the single message expected further down
    // also proves that cancelling sent nothing.
    sim->clearReceived();
    tapText(S::t(c.button));
    ASSERT_TRUE(shows(S::t(c.title)));
    EXPECT_TRUE(shows(S::t(c.message)));
    tapText(S::t("cancel"));
    EXPECT_FALSE(shows(S::t(c.title)));
    EXPECT_FALSE(home().powerAsk->has_value());
    tapText(S::t(c.button));
    // The alert's confirm button is the last text of its caption on screen.
    std::vector<NodeRef> captions = host->findAll(Query::byText(S::t(c.confirm)));
    // One caption belongs to the button in the power section and the other to the alert, which
    // uses the same text.
    ASSERT_GE(captions.size(), 2u);
    host->tap(captions.back());
    run(milliseconds(200));
    EXPECT_FALSE(home().powerAsk->has_value());
    std::vector<Json> s = sets();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0]["power"], c.value);
    // The glasses restart or switch off; bring them back for the next case.
    run(std::chrono::seconds(5));
    // The next case needs the link up, because the power buttons do not respond without it and its
    // question would never appear.
    sim->setOnAir(true);
    run(std::chrono::seconds(4));
  }
}

TEST_F(Controls, WithTheLinkDownEveryControlIsDisabled) {
  makeCompanion();
  showHome();
  // Makes the power section appear although the link is down, so that there is a restart button to
  // tap. The tap must then open no question.
  report(Json{{"canPower", true}});
  for (auto& s : host->findAll(Query::byRole(Role::slider))) EXPECT_FALSE(s.isEnabled());
  EXPECT_FALSE(host->get(Query::byRole(Role::toggle)).isEnabled());
  EXPECT_FALSE(host->get(Query::byRole(Role::picker)).isEnabled());
  tapText(S::t("restart"));
  EXPECT_FALSE(shows(S::t("restart_glasses_q")));
}

}  // namespace
}  // namespace tavro
