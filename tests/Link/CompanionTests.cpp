// The session against simulated glasses: the hand-shake and its approval, incoming messages,
// the assistant's messages and link loss.
#include <gtest/gtest.h>

#include "CompanionFixture.h"
#include "Platform/System/DeviceFacts.h"

using namespace tavro;
using namespace std::chrono_literals;

namespace {

class CompanionTest : public test::CompanionFixture {};

using Lines = std::vector<std::string>;

// The session's own text ends in an ellipsis; the central's report, checked further down, has
// none, so the two sources can be told apart.
const std::string LOOKING = "Looking for your glasses…";

}  // namespace

TEST_F(CompanionTest, FirstRunPairsAndTheGlassesHelloLetsThePhoneIn) {
  addGlasses();
  makeCompanion();
  EXPECT_EQ(companion->phase(), Companion::Phase::notPaired());
  run(SimRadio::STATE_REPORT_DELAY);
  companion->start();
  // The start calls arrive on the main queue, whereas messages from the glasses reach the
  // assistant on the link queue.
  EXPECT_EQ(brain->queues(), Lines{"main"});
  EXPECT_EQ(brain->take(), (Lines{"start", "requestCalendarAccess"}));
  companion->listGlasses(true);
  run(300ms);
  auto seen = companion->seenGlasses();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].id, sim->identifier());

  companion->pair(seen[0]);
  // Checked before the clock runs again, so pair() itself must set the phase.
  EXPECT_EQ(companion->phase(), Companion::Phase::searching(LOOKING));  // at once, before any link event
  run(2s);
  ASSERT_EQ(companion->phase(), Companion::Phase::connected("Ulvo"));
  EXPECT_EQ(companion->mtu(), 185);

  // The phone's HELLO: exactly its ten keys, with their JSON types.
  auto hellos = jsonToGlasses(Wire::HELLO);
  ASSERT_EQ(hellos.size(), 1u);
  const Wire::Dict& hello = hellos[0];
  // The count makes an added key fail too, which the checks of single keys below would not notice.
  EXPECT_EQ(hello.size(), 10u) << hello.dump();
  EXPECT_EQ(hello["role"], "phone");
  EXPECT_EQ(hello["ver"], 1);
  EXPECT_EQ(hello["device"], "Apple " + Companion::modelName());
  EXPECT_EQ(hello["id"], Companion::installId());
  EXPECT_EQ(hello["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(hello["platform"], "ios");
  EXPECT_EQ(hello["ios"], DeviceFacts::systemVersion());
  EXPECT_EQ(hello["backend"], "cpu");
  EXPECT_EQ(hello["mtu"], 185);
  // No models are installed here, so the phone offers no speech languages and no translation.
  EXPECT_EQ(hello["asr"], Wire::Dict::array());
  EXPECT_EQ(hello["mt"], false);

  // Let in: the first status request goes out with the first token, and its answer is kept.
  auto asks = jsonToGlasses(Wire::SYS_GET);
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0], (Wire::Dict{{"token", 1}}));
  EXPECT_EQ(companion->sysSeq(), 1);
  EXPECT_EQ(companion->sys(), glasses->status());
  auto log = test::logLinesOf("Companion");
  EXPECT_NE(std::find(log.begin(), log.end(), "I glasses: Ulvo One ver 1 — let in"), log.end());
  // Nothing carries the assistant on this phone: no MIC message, one note.
  EXPECT_TRUE(toGlasses(Wire::MIC_ON).empty());
  EXPECT_TRUE(toGlasses(Wire::MIC_OFF).empty());
  EXPECT_EQ(test::countInLog("not carrying the assistant: no ASR language or no language model on this phone yet — "
                             "the glasses keep it"),
            1);
}

TEST_F(CompanionTest, WithoutTheGlassesHelloThePhoneWaitsAndAsksNothing) {
  GlassesProtocolOptions withheld;
  // With no delay set the glasses never send their HELLO by themselves, so the link comes up but
  // the phone is not let in.
  withheld.helloDelay = std::nullopt;
  startPinned(withheld);
  EXPECT_EQ(companion->phase(), Companion::Phase::searching(LOOKING));
  run(5s);
  EXPECT_EQ(companion->phase(), Companion::Phase::awaitingApproval());
  companion->watch(true);
  run(5s);
  EXPECT_FALSE(companion->askLog("crashes", 200));
  // Watching and asking for a log were both tried while waiting; the phone's own HELLO is still
  // all that went out.
  EXPECT_EQ(namesToGlasses(), Lines{"HELLO"});  // no SYS_GET, no LOG_GET

  glasses->sendHello();
  run(100ms);
  EXPECT_EQ(companion->phase(), Companion::Phase::connected("Ulvo"));
  // The window of 100 ms is much shorter than the two seconds between polls, so just the one
  // request that follows approval is expected.
  EXPECT_EQ(toGlasses(Wire::SYS_GET).size(), 1u);

  // A second HELLO on the same link writes its note and changes nothing else.
  companion->watch(false);
  // Polling was switched off just above, so a further SYS_GET could only come from this second
  // HELLO.
  glasses->sendHello();
  run(100ms);
  EXPECT_EQ(companion->phase(), Companion::Phase::connected("Ulvo"));
  EXPECT_EQ(toGlasses(Wire::SYS_GET).size(), 1u);
  EXPECT_EQ(test::countInLog("glasses: Ulvo One ver 1 — let in"), 2);
}

