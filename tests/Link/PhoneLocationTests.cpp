// Location sharing through the session: the glasses' wish, the LOC records, the permission
// steps and the notification that asks for Always.
#include <gtest/gtest.h>

#include "CompanionFixture.h"

using namespace tavro;
using namespace std::chrono_literals;

namespace {

using Lines = std::vector<std::string>;

class PhoneLocationTest : public test::CompanionFixture {
 protected:
  void share() { UserDefaults::standard().set(PhoneLocation::pref, true); }
  std::vector<Wire::Dict> locs() {
    run(100ms);
    std::vector<Wire::Dict> out;
    for (const auto& p : glasses->recordsOf(Wire::LOC)) out.push_back(Wire::parse(p));
    return out;
  }
  static LocationFix fixAt(double lat, double seconds = 1768467600.0) {
    LocationFix f;
    f.latitude = lat;
    f.longitude = 13.4;
    f.altitude = 34;
    f.horizontalAccuracy = 4.5;
    f.verticalAccuracy = 3;
    f.speed = 1.25;
    f.course = 90;
    f.timestamp = WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(seconds)));
    return f;
  }
  Lines locLog() const { return test::logLinesOf(PhoneLocation::TAG); }
  // The link drops; the next one comes up and waits for the glasses' HELLO, which they withhold.
  void nextLinkAwaitingApproval() {
    radio->dropLink(sim->identifier(), std::nullopt);
    run(2s);
    ASSERT_EQ(companion->phase(), Companion::Phase::awaitingApproval());
  }
  void letIn() {
    glasses->sendHello();
    run(200ms);
    ASSERT_TRUE(companion->isUp());
  }
};

}  // namespace

TEST_F(PhoneLocationTest, TheGlassesWishStartsAndStopsTheStream) {
  share();
  world->setLastKnown(fixAt(52.5));
  upAndLetIn();
  EXPECT_EQ(world->settings(), (LocationSettings{0, 5.0, false, false, false}));
  glasses->wantLocation(true);
  auto first = locs();
  ASSERT_EQ(first.size(), 1u);  // the last known fix, at once
  EXPECT_EQ(first[0]["lat"], 52.5);
  EXPECT_TRUE(location->streaming());
  EXPECT_EQ(world->settings(), (LocationSettings{0, 5.0, false, true, true}));

  glasses->wantLocation(true);  // again: nothing new
  world->deliver({fixAt(52.6), fixAt(52.7)});
  auto more = locs();
  ASSERT_EQ(more.size(), 2u);
  EXPECT_EQ(more[1]["lat"], 52.7);  // only the newest of a delivery

  glasses->send(Wire::LOC_WANT, {});  // an empty wish stops
  run(100ms);
  EXPECT_FALSE(location->streaming());
  EXPECT_EQ(world->settings(), (LocationSettings{0, 5.0, false, false, true}));
  world->deliver({fixAt(53)});
  glasses->wantLocation(false);  // not streaming: nothing more to say
  EXPECT_EQ(locs().size(), 2u);
  EXPECT_EQ(locLog(), (Lines{"I sharing location with the glasses", "I stopped sharing location"}));

  // Link loss stops it too.
  glasses->wantLocation(true);
  run(100ms);
  ASSERT_TRUE(location->streaming());
  radio->dropLink(sim->identifier(), std::nullopt);
  clock->settle();
  EXPECT_FALSE(location->streaming());
}

TEST_F(PhoneLocationTest, TheLocRecordTakesOnlyWhatTheFixKnows) {
  share();
  upAndLetIn();
  glasses->wantLocation(true);
  run(100ms);
  struct Case {
    const char* what;
    LocationFix fix;
    Wire::Dict loc;
  };
  LocationFix full = fixAt(52.5, 2.5);
  LocationFix vague = fixAt(1, 2.9999);
  vague.horizontalAccuracy = -1;
  vague.verticalAccuracy = -1;
  vague.speed = -0.5;
  vague.course = -1;
  LocationFix zero = fixAt(0, 0);
  zero.horizontalAccuracy = zero.verticalAccuracy = zero.speed = zero.course = 0;
  const std::vector<Case> cases = {
      {"full",
       full,
       {{"lat", 52.5},
        {"lon", 13.4},
        {"acc", 4.5},
        {"t", 2500},
        {"alt", 34.0},
        {"vacc", 3.0},
        {"spd", 1.25},
        {"brg", 90.0}}},
      {"nothing but the place", vague, {{"lat", 1.0}, {"lon", 13.4}, {"acc", 50}, {"t", 2999}}},
      {"zeros are known values",
       zero,
       {{"lat", 0.0}, {"lon", 13.4}, {"acc", 0.0}, {"t", 0}, {"alt", 34.0}, {"vacc", 0.0}, {"spd", 0.0}, {"brg", 0.0}}},
  };
  for (const auto& c : cases) world->deliver({c.fix});
  auto got = locs();
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].loc) << cases[i].what;
  EXPECT_TRUE(got[1]["acc"].is_number_integer());  // the whole number 50
  EXPECT_TRUE(got[0]["lat"].is_number_float());
}

TEST_F(PhoneLocationTest, AWishBeforeTheGlassesLetThePhoneInWaitsForTheirHello) {
  share();
  GlassesProtocolOptions withheld;
  withheld.helloDelay = std::nullopt;
  startPinned(withheld);
  run(1s);
  ASSERT_EQ(companion->phase(), Companion::Phase::awaitingApproval());
  glasses->wantLocation(true);
  run(500ms);
  EXPECT_FALSE(location->streaming());
  EXPECT_TRUE(locLog().empty());
  world->deliver({fixAt(50)});
  run(100ms);
  sim->clearReceived();

  glasses->sendHello();
  run(200ms);
  EXPECT_TRUE(location->streaming());
  EXPECT_EQ(namesToGlasses(), (Lines{"SYS_GET", "LOC"}));  // the status request first, then the position
}

