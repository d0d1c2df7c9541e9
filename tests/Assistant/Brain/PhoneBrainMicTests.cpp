#include "BrainFixture.h"

using namespace tavro;
using namespace tavro::test;

namespace {

// The phone microphone's sound: a buffer of 20 ms frames of a loud tone.
std::vector<float> sound(double seconds) {
  std::vector<float> v(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = 0.3f * static_cast<float>(std::sin(0.12 * double(i)));
  return v;
}

class PhoneMicRoutingTest : public BrainTest {
 protected:
  // The assistant hears the room through the phone: preference on, translate, view open, and
  // the microphone's first sound arrived.
  void goLive() {
    phoneMicPreference(true);
    makeBrain();
    brain->onMode("translate", "en", "de", true);
    brain->onHud(true);
    clock->settle();
    // The room's warm-up runs on a thread of its own and says it is ready with a STATE: it comes
    // here, before the microphone is live, so that it is not taken for one the later steps send.
    ASSERT_TRUE(outbox.waitFor(Wire::STATE, [](const Wire::Dict& s) { return s.value("ready", false); }));
    ASSERT_TRUE(microphone->engineRunning());
    ASSERT_TRUE(microphone->pushBuffer(sound(0.02)));
    clock->settle();
    ASSERT_TRUE(brain->peek().phoneMicLive);
  }
  std::vector<std::string> refusals() {
    std::lock_guard g(refusedLock);
    return refused;
  }
  void listenForRefusals() {
    brain->setOnMicRefused([this](const std::string& reason) {
      std::lock_guard g(refusedLock);
      refused.push_back(reason);
    });
  }

  std::mutex refusedLock;
  std::vector<std::string> refused;
};

}  // namespace

TEST_F(PhoneMicRoutingTest, WithThePreferenceOffTheMicrophoneNeverOpens) {
  ScriptedMicrophone::Script denied;
  denied.permission = RecordPermission::denied;
  microphone->setScript(denied);
  makeBrain();
  listenForRefusals();
  brain->onMode("translate", "en", "de", true);
  brain->onHud(true);
  brain->retryPhoneMic();
  clock->settle();
  EXPECT_EQ(microphone->enginesStarted(), 0);
  EXPECT_FALSE(brainLogStartsWith("I opening the phone microphone"));
  EXPECT_TRUE(refusals().empty());
}

TEST_F(PhoneMicRoutingTest, LiveInTranslateUntilTheViewCloses) {
  goLive();
  EXPECT_TRUE(brainLogHas("I opening the phone microphone for translate"));
  EXPECT_TRUE(brainLogHas("I the room is heard by this phone's microphone"));
  EXPECT_TRUE(outbox.of(Wire::STATE).back()["phoneMic"].get<bool>());

  listenForRefusals();
  ASSERT_TRUE(microphone->pushBuffer(sound(1)));
  clock->settle();
  EXPECT_EQ(brain->held(), 16000 + 320) << "the phone's sound feeds the segmenter";
  outbox.clear();
  brain->onHud(false);
  clock->settle();
  EXPECT_TRUE(brainLogHas("I closing the phone microphone (translate, HUD closed)"));
  EXPECT_TRUE(brainLogHas("I phone microphone off: closed"));
  EXPECT_FALSE(microphone->engineRunning());
  ASSERT_TRUE(outbox.waitFor(Wire::FINAL, 1)) << "the speech heard so far is cut and recognised";
  EXPECT_FALSE(outbox.of(Wire::STATE).front()["phoneMic"].get<bool>());
  EXPECT_TRUE(refusals().empty()) << "a stop is not a refusal";
  EXPECT_FALSE(brain->peek().phoneMicOpen);
}

TEST_F(PhoneMicRoutingTest, LeavingTheRoomModeClosesWithoutAViewRemark) {
  goLive();
  brain->onMode("cotavro", "", "", true);
  clock->settle();
  EXPECT_TRUE(brainLogHas("I closing the phone microphone (cotavro)"));
  EXPECT_FALSE(microphone->engineRunning());
}

TEST_F(PhoneMicRoutingTest, ARefusalReachesTheSessionOnceAndIsNotRetriedByItself) {
  ScriptedMicrophone::Script denied;
  denied.permission = RecordPermission::denied;
  denied.paced = false;
  microphone->setScript(denied);
  phoneMicPreference(true);
  makeBrain();
  listenForRefusals();
  brain->onMode("translate", "en", "de", true);
  brain->onHud(true);
  clock->advance(10s);
  EXPECT_EQ(refusals(), (std::vector<std::string>{PhoneMic::REASON_NOT_ALLOWED}));
  EXPECT_FALSE(brain->peek().phoneMicOpen);
  EXPECT_FALSE(brainLogStartsWith("I phone microphone off")) << "it never was live";
  for (const auto& s : outbox.of(Wire::STATE)) EXPECT_FALSE(s["phoneMic"].get<bool>());

  brain->onWake("Ulvo");  // a wake does not decide again
  brain->onMode("translate", "en", "de", true);
  clock->settle();
  EXPECT_EQ(refusals().size(), 2u) << "the next MODE asks again";
}

TEST_F(PhoneMicRoutingTest, SoundIsDroppedWhileTheGlassesSpeakAndDuringTheEchoTail) {
  goLive();
  struct Step {
    const char* what;
    std::function<void()> before;
    int fed;  // samples the segmenter gains from one buffer
  };
  const Step steps[] = {
      {"glasses speak", [&] { brain->onGlassesTalking(true); }, 0},
      {"glasses stopped", [&] { brain->onGlassesTalking(false); }, 0},
      {"699 ms later", [&] { clock->advance(699ms); }, 0},
      {"700 ms later", [&] { clock->advance(1ms); }, 3200},
  };
  for (const Step& s : steps) {
    s.before();
    const int before = brain->held();
    ASSERT_TRUE(microphone->pushBuffer(sound(0.2)));
    clock->settle();
    EXPECT_EQ(brain->held() - before, s.fed) << s.what;
  }
}

TEST_F(PhoneMicRoutingTest, TheGlassesVoiceIsCountedButNotUsedWhileThePhoneListens) {
  goLive();
  const int before = brain->held();
  brain->onAudio(Bytes{0, 0, 0, 1, 0xF8, 0xFF, 0xFE});  // a short packet of silence
  EXPECT_EQ(brain->peek().rxPackets, 1);
  EXPECT_EQ(brain->held(), before);
}

TEST_F(PhoneMicRoutingTest, ARetryAndAClosingViewRightAfterItStopTheLiveMicrophone) {
  goLive();
  // The retry's stop and new start reach the microphone's queue together; its report that the
  // first microphone closed arrives after the assistant asked for the second.
  brain->retryPhoneMic();
  clock->settle();
  ASSERT_TRUE(microphone->engineRunning());
  EXPECT_TRUE(brain->peek().phoneMicOpen) << "the report about the replaced microphone is not about this one";
  brain->onHud(false);
  clock->settle();
  EXPECT_FALSE(microphone->engineRunning()) << "the view closed: nothing may listen any more";
  EXPECT_TRUE(brainLogHas("I closing the phone microphone (translate, HUD closed)"));
}

TEST_F(PhoneMicRoutingTest, LosingTheLinkStopsTheMicrophoneAndArmsTheIdleCheckOnly) {
  goLive();
  LinkLog::clear();
  brain->cool();
  clock->settle();
  EXPECT_FALSE(microphone->engineRunning());
  EXPECT_FALSE(brain->peek().hudOpen);
  EXPECT_TRUE(brain->peek().idleArmed);
  clock->advance(std::chrono::milliseconds(PhoneBrain::CLOSE_GRACE_MS));
  EXPECT_FALSE(brainLogHas("I HUD closed — releasing the language model, the translator and the ASR"));
}