TEST_F(CompanionTest, ApprovalWaitsForTheGlassesToAnswer) {
  GlassesProtocolOptions slow;
  // The glasses' 3 s begin once there is a link, not at the start of the test. That is why the
  // phone still waits at the 3 s mark and is let in by 3.5 s.
  slow.helloDelay = 3s;
  startPinned(slow);
  run(1s);
  EXPECT_EQ(companion->phase(), Companion::Phase::awaitingApproval());
  run(2s);
  EXPECT_EQ(companion->phase(), Companion::Phase::awaitingApproval());
  run(500ms);
  EXPECT_EQ(companion->phase(), Companion::Phase::connected("Ulvo"));
  EXPECT_EQ(toGlasses(Wire::SYS_GET).size(), 1u);
}

TEST_F(CompanionTest, SearchReportsShowWithACapitalUnlessNothingIsPinned) {
  makeCompanion();
  run(SimRadio::STATE_REPORT_DELAY);
  companion->start();
  clock->settle();
  EXPECT_EQ(companion->phase(), Companion::Phase::notPaired());  // "not paired" from the central
  // A random identifier matches no glasses, so the search goes on and its report stays on show.
  // kick() makes the central look at the new pin without a restart.
  UserDefaults::standard().set(BleCentral::pinKey, Uuid::random().upper());
  companion->kick();
  clock->settle();
  EXPECT_EQ(companion->phase(), Companion::Phase::searching("Looking for your glasses"));
}

TEST_F(CompanionTest, RepliesReachThePublishedStateAndTheSubjects) {
  upAndLetIn();
  // SYS replaces the status and counts, also when it is not an object.
  glasses->setStatus("battery", 15);
  // The new battery value exists only on the glasses until the phone asks again. Approval brought
  // the first answer, so this one makes the count 2.
  companion->refresh();
  run(200ms);
  EXPECT_EQ(companion->sys()["battery"], 15);
  EXPECT_EQ(companion->sysSeq(), 2);
  // An array is valid JSON but no object: the old status gives way to an empty object and the
  // count still goes up to 3.
  glasses->send(Wire::SYS, toBytes("[1,2]"));
  run(100ms);
  EXPECT_EQ(companion->sys(), Wire::Dict::object());
  EXPECT_EQ(companion->sysSeq(), 3);

  // CAM_ACK: counted in "seen", the token kept but left out of the note.
  companion->camera("video");
  run(200ms);
  auto ack = companion->lastAck();
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["state"], "recording");
  // "seen" is added by the session and counts the acknowledgements: 1 for the video, 2 after the
  // stop.
  EXPECT_EQ((*ack)["seen"], 1);
  EXPECT_EQ((*ack)["token"], 3);  // the two status requests took 1 and 2
  EXPECT_EQ(test::logLinesOf("Companion").back(),
            R"(I glasses ack: {"action":"video","event":"capture","mode":"video","ok":true,"state":"recording"})");
  companion->camera("stop");
  run(200ms);
  EXPECT_EQ((*companion->lastAck())["state"], "done");
  EXPECT_EQ((*companion->lastAck())["seen"], 2);

  // LOG fills the text, ill-formed bytes replaced.
  ASSERT_TRUE(companion->askLog("crashes", 2));
  // Asking empties the text at once, so no value means an answer is awaited and an old log cannot
  // be taken for the new one.
  EXPECT_EQ(companion->logText(), std::nullopt);  // pending
  run(200ms);
  auto log = companion->logText();
  ASSERT_TRUE(log);
  EXPECT_EQ(test::splitLines(*log).size(), 2u);
  // 0xFF never occurs in UTF-8, so it turns into U+FFFD, the three bytes EF BF BD, and the valid
  // "ok" before it is kept.
  glasses->send(Wire::LOG, Bytes{'o', 'k', 0xFF});
  run(100ms);
  EXPECT_EQ(companion->logText(), "ok\xEF\xBF\xBD");

  // CFG goes to whoever listens now; the settings screen's token comes back.
  std::vector<Wire::Dict> replies;
  auto sub = companion->cfgReplies.subscribe([&](const Wire::Dict& d) { replies.push_back(d); });
  ASSERT_TRUE(companion->sendJson(Wire::CFG_GET, {{"op", "screens"}, {"token", 1000001}}));
  run(200ms);
  ASSERT_EQ(replies.size(), 1u);
  // sendJson passes the caller's token through unchanged, so a listener can pick out its own
  // reply; the session's running count is not used for it.
  EXPECT_EQ(replies[0]["token"], 1000001);
  EXPECT_EQ(replies[0]["screens"].size(), 4u);
  EXPECT_EQ(jsonToGlasses(Wire::CFG_GET).back(), (Wire::Dict{{"op", "screens"}, {"token", 1000001}}));

  // PAD_FOCUS and PAD_BLUR, with their notes.
  std::vector<std::optional<Wire::Dict>> focus;
  // One subject carries both events: a dictionary for focus, an empty optional for blur.
  auto padSub = companion->padFocus.subscribe([&](const std::optional<Wire::Dict>& d) { focus.push_back(d); });
  LinkLog::clear();
  glasses->focus("héllo 👋🏽", 33, 6);
  glasses->blur();
  glasses->send(Wire::PAD_FOCUS, toBytes(R"({"type":"x"})"));
  run(200ms);
  ASSERT_EQ(focus.size(), 3u);
  EXPECT_EQ((*focus[0])["text"], "héllo 👋🏽");
  EXPECT_FALSE(focus[1]);
  // The length counts characters as the reader sees them: "héllo " is 6 and the waving hand with
  // its skin tone is 1, together 7, although the text takes 15 bytes in UTF-8. A missing ime is
  // noted as "?", a missing text as -1.
  EXPECT_EQ(test::logLinesOf("Pad"),
            (Lines{"I PAD_FOCUS type=33 ime=6 len=7", "I PAD_BLUR", "I PAD_FOCUS type=x ime=? len=-1"}));
}

