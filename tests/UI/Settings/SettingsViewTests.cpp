#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "Platform/Audio/ScriptedMicrophone.h"
#include "Platform/Strings/S.h"
#include "Platform/System/Application.h"
#include "Platform/System/Bundle.h"
#include "Platform/System/DeviceFacts.h"
#include "Platform/System/UrlOpener.h"
#include "ScopedService.h"
#include "SettingsFixture.h"
#include "UI/Settings/SettingsView.h"
#include "UI/Shell/Kit/SectionHeader.h"

namespace tavro {
namespace {

using namespace ui;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Lines = std::vector<std::string>;

struct SettingsViewTest : test::ScreenFixture {
  void TearDown() override {
    SettingsView::setSponsorURLForTesting(std::nullopt);
    test::ScreenFixture::TearDown();
  }
  HeadlessHost& open() { return show<SettingsView>(Route::settings); }

  // The switch labelled with the text of `key`, as assistive technologies reach it.
  std::optional<AccessibilityElement> control(const std::string& key) {
    for (const AccessibilityElement& e : host->accessibilityElements()) {
      if (e.label == S::t(key) && e.node && e.node->impl().role() == Role::toggle) return e;
    }
    return std::nullopt;
  }
  bool isOn(const std::string& key) {
    auto e = control(key);
    return e && e->value == "1";
  }
  void flip(const std::string& key) {
    auto e = control(key);
    ASSERT_TRUE(e && e->action) << key;
    e->action();
    host->update();
  }
  // The text after `label` on screen: a label-and-value row's value.
  std::string valueAfter(const std::string& label) {
    auto texts = visible(Query::byRole(Role::text));
    for (std::size_t i = 0; i + 1 < texts.size(); ++i) {
      if (texts[i].text() == label) return texts[i + 1].text();
    }
    return "(no " + label + ")";
  }
  std::string micHint() { return valueAfter(S::t("phone_mic_toggle")); }
  std::string locationHint() { return valueAfter(S::t("share_location")); }
  std::string deniedText() { return S::t("phone_mic_text") + " (" + S::t("phone_mic_denied") + ")"; }
  Lines retries() {
    Lines out;
    for (const std::string& call : brain->take()) {
      if (call.rfind("retryPhoneMic", 0) == 0) out.push_back(call);
    }
    return out;
  }
  void tapSponsor() { ASSERT_TRUE(host->tap(Query::byText(S::t("sponsor_ulvo")))); }
};

TEST_F(SettingsViewTest, OnFirstStartBothSwitchesAreOffWithTheirHints) {
  makeCompanion();
  open();
  EXPECT_FALSE(isOn("phone_mic_toggle"));
  EXPECT_FALSE(isOn("share_location"));
  EXPECT_EQ(micHint(), S::t("phone_mic_hint"));
  EXPECT_EQ(locationHint(), S::t("share_location_hint"));
  EXPECT_TRUE(shows(S::t("settings")));
  EXPECT_TRUE(shows(SectionHeader::upper(S::t("language"))));
  EXPECT_TRUE(shows(SectionHeader::upper(S::t("this_phone"))));
  // The models card stands in the column.
  EXPECT_FALSE(visible(Query::containing(SectionHeader::upper(S::t("ondevice_ai")))).empty());
}

// The switch shows the preference as it was when the screen was made; the screen reads it again
// only when it is made anew.
TEST_F(SettingsViewTest, TheMicrophoneSwitchReadsThePreferenceOncePerVisit) {
  makeCompanion();
  CompanionBrain::setPhoneMicForRoom(true);
  open();
  EXPECT_TRUE(isOn("phone_mic_toggle"));
  CompanionBrain::setPhoneMicForRoom(false);
  pass(seconds(1));
  EXPECT_TRUE(isOn("phone_mic_toggle"));
  host.reset();
  open();
  EXPECT_FALSE(isOn("phone_mic_toggle"));
}

TEST_F(SettingsViewTest, TheMicrophoneSwitchFollowsTheRecordPermission) {
  struct Case {
    const char* name;
    RecordPermission permission;
    ScriptedMicrophone::Answer answer;
    int asked;    // permission questions
    int retried;  // the assistant decided again
    bool denied;  // the hint tells why
  };
  const std::vector<Case> cases = {
      {"denied", RecordPermission::denied, ScriptedMicrophone::Answer::grant, 0, 0, true},
      {"granted", RecordPermission::granted, ScriptedMicrophone::Answer::grant, 0, 1, false},
      {"asked, granted", RecordPermission::undetermined, ScriptedMicrophone::Answer::grant, 1, 1, false},
      {"asked, refused", RecordPermission::undetermined, ScriptedMicrophone::Answer::refuse, 1, 0, true},
  };
  makeCompanion();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompanionBrain::setPhoneMicForRoom(false);
    ScriptedMicrophone::Script script;
    script.permission = c.permission;
    script.answer = c.answer;
    test::ScopedService<MicrophoneBackend, ScriptedMicrophone> mic(script);
    open();
    companion->phoneMicProblem = std::string("the microphone stopped");
    brain->take();
    flip("phone_mic_toggle");
    pass(milliseconds(10));  // the answer to the question comes on the main queue
    EXPECT_TRUE(isOn("phone_mic_toggle"));
    EXPECT_TRUE(CompanionBrain::phoneMicForRoom());
    EXPECT_EQ(mic->permissionRequests(), c.asked);
    EXPECT_EQ(retries().size(), static_cast<std::size_t>(c.retried));
    EXPECT_EQ(micHint(), c.denied ? deniedText() : S::t("phone_mic_hint"));

    // Off: the problem goes, the preference with it, and the assistant closes the microphone.
    flip("phone_mic_toggle");
    EXPECT_FALSE(CompanionBrain::phoneMicForRoom());
    EXPECT_EQ(retries().size(), 1u);
    EXPECT_EQ(micHint(), S::t("phone_mic_hint"));
    host.reset();
  }
}

// The answer to the permission question can come after the screen has gone; it still reaches the
// assistant, which belongs to the session.
TEST_F(SettingsViewTest, APermissionAnswerAfterTheScreenHasGoneStillRetriesTheAssistant) {
  makeCompanion();
  ScriptedMicrophone::Script script;
  script.permission = RecordPermission::undetermined;
  script.answer = ScriptedMicrophone::Answer::hold;
  test::ScopedService<MicrophoneBackend, ScriptedMicrophone> mic(script);
  open();
  brain->take();
  flip("phone_mic_toggle");
  EXPECT_EQ(mic->permissionRequests(), 1);
  EXPECT_TRUE(retries().empty());
  host.reset();
  mic->answerPermission(true);
  run(milliseconds(10));
  EXPECT_EQ(retries(), Lines{"retryPhoneMic"});
}

TEST_F(SettingsViewTest, TheLocationHintFollowsTheSwitchAndThePermission) {
  world->setAuthorization(LocationAuthorization::notDetermined);
  world->setWhenInUseAnswer(std::nullopt);  // the prompt is closed without a decision
  world->setAlwaysAnswer(std::nullopt);
  makeCompanion();
  open();
  flip("share_location");
  EXPECT_TRUE(isOn("share_location"));
  EXPECT_TRUE(location->enabled());
  EXPECT_EQ(world->whenInUseRequests(), 1);
  EXPECT_EQ(locationHint(), S::t("share_location_needs_permission"));
  world->setAuthorization(LocationAuthorization::whenInUse);
  pass(milliseconds(10));
  EXPECT_EQ(locationHint(), S::t("share_location_needs_always"));
  world->setAuthorization(LocationAuthorization::always);
  pass(milliseconds(10));
  EXPECT_EQ(locationHint(), S::t("share_location_hint"));
  // Off, the hint is the plain one whatever the permission.
  world->setAuthorization(LocationAuthorization::denied);
  pass(milliseconds(10));
  EXPECT_EQ(locationHint(), S::t("share_location_needs_permission"));
  flip("share_location");
  EXPECT_FALSE(location->enabled());
  EXPECT_EQ(locationHint(), S::t("share_location_hint"));
}

TEST(SettingsLanguage, TheRowFollowsTheSystemOrNamesTheAppsLanguageInItself) {
  struct Case {
    Lines app;
    Lines system;
    std::string shown;  // empty: follows the system
  };
  const std::vector<Case> cases = {
      {{"en"}, {"en-GB", "de-DE"}, ""},
      {{"en-GB"}, {"en"}, ""},
      {{"en"}, {}, ""},
      {{}, {"en-US"}, ""},  // no localisation counts as English
      {{"en"}, {"de-DE", "en"}, "English"},
      {{}, {"fr-FR"}, "English"},
      {{"de"}, {"en-US"}, "Deutsch"},
      {{"fr"}, {"en"}, "Français"},
      {{"pt-BR"}, {"en"}, "Português (Brasil)"},
      {{"en"}, {"EN"}, "English"},  // the prefix test minds letter case
  };
  for (const Case& c : cases) {
    const std::string expected = c.shown.empty() ? S::t("language_follow_system") : c.shown;
    EXPECT_EQ(SettingsView::currentLanguage(c.app, c.system), expected)
        << (c.app.empty() ? "-" : c.app[0]) << " / " << (c.system.empty() ? "-" : c.system[0]);
  }
}

TEST_F(SettingsViewTest, TheLanguageRowOpensTheAppsSystemSettings) {
  test::ScopedService<UrlOpener, RecordingUrlOpener> opener(true);
  makeCompanion();
  open();
  EXPECT_TRUE(shows(SettingsView::currentLanguage()));
  const int before = Application::shared().appSettingsOpened();
  ASSERT_TRUE(host->tap(Query::byText(SettingsView::currentLanguage())));
  EXPECT_EQ(Application::shared().appSettingsOpened(), before + 1);
  EXPECT_TRUE(opener->opened().empty());
}

TEST_F(SettingsViewTest, TheSponsorButtonOpensThePageOrSaysWhyNot) {
  test::ScopedService<UrlOpener, RecordingUrlOpener> opener(false);
  makeCompanion();
  open();
  const std::string notSet = S::t("the_sponsor_link_is_not_set_in_this_build_ye");
  const std::string noBrowser = S::t("no_browser_to_open_the_link");
  SettingsView::setSponsorURLForTesting(std::string());
  tapSponsor();
  EXPECT_TRUE(shows(notSet));
  EXPECT_TRUE(shows(S::t("sponsor_note")));  // the card stays
  pass(milliseconds(2199));
  EXPECT_TRUE(shows(notSet));
  pass(milliseconds(1));
  EXPECT_FALSE(shows(notSet));

  SettingsView::setSponsorURLForTesting(std::string("https://example.org/sponsor"));
  tapSponsor();
  EXPECT_EQ(opener->opened(), Lines{"https://example.org/sponsor"});
  EXPECT_TRUE(shows(noBrowser));
  pass(milliseconds(2200));
  opener->setAccepts(true);
  tapSponsor();
  EXPECT_EQ(opener->opened().size(), 2u);
  EXPECT_FALSE(shows(noBrowser));
  EXPECT_FALSE(shows(notSet));
}

TEST_F(SettingsViewTest, EachToastStaysItsFullTimeUnlessTheSameTextCameFirst) {
  test::ScopedService<UrlOpener, RecordingUrlOpener> opener(false);
  makeCompanion();
  open();
  const std::string notSet = S::t("the_sponsor_link_is_not_set_in_this_build_ye");
  const std::string noBrowser = S::t("no_browser_to_open_the_link");
  // Two texts a second apart: the first one's clear leaves the second alone.
  SettingsView::setSponsorURLForTesting(std::string());
  tapSponsor();
  pass(seconds(1));
  SettingsView::setSponsorURLForTesting(std::string("https://example.org/sponsor"));
  tapSponsor();
  pass(milliseconds(2199));
  EXPECT_TRUE(shows(noBrowser));
  pass(milliseconds(1));
  EXPECT_FALSE(shows(noBrowser));
  // The same text twice a second apart: gone 2.2 s after the first.
  tapSponsor();
  pass(seconds(1));
  tapSponsor();
  pass(milliseconds(1199));
  EXPECT_TRUE(shows(noBrowser));
  pass(milliseconds(1));
  EXPECT_FALSE(shows(noBrowser));
  EXPECT_FALSE(shows(notSet));
}

// The card names this machine and its system as Linux does; the glasses keep being told the
// phone's facts in the form they expect.
TEST_F(SettingsViewTest, ThePhoneCardNamesTheAppThePhoneAndTheSessionsState) {
  GlassesProtocolOptions slow;
  slow.helloDelay = seconds(5);  // the glasses take a while to let the phone in
  makeCompanion();
  open();
  EXPECT_EQ(valueAfter(S::t("app_version")), Bundle::main().shortVersion());
  EXPECT_EQ(valueAfter(S::t("model")), Companion::modelName());
  EXPECT_EQ(valueAfter(S::t("system")), DeviceFacts::systemName());
  EXPECT_FALSE(shows("iOS"));
  EXPECT_EQ(valueAfter(S::t("companion")), S::t("stopped"));
  host.reset();
  startPinned(slow);
  open();
  EXPECT_EQ(valueAfter(S::t("companion")), S::t("waiting_for_glasses"));
  pass(seconds(1));
  EXPECT_EQ(valueAfter(S::t("companion")), S::t("waiting_for_approval"));
  pass(seconds(5));
  EXPECT_EQ(valueAfter(S::t("companion")), S::t("connected"));

  const auto hellos = jsonToGlasses(Wire::HELLO);
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0]["device"], "Apple " + Companion::modelName());
  EXPECT_EQ(hellos[0]["platform"], "ios");
  EXPECT_EQ(hellos[0]["ios"], DeviceFacts::systemVersion());
}

