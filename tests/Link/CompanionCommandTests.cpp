// The session's outgoing side: request tokens, the commands, the status poll, pairing, the
// touchpad's gate and the carry decision (MIC_ON / MIC_OFF).
#include <gtest/gtest.h>

#include <thread>

#include "CompanionFixture.h"

using namespace tavro;
using namespace std::chrono_literals;

namespace {

class CompanionCommandTest : public test::CompanionFixture {};

using Lines = std::vector<std::string>;

// Waits in real time, without draining the main queue, until the central has seen the link go.
void waitUntilNotReady(BleCentral& ble) {
  for (int i = 0; i < 2000 && ble.ready(); ++i) std::this_thread::sleep_for(1ms);
}

}  // namespace

TEST_F(CompanionCommandTest, TokensCountFromOneAcrossCommandsLinkLossAndUnbinding) {
  makeCompanion();
  run(SimRadio::STATE_REPORT_DELAY);
  companion->start();
  companion->set("brightness", 80);  // no link: refused, and no token spent
  EXPECT_FALSE(companion->cast("stop"));
  EXPECT_EQ(test::logLinesOf("Companion"),
            (Lines{"W SET: the glasses are not connected", "W CAST: the glasses are not connected"}));
  EXPECT_FALSE(companion->pad(Bytes{Wire::PAD_KEY, 0, 66}, false));

  addGlasses();
  companion->listGlasses(true);
  run(300ms);
  ASSERT_EQ(companion->seenGlasses().size(), 1u);
  companion->pair(companion->seenGlasses()[0]);
  run(1s);
  ASSERT_TRUE(companion->isUp());
  companion->set("brightness", 80);
  companion->camera("photo");
  EXPECT_TRUE(companion->cast("stop"));
  EXPECT_TRUE(companion->cast("send", "192.168.1.5"));
  EXPECT_TRUE(companion->askLog("all", 50));
  EXPECT_TRUE(companion->sendJson(Wire::CFG_GET, {{"op", "screens"}, {"token", 1000001}}));
  run(200ms);
  EXPECT_EQ(jsonToGlasses(Wire::SYS_GET), (std::vector<Wire::Dict>{{{"token", 1}}}));
  EXPECT_EQ(jsonToGlasses(Wire::SET), (std::vector<Wire::Dict>{{{"brightness", 80}, {"token", 2}}}));
  EXPECT_EQ(jsonToGlasses(Wire::CAM), (std::vector<Wire::Dict>{{{"action", "photo"}, {"token", 3}}}));
  EXPECT_EQ(jsonToGlasses(Wire::CAST),
            (std::vector<Wire::Dict>{{{"action", "stop"}, {"token", 4}},
                                     {{"action", "send"}, {"host", "192.168.1.5"}, {"token", 5}}}));
  EXPECT_EQ(jsonToGlasses(Wire::LOG_GET), (std::vector<Wire::Dict>{{{"kind", "all"}, {"lines", 50}, {"token", 6}}}));
  EXPECT_EQ(jsonToGlasses(Wire::CFG_GET).back()["token"], 1000001);
  EXPECT_EQ(glasses->status()["brightness"], 80);  // the glasses followed the SET

  // Unbinding clears the session at once; pairing again continues the count.
  const auto seen = companion->seenGlasses()[0];
  companion->unbind();
  EXPECT_EQ(companion->phase(), Companion::Phase::notPaired());
  EXPECT_EQ(companion->sys(), Wire::Dict::object());
  run(1s);
  EXPECT_EQ(companion->phase(), Companion::Phase::notPaired());
  sim->clearReceived();
  companion->pair(seen);
  run(2s);
  ASSERT_TRUE(companion->isUp());
  EXPECT_EQ(jsonToGlasses(Wire::SYS_GET), (std::vector<Wire::Dict>{{{"token", 7}}}));
}

// Tapping the connected glasses again in the pair sheet makes no link event: the session stays
// connected, so the log, the status poll and Home's controls keep working. Other glasses are
// searched for as after any pairing.
TEST_F(CompanionCommandTest, PairingTheConnectedGlassesAgainKeepsTheSessionConnected) {
  addGlasses();
  makeCompanion();
  run(SimRadio::STATE_REPORT_DELAY);
  companion->start();
  companion->listGlasses(true);
  run(300ms);
  ASSERT_EQ(companion->seenGlasses().size(), 1u);
  const SeenGlasses seen = companion->seenGlasses()[0];
  companion->pair(seen);
  run(2s);
  ASSERT_TRUE(companion->isUp()) << companion->phase().describe();

  companion->listGlasses(true);  // the sheet again, and the same row tapped
  run(300ms);
  companion->pair(seen);
  EXPECT_EQ(companion->phase(), Companion::Phase::connected("Ulvo"));
  run(1s);
  EXPECT_TRUE(companion->isUp()) << companion->phase().describe();
  EXPECT_EQ(companion->ble().pinnedId(), seen.id);
  sim->clearReceived();
  EXPECT_TRUE(companion->askLog("ulvo", 1));
  companion->watch(true);
  run(2s);
  EXPECT_EQ(jsonToGlasses(Wire::LOG_GET).size(), 1u);
  EXPECT_EQ(jsonToGlasses(Wire::SYS_GET).size(), 2u);  // at once, and 2 s later
  companion->watch(false);

  // Other glasses: searching at once, as after any pairing.
  companion->pair(SeenGlasses{Uuid::random(), "Other", -60, {}});
  EXPECT_EQ(companion->phase(), Companion::Phase::searching(S::t("looking_for_glasses")));
  EXPECT_FALSE(companion->askLog("ulvo", 1));
}