TEST_F(CompanionTest, KeepAliveWiFiDirectAndUnknownTypes) {
  upAndLetIn();
  glasses->ping(toBytes("are you there"));
  glasses->ping({});
  glasses->askP2p();
  run(200ms);
  // The payload comes back byte for byte, and an empty PING is still answered.
  EXPECT_EQ(toGlasses(Wire::PONG), (std::vector<Bytes>{toBytes("are you there"), Bytes{}}));
  auto info = jsonToGlasses(Wire::P2P_INFO);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0], (Wire::Dict{{"ok", false}, {"error", "ios: no Wi-Fi Direct — use the same Wi-Fi"}}));

  // The types in the first loop are ignored without a note; those in the second each give one
  // warning. A type without a name, such as 0x7F, is written in hex.
  for (std::uint8_t op : {Wire::PONG, Wire::STATS, Wire::PHONE_ICON_GET, Wire::PHONE_OPEN}) glasses->send(op, {1});
  for (std::uint8_t op : {std::uint8_t(0x7F), Wire::BYE, Wire::SHOT, Wire::MIC_ON, Wire::LOC}) glasses->send(op, {1});
  run(200ms);
  EXPECT_EQ(test::logLinesOf("Companion"), (Lines{"W unhandled op:0x7f", "W unhandled BYE", "W unhandled SHOT",
                                                  "W unhandled MIC_ON", "W unhandled LOC"}));
}

TEST_F(CompanionTest, TheAssistantsMessagesGoToItOnTheLinkQueue) {
  upAndLetIn();
  // Most types come twice, once well filled and once with empty or unfit content, to pin down the
  // defaults the assistant is given.
  const std::vector<std::pair<std::uint8_t, std::string>> sent = {
      {Wire::AUDIO, "12345678"},
      {Wire::SPEECH, std::string(1, '\1')},
      {Wire::SPEECH, ""},
      {Wire::MODE, R"({"mode":"translate","source":"en","target":"de","speakers":false,"name":"Vera"})"},
      {Wire::MODE, R"({"name":7})"},
      {Wire::WAKE, R"({"text":"hey ulvo"})"},
      {Wire::WAKE, "{}"},
      {Wire::CANCEL, "x"},
      {Wire::HUD, R"({"open":true})"},
      {Wire::HUD, "[]"},
      {Wire::TALKING, std::string(1, '\0')},
      {Wire::TALKING, ""},
      {Wire::REMEMBER, R"({"q":"who?","a":"me"})"},
      {Wire::REMEMBER, "{}"},
  };
  for (auto& [op, payload] : sent) glasses->send(op, toBytes(payload));
  run(300ms);
  EXPECT_EQ(brain->queues(), Lines{"ulvolink-ble"});
  // Fourteen messages make sixteen calls, because each MODE first sets the wake name and then the
  // mode. A name that is not text counts as none, missing languages become empty and missing
  // "speakers" means true. Empty SPEECH and TALKING payloads mean false.
  EXPECT_EQ(brain->take(), (Lines{
                               "onAudio 8",
                               "onSpeech true",
                               "onSpeech false",
                               "setWakeName Vera",
                               "onMode translate,en,de,false",
                               "setWakeName (none)",
                               "onMode ,,,true",
                               "onWake hey ulvo",
                               "onWake (none)",
                               "onCancel",
                               "onHud true",
                               "onHud false",
                               "onGlassesTalking false",
                               "onGlassesTalking false",
                               "onRemembered who?|me",
                               "onRemembered |",
                           }));
  EXPECT_EQ(test::countInLog("MODE from the glasses: "), 2);
  EXPECT_EQ(test::countInLog("unhandled"), 0);
}

