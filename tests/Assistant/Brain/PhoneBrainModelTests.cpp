/*
 * Moves a hand-driven clock past view closings, mode changes and idle time, and checks when the
 * assistant lets go of its models. A test first brings the language model or a recogniser to a
 * loaded, loading or failed state, then advances the clock and reads the log, the scripted model
 * and `peek()`. Gates stop a load or an answer midway, so that a second event arrives while the
 * first is still running. Before results are read, the worker threads have to settle or send an
 * awaited message, because they run in real time and not on the test clock.
 */
#include <thread>

#include "BrainFixture.h"

using namespace tavro;
using namespace tavro::test;

namespace {

const std::string CLOSE_RELEASE = "I HUD closed — releasing the language model, the translator and the ASR";
const std::string ROOM_RELEASE = "I room mode — language model released";

}  // namespace

class ModelReleaseTest : public BrainTest {
 protected:
  // An assistant with the language model loaded and the view open.
  void loadedAndOpen() {
    makeBrain(false);
    brain->onHud(true);
    settleThreads();
    // A fatal assertion leaves only this helper, not the test that called it, and it needs a
    // function returning void.
    ASSERT_TRUE(llm->isReady());
  }
  // Advances in steps of `step` until `line` is in the log; the time it took, or -1 within `limit`.
  std::int64_t msUntil(const std::string& line, Duration limit, Duration step = 1ms) {
    const std::int64_t t0 = PhoneBrain::now();
    for (Duration waited{}; waited <= limit; waited += step) {
      // The log is read before the clock moves, so a line already there gives 0, and the answer is
      // exact to one `step`.
      if (brainLogHas(line)) return PhoneBrain::now() - t0;
      clock->advance(step);
    }
    return -1;
  }
};

TEST_F(ModelReleaseTest, AClosedViewReleasesEverythingAfterItsGrace) {
  loadedAndOpen();
  // Gives the conversation something to lose, without which the check for an empty one at the end
  // would prove little.
  brain->onRemembered("q", "a");
  brain->onHud(false);
  clock->advance(std::chrono::milliseconds(PhoneBrain::CLOSE_GRACE_MS - 1));
  EXPECT_FALSE(brainLogHas(CLOSE_RELEASE));
  clock->advance(1ms);
  EXPECT_TRUE(brainLogHas(CLOSE_RELEASE));
  EXPECT_FALSE(llm->isReady());
  EXPECT_TRUE(brain->peek().conversation.empty());
}

TEST_F(ModelReleaseTest, AnyViewMessageVoidsTheGraceAndTheLastClosingCounts) {
  loadedAndOpen();
  brain->onHud(false);
  // The first closing alone would release at 180 s. The check below runs at 100 s + 179.999 s, so
  // a grace still counted from the first closing would show up there.
  clock->advance(100s);
  brain->onHud(false);
  clock->advance(std::chrono::milliseconds(PhoneBrain::CLOSE_GRACE_MS) - 1ms);
  EXPECT_FALSE(brainLogHas(CLOSE_RELEASE)) << "180 s after the second closing, not the first";
  clock->advance(1ms);
  EXPECT_TRUE(brainLogHas(CLOSE_RELEASE));

  // The release line of the first half would otherwise make the last check fail.
  LinkLog::clear();
  brain->onHud(true);
  settleThreads();
  brain->onHud(false);
  clock->advance(60s);
  brain->onHud(true);  // reopened within the grace
  clock->advance(10min);
  EXPECT_FALSE(brainLogHas(CLOSE_RELEASE));
}

TEST_F(ModelReleaseTest, TheGraceWaitsInStepsOfTwoSecondsForARunningAnswer) {
  makeBrain();
  brain->onHud(true);
  llm->holdBefore(1);
  llm->answers({{"One.", " Two."}});
  brain->enqueue(samples(16000));
  ASSERT_TRUE(llm->gate().waitArrived(1)) << "the answer is being generated";
  brain->onHud(false);
  // The tries at the end of the grace and 2 s and 4 s after it all meet the held answer. The clock
  // then stands on a try, so the next one is exactly 2000 ms away.
  clock->advance(std::chrono::milliseconds(PhoneBrain::CLOSE_GRACE_MS) + 4s);
  EXPECT_FALSE(brainLogHas(CLOSE_RELEASE));
  llm->gate().open();
  // The answer ends on another thread. If the clock moved before that, the next try could still
  // find it running and the line would miss the 2 s limit.
  ASSERT_TRUE(outbox.waitFor(Wire::STATE, 4)) << "the question is done";
  EXPECT_EQ(msUntil(CLOSE_RELEASE, 2s), 2000) << "the retry 2 s after the last one finds nothing running";
}

TEST_F(ModelReleaseTest, EnteringARoomModeReleasesTheLanguageModelOnceItIsFree) {
  makeBrain(false);
  brain->onMode("translate", "en", "de", true);
  settleThreads();
  clock->settle();
  EXPECT_FALSE(brainLogHas(ROOM_RELEASE)) << "nothing was loaded";

  // The view opens in the assistant mode: its warm-up loads the model, slowly.
  brain->onMode("cotavro", "", "", true);
  // Shut before the view opens, so the load is sure to stop inside the gate.
  llm->loading().shut();
  brain->onHud(true);
  ASSERT_TRUE(llm->loading().waitArrived(1));
  brain->onMode("transcribe", "", "", true);
  clock->advance(6s);
  EXPECT_FALSE(brainLogHas(ROOM_RELEASE)) << "retried every 2 s while the warm-up runs";
  llm->loading().open();
  settleThreads();
  ASSERT_TRUE(llm->isReady());
  const std::int64_t waited = msUntil(ROOM_RELEASE, 2s);
  // Above 0 because the end of the load does not itself release the model: the next 2 s try does.
  EXPECT_GT(waited, 0);
  EXPECT_LE(waited, 2000);
  EXPECT_FALSE(llm->isReady());
  EXPECT_EQ(llm->releases(), 1);
}