TEST_F(CompanionCommandTest, LogRequestsOnlyWhileConnected) {
  upAndLetIn();
  ASSERT_TRUE(companion->askLog("report", 200));
  run(200ms);
  const auto shown = companion->logText();
  ASSERT_TRUE(shown);
  EXPECT_NE(shown->find("Ulvo OS 2.3.1 on Ulvo One"), std::string::npos);
  radio->dropLink(sim->identifier(), std::nullopt);
  clock->settle();
  EXPECT_FALSE(companion->askLog("report", 200));
  EXPECT_EQ(companion->logText(), shown);  // the last answer stays on show
}

TEST_F(CompanionCommandTest, TheStatusIsPolledEveryTwoSecondsWhileWatched) {
  upAndLetIn();
  // Each status request is one write of the phone, counted by the radio the moment it is made.
  auto polls = [&, base = radio->stats(sim->identifier()).writes] {
    return radio->stats(sim->identifier()).writes - base;
  };
  companion->watch(true);
  clock->settle();
  EXPECT_EQ(polls(), 1);  // at once
  run(1999ms);
  EXPECT_EQ(polls(), 1);
  run(1ms);
  EXPECT_EQ(polls(), 2);
  companion->watch(true);  // again: one timer, started anew
  clock->settle();
  EXPECT_EQ(polls(), 3);
  run(2s);
  EXPECT_EQ(polls(), 4);
  run(2s);
  EXPECT_EQ(polls(), 5);

  // Across a link loss the poll asks nothing, and resumes by itself after the next approval.
  radio->dropLink(sim->identifier(), std::nullopt);
  sim->clearReceived();
  run(1400ms);
  EXPECT_TRUE(toGlasses(Wire::SYS_GET).empty());
  run(2s);
  ASSERT_TRUE(companion->isUp());
  const auto afterApproval = toGlasses(Wire::SYS_GET).size();
  run(2s);
  EXPECT_EQ(toGlasses(Wire::SYS_GET).size(), afterApproval + 1);

  companion->watch(false);
  run(10s);
  EXPECT_EQ(toGlasses(Wire::SYS_GET).size(), afterApproval + 1);
}

TEST_F(CompanionCommandTest, MotionWaitsWhileTheBacklogIsOverItsLimit) {
  upAndLetIn();
  struct Case {
    std::size_t waiting;  // payload bytes queued behind the credits
    bool motionGoes;
  };
  for (Case c : {Case{2000, true}, Case{2001, false}}) {
    holdBacklog(c.waiting);  // 2048 and 2049 bytes waiting
    EXPECT_EQ(companion->pad(PadLink::movePacket(1, 1), true), c.motionGoes) << c.waiting;
    EXPECT_TRUE(companion->pad(Bytes{Wire::PAD_BTN, 1, 1}, false)) << c.waiting;
    releaseBacklog();
    run(500ms);
    ASSERT_EQ(companion->ble().backlog(), 0);
  }
}