TEST_F(CompanionTest, WithoutAnAssistantItsMessagesAreDropped) {
  // The second argument leaves the session without an assistant.
  upAndLetIn({}, false);
  for (std::uint8_t op :
       {Wire::AUDIO, Wire::SPEECH, Wire::MODE, Wire::WAKE, Wire::CANCEL, Wire::HUD, Wire::TALKING, Wire::REMEMBER}) {
    glasses->send(op, toBytes("{}"));
  }
  run(300ms);
  // An empty log shows that these types still count as known: they are dropped without an
  // "unhandled" warning, and MODE writes no note either.
  EXPECT_EQ(LinkLog::text(), "");
  EXPECT_TRUE(toGlasses(Wire::MIC_OFF).empty());
}

TEST_F(CompanionTest, ALostLinkClearsTheSessionAndTheNextOneStartsAfresh) {
  upAndLetIn();
  // The photo leaves an acknowledgement behind, so the test can show that it outlives the link.
  companion->camera("photo");
  run(100ms);
  const auto ack = companion->lastAck();
  ASSERT_TRUE(ack);
  radio->dropLink(sim->identifier(), std::string("connection timed out"));
  clock->settle();
  EXPECT_EQ(companion->phase(), Companion::Phase::searching(LOOKING));
  // Only the status is emptied. The count, the MTU and the last acknowledgement keep their values,
  // so code watching the count never sees it go back.
  EXPECT_EQ(companion->sys(), Wire::Dict::object());
  EXPECT_EQ(companion->sysSeq(), 1);
  EXPECT_EQ(companion->mtu(), 185);
  EXPECT_EQ(companion->lastAck(), ack);
  EXPECT_EQ(brain->take(), Lines{"cool"});
  // The radio's reason, "connection timed out", is put into plain words for the log.
  EXPECT_EQ(test::logLinesOf("Companion").back(), "I link down: glasses stopped answering");

  run(2s);  // the central retries after 1.5 s; the glasses let the phone in again
  EXPECT_EQ(companion->phase(), Companion::Phase::connected("Ulvo"));
  EXPECT_EQ(companion->sysSeq(), 2);
  auto asks = jsonToGlasses(Wire::SYS_GET);
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0]["token"], 3);                // the first status took 1, the photo 2
  EXPECT_EQ(toGlasses(Wire::HELLO).size(), 1u);  // the new link's
}

// The end of the process: the link goes without a report, the central neither retries nor polls,
// and the assistant finishes its threads.
TEST_F(CompanionTest, EndingTheSessionLetsTheLinkGoAndFinishesTheAssistant) {
  upAndLetIn();
  companion->watch(true);
  clock->settle();
  // Cleared here so that the emptiness check below covers only what is sent after end().
  sim->clearReceived();
  companion->end();
  // Ending calls "finish", where a lost link calls "cool"; the assistant is not told of both.
  EXPECT_EQ(brain->take(), Lines{"finish"});
  EXPECT_FALSE(companion->ble().ready());
  EXPECT_FALSE(companion->send(Wire::PING, {}));
  // Ten seconds would hold several status polls at 2 s and several retries at 1.5 s, so silence
  // shows that both have stopped.
  run(10s);
  EXPECT_FALSE(sim->linked());
  EXPECT_TRUE(sim->received().empty()) << "no status poll, no reconnection";
  EXPECT_TRUE(brain->take().empty()) << "the link's end reaches nobody";
  // No link event is delivered after end(), so the phase keeps its last value and says nothing
  // about the link any more.
  EXPECT_EQ(companion->phase(), Companion::Phase::connected("Ulvo"));
}