TEST_F(SettingsViewTest, TheTourButtonPushesTheTour) {
  makeCompanion();
  open();
  ASSERT_TRUE(host->tap(Query::byText(S::t("ptour_take"))));
  EXPECT_TRUE(shows("the tour"));
  EXPECT_FALSE(shows(S::t("settings")));
}

// The glasses' own settings open from here, whatever the link: with the glasses away their
// browser says why it cannot read them.
TEST_F(SettingsViewTest, TheGlassesSettingsRowStandsAfterTheLocationHintAndPushesTheirBrowser) {
  makeCompanion();
  open();
  const std::string row = S::t("settings_on_glasses");
  std::vector<std::string> order;
  for (const NodeRef& n : visible(Query::byRole(Role::text))) order.push_back(n.text());
  // Where the first text holding `part` stands in the column.
  const auto at = [&](const std::string& part) {
    return std::find_if(order.begin(), order.end(),
                        [&](const std::string& t) { return t.find(part) != std::string::npos; }) -
           order.begin();
  };
  EXPECT_LT(at(S::t("share_location_hint")), at(row));
  EXPECT_LT(at(row), at(SectionHeader::upper(S::t("ondevice_ai"))));
  EXPECT_TRUE(host->find(Query::bySymbol("eyeglasses")));

  ASSERT_TRUE(host->tap(Query::byText(row)));
  EXPECT_FALSE(shows(S::t("settings")));
  EXPECT_TRUE(shows(S::t("glasses_settings_need_link")));
  // Back returns to the settings.
  ASSERT_TRUE(host->tap(Query::bySymbol("chevron.left")));
  pass(milliseconds(600));
  EXPECT_TRUE(shows(S::t("settings")));
}

}  // namespace
}  // namespace tavro