TEST_F(CompanionCommandTest, ThePhoneCarriesTheAssistantExactlyAsTheCarryTableSays) {
  const std::string micOnNote = "I MIC_ON — the phone carries the assistant";
  const std::string micOffNote = "I MIC_OFF — the glasses run the assistant themselves";
  const Wire::Dict micOn{{"rate", 16000}, {"codec", "opus"}, {"bitrate", 24000}};

  // Link up with the models installed: MIC_ON with the voice format.
  phoneHasModels(true, true);
  startPinned();
  run(1s);
  ASSERT_TRUE(companion->isUp());
  ASSERT_EQ(jsonToGlasses(Wire::MIC_ON), std::vector<Wire::Dict>{micOn});
  EXPECT_EQ(test::countInLog("MIC_ON — the phone carries the assistant"), 1);
  EXPECT_EQ(glasses->phoneCarries(), true);
  sim->clearReceived();
  LinkLog::clear();

  // Every MODE says it again; progress while already told says nothing.
  glasses->sendJson(Wire::MODE, {{"mode", "cotavro"}});
  glasses->sendJson(Wire::MODE, {{"mode", "translate"}});
  NotificationCenter::shared().post(ModelFacts::PROGRESS_NOTIFICATION);
  run(200ms);
  EXPECT_EQ(namesToGlasses(), (Lines{"MIC_ON", "MIC_ON"}));

  // The models go: a MODE tells the glasses once, the next says nothing.
  phoneHasModels(true, false);
  sim->clearReceived();
  LinkLog::clear();
  glasses->sendJson(Wire::MODE, {{"mode", "cotavro"}});
  run(100ms);
  glasses->sendJson(Wire::MODE, {{"mode", "cotavro"}});
  NotificationCenter::shared().post(ModelFacts::PROGRESS_NOTIFICATION);
  run(200ms);
  EXPECT_EQ(namesToGlasses(), Lines{"MIC_OFF"});
  EXPECT_EQ(toGlasses(Wire::MIC_OFF), std::vector<Bytes>{Bytes{}});
  EXPECT_EQ(test::logLinesOf("Companion"), (Lines{"I MODE from the glasses: {\"mode\":\"cotavro\"}", micOffNote,
                                                  "I MODE from the glasses: {\"mode\":\"cotavro\"}"}));
  EXPECT_EQ(glasses->phoneCarries(), false);

  // A download that completes while connected: MIC_ON, quietly otherwise.
  sim->clearReceived();
  phoneHasModels(true, true);
  NotificationCenter::shared().post(ModelFacts::PROGRESS_NOTIFICATION);
  run(200ms);
  EXPECT_EQ(namesToGlasses(), Lines{"MIC_ON"});

  // Progress while not connected sends nothing, even when the phone has just become able.
  phoneHasModels(false, true);
  radio->dropLink(sim->identifier(), std::nullopt);
  clock->settle();
  phoneHasModels(true, true);
  sim->clearReceived();
  NotificationCenter::shared().post(ModelFacts::PROGRESS_NOTIFICATION);
  clock->settle();
  EXPECT_TRUE(sim->received().empty());
}

TEST_F(CompanionCommandTest, WithoutTheModelsNothingIsAnnouncedAndOnlyTheLinkUpNotes) {
  startPinned();
  run(1s);
  ASSERT_TRUE(companion->isUp());
  NotificationCenter::shared().post(ModelFacts::PROGRESS_NOTIFICATION);
  glasses->sendJson(Wire::MODE, {{"mode", "translate"}});
  run(200ms);
  EXPECT_TRUE(toGlasses(Wire::MIC_ON).empty());
  EXPECT_TRUE(toGlasses(Wire::MIC_OFF).empty());
  EXPECT_EQ(test::countInLog("not carrying the assistant"), 1);  // the link-up's; MODE and progress say nothing
  EXPECT_EQ(glasses->phoneCarries(), std::nullopt);
}

TEST_F(CompanionCommandTest, AnAnnouncementTheLinkDidNotTakeWritesNoNote) {
  upAndLetIn();
  phoneHasModels(true, true);
  radio->dropLink(sim->identifier(), std::nullopt);
  waitUntilNotReady(companion->ble());
  ASSERT_TRUE(companion->isUp());  // the session has not heard of the loss yet
  companion->modelsChanged();
  EXPECT_EQ(test::countInLog("MIC_ON"), 0);
  clock->settle();
  EXPECT_EQ(test::countInLog("MIC_ON"), 0);
  run(2s);  // the next link announces it again
  ASSERT_TRUE(companion->isUp());
  EXPECT_EQ(toGlasses(Wire::MIC_ON).size(), 1u);
  EXPECT_EQ(test::countInLog("MIC_ON — the phone carries the assistant"), 1);
}

TEST_F(CompanionCommandTest, ARefusedPhoneMicrophoneIsShownOnTheMainQueue) {
  upAndLetIn();
  std::thread mic([&] { brain->refuseMic("record permission denied"); });
  mic.join();
  EXPECT_EQ(companion->phoneMicProblem(), std::nullopt);  // not before the main queue runs
  EXPECT_EQ(test::logLinesOf("Companion"), Lines{"W phone mic for translate refused: record permission denied"});
  clock->settle();
  EXPECT_EQ(companion->phoneMicProblem(), "record permission denied");
}

TEST(CompanionStaticsTest, ThePhoneMicrophonePreferenceAndTheModelName) {
  test::ScopedAppHome home;
  EXPECT_FALSE(CompanionBrain::phoneMicForRoom());
  CompanionBrain::setPhoneMicForRoom(true);
  EXPECT_TRUE(CompanionBrain::phoneMicForRoom());
  EXPECT_EQ(UserDefaults::standard().boolValue("phone_mic_room"), true);
  EXPECT_FALSE(Companion::modelName().empty());
}