TEST_F(PhoneLocationTest, AnEarlyWishIsForgottenByALaterOneByLinkLossAndByUnbinding) {
  share();
  GlassesProtocolOptions withheld;
  withheld.helloDelay = std::nullopt;
  startPinned(withheld);
  run(1s);
  glasses->wantLocation(true);
  glasses->wantLocation(false);  // the last one wins
  run(100ms);
  letIn();
  EXPECT_FALSE(location->streaming());

  // Link loss.
  nextLinkAwaitingApproval();
  glasses->wantLocation(true);
  run(100ms);
  nextLinkAwaitingApproval();
  letIn();
  EXPECT_FALSE(location->streaming());

  // Unbinding.
  nextLinkAwaitingApproval();
  glasses->wantLocation(true);
  run(100ms);
  companion->unbind();
  run(500ms);
  companion->pair(SeenGlasses{sim->identifier(), "Ulvo", -50, {}});
  run(2s);
  ASSERT_EQ(companion->phase(), Companion::Phase::awaitingApproval());
  letIn();
  EXPECT_FALSE(location->streaming());
  EXPECT_TRUE(locLog().empty());
}

TEST_F(PhoneLocationTest, SharingOffOrPermissionMissingSendsNothing) {
  world->setAuthorization(LocationAuthorization::denied);
  upAndLetIn();
  glasses->wantLocation(true);
  run(100ms);
  EXPECT_EQ(locLog(), Lines{"I glasses asked for location — sharing is off"});
  location->setEnabled(true);  // denied: the user is sent to the system settings
  EXPECT_EQ(Application::shared().appSettingsOpened(), 1);
  world->setAuthorization(LocationAuthorization::whenInUse);
  run(100ms);
  // The wish was recorded: the authorisation change starts the stream.
  EXPECT_TRUE(location->streaming());
  LinkLog::clear();

  location->setEnabled(false);
  EXPECT_FALSE(location->streaming());
  EXPECT_EQ(locLog(), Lines{"I stopped sharing location"});
  location->setEnabled(true);  // When In Use, Always asked once already by the change above
  run(100ms);
  EXPECT_FALSE(location->streaming());  // on again, but it waits for the glasses' next wish
  world->setAuthorization(LocationAuthorization::restricted);
  run(100ms);
  LinkLog::clear();
  glasses->wantLocation(true);
  run(100ms);
  EXPECT_EQ(locLog(), Lines{"W glasses asked for location — permission missing"});
}

TEST_F(PhoneLocationTest, ThePermissionGoesWhenInUseThenAlwaysOnceThenTheSettings) {
  world->setAuthorization(LocationAuthorization::notDetermined);
  world->setAlwaysAnswer(std::nullopt);  // the Always prompt is dismissed
  upAndLetIn();
  int changes = 0;
  auto sub = location->objectChanged().subscribe([&](const Unit&) { ++changes; });
  location->setEnabled(true);
  EXPECT_GE(changes, 1);
  EXPECT_EQ(world->whenInUseRequests(), 1);
  run(100ms);  // granted When In Use: sharing is on, so Always is asked once
  EXPECT_EQ(world->authorization(), LocationAuthorization::whenInUse);
  EXPECT_EQ(world->alwaysRequests(), 1);
  EXPECT_EQ(UserDefaults::standard().boolValue("location_always_asked"), true);
  EXPECT_EQ(Application::shared().appSettingsOpened(), 0);
  location->setEnabled(true);  // When In Use and Always already asked: the system settings
  EXPECT_EQ(world->alwaysRequests(), 1);
  EXPECT_EQ(Application::shared().appSettingsOpened(), 1);
  EXPECT_TRUE(location->permitted());
  EXPECT_FALSE(location->background());
}

TEST_F(PhoneLocationTest, InTheBackgroundWithoutAlwaysTheNotificationAsksOnce) {
  share();
  world->setAuthorization(LocationAuthorization::whenInUse);
  UserDefaults::standard().set("location_always_asked", true);
  upAndLetIn();
  Application::shared().setState(AppState::background);
  glasses->wantLocation(true);
  run(100ms);
  glasses->wantLocation(true);
  run(100ms);
  EXPECT_FALSE(location->streaming());
  EXPECT_EQ(locLog(), (Lines{"W glasses asked for location in the background — needs Always",
                             "W glasses asked for location in the background — needs Always"}));
  EXPECT_EQ(notifications->authorizationRequests(), 1);  // once in this run
  const LocalNotification asked{
      "location_always", S::t("location_always_title"), S::t("location_always_text"), {{"ask_location", "true"}}};
  EXPECT_EQ(notifications->added(), std::vector<LocalNotification>{asked});
  EXPECT_NE(asked.title, "location_always_title");  // the texts exist

  world->setAuthorization(LocationAuthorization::always);
  run(100ms);
  EXPECT_EQ(notifications->removed(), Lines{"location_always"});
  EXPECT_TRUE(location->streaming());  // the glasses still want positions
}

TEST_F(PhoneLocationTest, ARefusedNotificationShowsNothing) {
  share();
  world->setAuthorization(LocationAuthorization::whenInUse);
  UserDefaults::standard().set("location_always_asked", true);
  notifications->setGrants(false);
  upAndLetIn();
  Application::shared().setState(AppState::inactive);  // not active counts as the background
  glasses->wantLocation(true);
  run(100ms);
  EXPECT_EQ(notifications->authorizationRequests(), 1);
  EXPECT_TRUE(notifications->added().empty());
}
