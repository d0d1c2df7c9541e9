/*
 * Checks the assistant's frame: start-up, the STATE messages, mode changes and the queues between
 * its workers. Where a queue itself is examined, the brain is left unstarted, so work put in stays
 * there to be counted through peek(). Where workers run, gates hold a recogniser at a known point
 * and a test clock replaces waiting. Only thread start-up and background jobs are polled in real
 * time, with an upper limit.
 */
#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Assistant/Language/Accel.h"
#include "Assistant/Models/PhoneModels.h"
#include "BrainFixture.h"

using namespace tavro;
using namespace tavro::test;

namespace {

// The system names of this process's threads.
std::vector<std::string> threadNames() {
  // Linux lists each thread as a directory under /proc/self/task, with its name in the file comm.
  // A thread may end between the listing and the read; its name then cannot be read and is left
  // out.
  std::vector<std::string> names;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return names;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

// Compares whole names, since "phone-brain" is also the beginning of the other workers' names.
// Linux keeps at most 15 characters of a thread name, which "phone-brain-ask" just fills; a longer
// one would not match here.
int threadsNamed(const std::string& name) {
  int n = 0;
  for (const auto& t : threadNames()) n += t == name;
  return n;
}

// The backend and the wakes flag are the same in these tests, so only the fields that change are
// passed in.
Wire::Dict state(const std::string& mode, bool busy, bool phoneMic, bool ready) {
  return Wire::Dict{{"mode", mode},  {"busy", busy},         {"backend", "cpu"},
                    {"wakes", true}, {"phoneMic", phoneMic}, {"ready", ready}};
}

}  // namespace

// The second start() must change nothing: one thread of each name, one set of recognisers, one
// purge and one pair of log lines.
TEST_F(BrainTest, StartsOnceWithFourWorkersTheRecognisersAndThePurge) {
  ::unsetenv(PhoneBrain::VERDICT_ENV);
  makeBrain(false);
  brain->start();
  brain->start();
  ASSERT_TRUE(clock->waitForSleepers(1)) << "the partial thread sleeps between its checks";
  // A thread names itself once it runs, which a loaded machine may delay.
  const std::vector<std::string> workers = {"phone-brain", "phone-brain-mt", "phone-brain-ask", "phone-brain-par"};
  auto allNamed = [&] {
    return std::all_of(workers.begin(), workers.end(), [](const std::string& n) { return threadsNamed(n) > 0; });
  };
  // Gives the threads up to about two seconds, then lets the checks below name the one that is
  // absent.
  for (int i = 0; i < 1000 && !allNamed(); ++i) std::this_thread::sleep_for(2ms);
  for (const std::string& name : workers) EXPECT_EQ(threadsNamed(name), 1) << name;
  EXPECT_EQ(recogniserFamilies, 1);
  for (int i = 0; i < 500 && purges == 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(purges, 1) << "the clean-up runs once, on its own thread";

  const std::string dir = PhoneModels::dir().string();
  EXPECT_EQ(brainLog(), (Lines{"I model root " + dir, "I brain up; models in " + dir + "; LLM on cpu"}));
  EXPECT_EQ(AsrPaths::root(), PhoneModels::dir());
  const auto candidates = QwenEngine::modelCandidates();
  ASSERT_GE(candidates.size(), 3u);
  // The phone's own models come first among the candidates, in their order; others may follow.
  EXPECT_EQ(Lines(candidates.begin(), candidates.begin() + 3),
            Lines(PhoneBrain::PHONE_MODELS.begin(), PhoneBrain::PHONE_MODELS.end()));
  const char* verdict = std::getenv(PhoneBrain::VERDICT_ENV);
  ASSERT_NE(verdict, nullptr);
  EXPECT_EQ(std::string(verdict), Accel::verdictFile().string());
}

// Changing the environment while another thread reads it is a data race in the C library, so the
// variable may be set only while start() is still alone.
TEST_F(BrainTest, TheVerdictIsExportedOnceBeforeThreadsAndNeverByALoad) {
  // The environment is set while start runs on the main thread, before any worker exists: the
  // recognisers made during start already see it.
  ::unsetenv(PhoneBrain::VERDICT_ENV);
  std::optional<std::string> seenAtStart;
  PhoneBrain::Parts p = parts();
  // Called from within start(), so it records what the recognisers would find at that moment.
  p.recognisers = [this, &seenAtStart] {
    const char* v = std::getenv(PhoneBrain::VERDICT_ENV);
    seenAtStart = v ? std::optional<std::string>(v) : std::nullopt;
    return PhoneBrain::Recognisers{packs, nullptr};
  };
  brain = PhoneBrain::make(outbox.sender(), p);
  brain->start();
  EXPECT_EQ(seenAtStart, Accel::verdictFile().string());

  // Loads of the language model on worker threads leave the environment alone.
  ::unsetenv(PhoneBrain::VERDICT_ENV);
  brain->onHud(true);  // the warm-up loads the model on "phone-warm-llm"
  // The load happens on another thread; checking the variable before it took place would prove
  // nothing.
  for (int i = 0; i < 500 && llm->loads().empty(); ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(llm->loads().size(), 1u);
  EXPECT_EQ(std::getenv(PhoneBrain::VERDICT_ENV), nullptr);
}

// Translation is ready only once its recogniser is warm, so a mode change sends a STATE at once
// and the end of the warm-up sends another.
TEST_F(BrainTest, StateReportsTheModeBusyBackendMicrophoneAndRoomReadiness) {
  makeBrain(false);
  packs->gate().shut();  // the room warm-up waits at its recogniser until the first STATEs are read
  brain->onMode("cotavro", "", "", true);
  brain->onMode("translate", "", "", true);
  // With the warm-up known to be held at the gate, exactly two STATEs can have been sent.
  ASSERT_TRUE(packs->gate().waitArrived(1));
  ASSERT_EQ(outbox.of(Wire::STATE).size(), 2u);
  EXPECT_EQ(outbox.of(Wire::STATE)[0], state("cotavro", false, false, true)) << "the assistant mode is always ready";
  EXPECT_EQ(outbox.of(Wire::STATE)[1], state("translate", false, false, false)) << "until the room warm-up ends";
  packs->gate().open();
  settleThreads();
  ASSERT_EQ(outbox.of(Wire::STATE).size(), 3u);
  EXPECT_EQ(outbox.of(Wire::STATE)[2], state("translate", false, false, true));
  EXPECT_TRUE(brainLogStartsWith("I room ready (translate) in "));
}

// Puts work in three places (a waiting question, a queued segment and a half-collected utterance)
// and then changes the mode. The epoch marks the session: a real change raises it and clears the
// segments, the translations and the utterance, while questions survive.
TEST_F(BrainTest, ModeChangesRaiseTheEpochAndDropTheQueuedWorkButNotTheQuestions) {
  makeBrain(false);
  brain->onHud(true);
  // Called directly, as no worker runs; the question it recognises stays in the queue.
  brain->process(level(1, 0.2f));  // the question waits: nobody takes it
  EXPECT_EQ(brain->peek().askWork, 1);
  brain->enqueue(level(1, 0.2f));
  brain->feedPcm(voice(1));

  brain->onMode("translate", "en", "de", true);
  PhoneBrain::Peek p = brain->peek();
  EXPECT_EQ(p.epoch, 1);
  EXPECT_EQ(p.work, 0);
  EXPECT_EQ(p.askWork, 1) << "questions stay";
  EXPECT_EQ(brain->held(), 0) << "the utterance being collected is dropped";
  EXPECT_TRUE(brainLogHas("I mode cotavro -> translate: dropped everything still in flight"));

  // In translate mode the same sound leads to a translation job instead of a question.
  brain->process(level(1, 0.2f));
  EXPECT_EQ(brain->peek().mtWork, 1);
  // Only the language and the speaker setting differ, so the epoch stays at 1 and the waiting
  // translation is kept.
  brain->onMode("translate", "en", "fr", false);
  p = brain->peek();
  EXPECT_EQ(p.epoch, 1) << "the same mode keeps the session";
  EXPECT_EQ(p.mtWork, 1);
  EXPECT_EQ(p.targetLang, "fr");
  EXPECT_FALSE(p.wantSpeakers);
  EXPECT_TRUE(brainLogHas("I mode=translate en->fr speakers=false"));

  // A second real change: the epoch goes to 2 and the translation is dropped, the question still
  // not.
  brain->onMode("transcribe", "", "", true);
  p = brain->peek();
  EXPECT_EQ(p.epoch, 2);
  EXPECT_EQ(p.mtWork, 0);
  EXPECT_EQ(p.askWork, 1);
}

// A missing or empty value keeps the current one, here the defaults cotavro, en and es. "auto" in
// either case keeps the source without a warning. Both "-" and "_" may join the parts of a code,
// while a slash, a space or 17 letters are refused with a warning. Source and target are judged
// apart, so one bad code does not discard the other.
TEST_F(BrainTest, ModeKeepsWhatIsMissingAutoOrNotALanguageCode) {
  struct Case {
    std::optional<std::string> mode, source, target;
    std::string wantMode, wantSource, wantTarget;
    Lines warnings;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "cotavro", "en", "es", {}},
      {"", "", "", "cotavro", "en", "es", {}},
      {"Translate", "de", "en", "Translate", "de", "en", {}},
      {"cotavro", "auto", "fr", "cotavro", "en", "fr", {}},
      {"cotavro", "AUTO", "", "cotavro", "en", "es", {}},
      {"cotavro", "pt-BR", "zh_Hant", "cotavro", "pt-BR", "zh_Hant", {}},
      {"cotavro", "../x", "de", "cotavro", "en", "de", {"W MODE source is not a language code — ignored"}},
      {"cotavro", "de", "en us", "cotavro", "de", "es", {"W MODE target is not a language code — ignored"}},
      {"cotavro",
       "abcdefghijklmnopq",
       "x/y",
       "cotavro",
       "en",
       "es",
       {"W MODE source is not a language code — ignored", "W MODE target is not a language code — ignored"}},
  };
  for (const Case& c : cases) {
    LinkLog::clear();
    // A new brain for each case, or the values kept would be those of the case before.
    auto b = PhoneBrain::make(outbox.sender(), parts());
    b->onMode(c.mode, c.source, c.target, true);
    const PhoneBrain::Peek p = b->peek();
    const std::string what = c.source.value_or("(none)") + " / " + c.target.value_or("(none)");
    EXPECT_EQ(p.mode, c.wantMode) << what;
    EXPECT_EQ(p.sourceLang, c.wantSource) << what;
    EXPECT_EQ(p.targetLang, c.wantTarget) << what;
    Lines warnings;
    for (const auto& l : brainLog()) {
      if (l[0] == 'W') warnings.push_back(l);
    }
    EXPECT_EQ(warnings, c.warnings) << what;
    // Ends this brain's threads before the next case clears and reads the shared log.
    b->stop();
    ASSERT_TRUE(b->waitForThreadsForTesting());
  }
}

// Each segment has its own length, which serves as its name in the recogniser's calls. The first
// is in recognition, 16001 to 16004 fill the queue, and 16005 pushes out 16001.
TEST_F(BrainTest, AFifthSegmentDropsTheOldestOfTheFourWaiting) {
  makeBrain();
  brain->onHud(true);
  asr->gate().shut();
  brain->enqueue(samples(16000));  // taken at once; its recognition waits at the gate
  // Unless the first segment has left the queue, it would take one of the four places and a second
  // one would be dropped.
  ASSERT_TRUE(asr->gate().waitArrived(1));
  for (int i = 1; i <= 5; ++i) brain->enqueue(samples(16000 + i));
  EXPECT_EQ(brainLogCount("W dropped a segment to stay live"), 1);
  EXPECT_EQ(brain->peek().work, 4);
  asr->gate().open();
  ASSERT_TRUE(outbox.waitFor(Wire::FINAL, 5));
  EXPECT_EQ(asr->calls(), (std::vector<std::int64_t>{16000, 16002, 16003, 16004, 16005}));
}

// The wake name lets the segment through as a question, and the finished answer then opens a
// window for the next one.
TEST_F(BrainTest, SegmentsAndQuestionsAreFramedByStatesAndAnAnswerOpensAFollowUp) {
  makeBrain();
  brain->onWake("Ulvo");
  // Removes what the wake itself sent, so the count of four covers just the segment and the
  // question.
  outbox.clear();
  brain->enqueue(samples(16000));
  ASSERT_TRUE(outbox.waitFor(Wire::STATE, 4)) << "two for the segment, two for the question";
  const std::vector<Wire::Dict> states = outbox.of(Wire::STATE);
  EXPECT_TRUE(states.front()["busy"].get<bool>());
  EXPECT_FALSE(states.back()["busy"].get<bool>());
  const Lines names = outbox.names();
  const auto final = std::find(names.begin(), names.end(), "FINAL");
  const auto answer = std::find(names.begin(), names.end(), "ANSWER");
  ASSERT_NE(final, names.end());
  EXPECT_LT(final, answer);
  // Exact, because the test clock stands still until it is advanced. The window is open one
  // millisecond before its end and shut at the end itself.
  EXPECT_EQ(brain->peek().armedUntil, PhoneBrain::now() + PhoneBrain::FOLLOW_UP_MS);
  clock->advance(std::chrono::milliseconds(PhoneBrain::FOLLOW_UP_MS - 1));
  EXPECT_TRUE(brain->addressed()) << "a follow-up needs no wake name";
  clock->advance(1ms);
  EXPECT_FALSE(brain->addressed());
}