TEST_F(ModelReleaseTest, TheIdleCheckReleasesTheModelAfterTenMinutesUnused) {
  loadedAndOpen();
  brain->onHud(false);
  brain->onHud(true);  // keeps the view open, so only the idle check releases
  settleThreads();
  const std::int64_t askedAt = brain->peek().askedAt;
  // Checks run every minute from the first use; the model is released by the first check that
  // finds it unused for more than 600000 ms.
  const std::string line = "I language model unused for 10 min — releasing it and the translator";
  std::int64_t releasedAt = -1;
  // Twelve minutes leave room for the check at 660 s, and steps of 1 s give the release time to
  // the second.
  for (int s = 0; s < 12 * 60 && releasedAt < 0; ++s) {
    clock->advance(1s);
    if (brainLogHas(line)) releasedAt = PhoneBrain::now() - askedAt;
  }
  EXPECT_EQ(releasedAt, 660000) << "at 600000 ms it stays; the check after releases it";
  EXPECT_FALSE(llm->isReady());
  // The scripted packs are the provider's, which a release spares: the router held nothing.
  EXPECT_FALSE(brainLogHas("I nothing heard for 10 min — releasing the ASR"));
  EXPECT_FALSE(brain->peek().idleArmed) << "nothing is held any more: the check stops";
}

TEST_F(ModelReleaseTest, ALinkLossBeforeAnythingWasHeardEndsTheIdleCheckSilently) {
  makeBrain(false);
  brain->cool();
  // The check is armed although nothing is loaded, so it has to find that out itself and stop.
  ASSERT_TRUE(brain->peek().idleArmed);
  clock->advance(std::chrono::milliseconds(PhoneBrain::IDLE_CHECK_MS));
  EXPECT_FALSE(brain->peek().idleArmed) << "nothing loaded, no recogniser: the first check is the last";
  clock->advance(30min);
  EXPECT_TRUE(brainLog().empty()) << "no recogniser was open, so there is nothing to report";
}

TEST_F(ModelReleaseTest, TwoWarmUpsInARowStartOneThread) {
  makeBrain(false);
  llm->setLoads(false);
  llm->loading().shut();
  brain->onHud(true);
  ASSERT_TRUE(llm->loading().waitArrived(1));
  // Moves the clock off the time of the first warm-up, so that equal times below can come only
  // from the second call.
  clock->advance(5s);
  brain->onWake("Ulvo");
  const std::int64_t t = PhoneBrain::now();
  EXPECT_EQ(brain->peek().askedAt, t) << "the second call only refreshes the times";
  EXPECT_EQ(brain->peek().heardAt, t);
  llm->loading().open();
  settleThreads();
  // Counted after the threads settle, when a second load thread would have shown itself.
  EXPECT_EQ(llm->loads().size(), 1u);
  EXPECT_TRUE(brainLogStartsWith("I warm: Qwen2.5-0.5B-Instruct-Q4_0.gguf FAILED after "));
  EXPECT_FALSE(brain->peek().warmingLlm);
  brain->onWake("Ulvo");
  settleThreads();
  EXPECT_EQ(llm->loads().size(), 2u) << "a failed load is tried again by the next warm-up";
}

TEST_F(ModelReleaseTest, ARoomWarmUpOvertakenByAnotherModeReportsNothing) {
  makeBrain(false);
  packs->gate().shut();
  brain->onMode("translate", "en", "de", true);
  ASSERT_TRUE(packs->gate().waitArrived(1)) << "the first warm-up opens its recogniser";
  // The switch waits for the router while the first warm-up holds it; its new mode is set by then.
  std::thread opener([&] {
    while (brain->peek().mode != "transcribe") std::this_thread::sleep_for(1ms);
    packs->gate().open();
  });
  brain->onMode("transcribe", "en", "de", true);
  opener.join();
  settleThreads();
  EXPECT_EQ(brainLogCount("I room ready (transcribe) in 0 ms"), 1);
  EXPECT_FALSE(brainLogStartsWith("I room ready (translate)"));
  // A report from the overtaken warm-up would make a fourth message.
  const auto states = outbox.of(Wire::STATE);
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[2], (Wire::Dict{{"mode", "transcribe"},
                                   {"busy", false},
                                   {"backend", "cpu"},
                                   {"wakes", true},
                                   {"phoneMic", false},
                                   {"ready", true}}));
}

TEST_F(ModelReleaseTest, ARoomWithoutARecogniserIsReadyAnywayAndSaysWhy) {
  makeBrain(false);
  brain->onMode("transcribe", "sv", "de", true);
  settleThreads();
  EXPECT_TRUE(brainLogHas("W room warm-up: no ASR for 'sv': sv not downloaded"));
  // Ready means here that the warm-up is over, not that a recogniser is open.
  EXPECT_TRUE(brain->peek().roomReady);
}
