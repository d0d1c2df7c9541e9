/*
 * Exercises the choice between GPU and CPU for the language model and the record on disk behind
 * it: a verdict file with one word and a file counting attempts. A first GPU load writes "probing"
 * before it starts and its outcome when it ends, so a process that dies in between leaves a word
 * the next one has to interpret. The other concern is whether the app is in the foreground, which
 * is read on the main thread and cached for other threads. Each test gets its own home, virtual
 * clock, hardware facts and log, so the choices depend on what the test sets.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Assistant/Language/Accel.h"
#include "Assistant/Language/LlamaCore.h"
#include "Assistant/Language/QwenEngine.h"
#include "LanguageTestSupport.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "TestClock.h"
#include "TestHome.h"

using namespace tavro;
using namespace std::chrono_literals;

namespace {

class AccelTest : public ::testing::Test {
 protected:
  // Replaces what the file held. The stream is a temporary, so it is closed and the bytes are
  // written out before the next statement runs.
  void put(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
  }
  // A missing file gives nullopt and an empty one an empty string, so the tests can tell the two
  // apart.
  std::optional<std::string> contents(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Members are destroyed in reverse order, so the home outlasts the clock, the facts and the log
  // capture.
  test::ScopedAppHome home;
  test::ScopedVirtualClock clock;
  test::ScopedFacts facts;
  test::LogCapture log;
};

}  // namespace

// The value is trimmed before it is compared, so " gpu\n" forces the GPU, while its case and any
// further words count against it. A value that is not recognised falls through to the ordinary
// decision.
TEST_F(AccelTest, ForcedChoiceWinsWhenItIsExactlyOneOfTheTwoWords) {
  struct Case {
    const char* value;
    bool metal;
    const char* expected;
  } cases[] = {
      {" gpu\n", false, "gpu"},                             // forced even without a GPU
      {"cpu", true, "cpu"},         {"GPU", false, "cpu"},  // upper case is ignored: no GPU decides
      {"GPU", true, "gpu"},                                 // ignored: no verdict decides
      {"gpu please", false, "cpu"},
  };
  for (const Case& c : cases) {
    facts.gpu(c.metal);
    // The last argument makes each case overwrite the value left by the one before.
    setenv(Accel::FORCE_ENV, c.value, 1);
    EXPECT_EQ(Accel::decide(), c.expected) << "'" << c.value << "' metal=" << c.metal;
  }
}

TEST_F(AccelTest, WithoutAGpuTheCpuIsChosenWhateverTheFilesSay) {
  // No performance figure is given, so the 4 in the description comes from the usable processors.
  facts.gpu(false).cores(0, 4);
  for (const char* stored : {"gpu", "probing", "cpu"}) {
    put(Accel::verdictFile(), stored);
    put(Accel::attemptsFile(), "1");
    EXPECT_EQ(Accel::decide(), "cpu") << stored;
    EXPECT_EQ(Accel::describe(), "CPU (4 performance cores; no Metal GPU)");
  }
  // With a GPU present, "probing" in the file would bring a warning; the silence shows that the
  // stored word is not acted on here.
  EXPECT_TRUE(log.lines().empty());
}

// Only the first line counts, after trimming. "\ngpu" therefore has an empty first line and reads
// as no verdict, as do blank text and bytes that are not valid UTF-8, while " gpu \nlater lines"
// reads as gpu.
TEST_F(AccelTest, StoredVerdictDecidesAndDescribes) {
  facts.gpu(true).cores(3, 8);
  struct Case {
    std::optional<std::string> file;
    const char* decision;
    const char* description;
  } cases[] = {
      {std::nullopt, "gpu", "GPU — Metal (not used yet; CPU while Ulvo Tavro is in the background)"},
      {"\ngpu", "gpu", "GPU — Metal (not used yet; CPU while Ulvo Tavro is in the background)"},
      {"  \t\n", "gpu", "GPU — Metal (not used yet; CPU while Ulvo Tavro is in the background)"},
      {"\xff\xfe", "gpu", "GPU — Metal (not used yet; CPU while Ulvo Tavro is in the background)"},
      {"cpu\n", "cpu", "CPU (3 performance cores; Metal was tried and is not usable on this phone)"},
      {" gpu \nlater lines", "gpu", "GPU — Metal, every layer offloaded (CPU while Ulvo Tavro is in the background)"},
      {"mystery", "gpu", "CPU (3 performance cores; Metal was tried and is not usable on this phone)"},
  };
  for (const Case& c : cases) {
    // Each case starts without a file, which the case with no content depends on.
    std::filesystem::remove(Accel::verdictFile());
    if (c.file) put(Accel::verdictFile(), *c.file);
    EXPECT_EQ(Accel::decide(), c.decision) << c.file.value_or("(none)");
    EXPECT_EQ(Accel::describe(), c.description) << c.file.value_or("(none)");
  }
}

TEST_F(AccelTest, PerformanceCoresComeFromThePlatformFigureElseTheUsableProcessors) {
  struct Case {
    int performance, active, expected;
  } cases[] = {{4, 16, 4}, {8, 16, 6}, {0, 3, 3}, {0, 64, 6}, {-1, 0, 1}, {0, 1, 1}};
  for (const Case& c : cases) {
    facts.cores(c.performance, c.active);
    EXPECT_EQ(QwenEngine::performanceCoreCount(), c.expected) << c.performance << "/" << c.active;
  }
}

// The word is put there by hand, without markProbing(), so this process does not regard the probe
// as its own and treats it as one that died.
TEST_F(AccelTest, AProbeLeftByADeadProcessIsRetriedOnceThenSettlesOnTheCpu) {
  facts.gpu(true);
  put(Accel::verdictFile(), "probing");

  // No attempts file counts as attempt 0; both files stay and the warning comes every time.
  EXPECT_EQ(Accel::decide(), "gpu");
  EXPECT_EQ(Accel::decide(), "gpu");
  EXPECT_EQ(log.count("W Accel: a previous first Metal load did not survive (attempt 0) — trying again"), 2);
  EXPECT_EQ(contents(Accel::verdictFile()), "probing");
  EXPECT_FALSE(std::filesystem::exists(Accel::attemptsFile()));

  put(Accel::attemptsFile(), "1\n");
  EXPECT_EQ(Accel::decide(), "gpu");
  EXPECT_TRUE(log.has("(attempt 1) — trying again"));

  put(Accel::attemptsFile(), "2");
  log.clear();
  // At 2 attempts decide() does more than answer: it also stores cpu, so the next call finds a
  // settled verdict and no longer a dead probe.
  EXPECT_EQ(Accel::decide(), "cpu");
  EXPECT_EQ(log.of("Accel"),
            std::vector<std::string>{"W the first Metal load has died 2 times — this phone runs on the CPU"});
  EXPECT_EQ(contents(Accel::verdictFile()), "cpu");
  EXPECT_EQ(Accel::decide(), "cpu");
}

TEST_F(AccelTest, ProbeOfThisProcessRunsOnTheGpuAndEndsWithItsOutcome) {
  facts.gpu(true);
  for (bool ok : {true, false}) {
    // Forgets the probe of the previous round. It logs a line of its own, which is why the log is
    // cleared afterwards.
    Accel::reset();
    put(Accel::attemptsFile(), "1");
    log.clear();
    Accel::markProbing();
    EXPECT_EQ(contents(Accel::verdictFile()), "probing");
    EXPECT_EQ(contents(Accel::attemptsFile()), "2");
    // The count is now 2, which would send a dead probe to the CPU. The answer is still gpu
    // because the probe belongs to this running process.
    EXPECT_EQ(Accel::decide(), "gpu");
    EXPECT_EQ(Accel::describe(), "GPU — Metal (first load in progress)");
    EXPECT_FALSE(Accel::resolveIfDead());
    EXPECT_EQ(contents(Accel::verdictFile()), "probing");

    Accel::probeFinished(ok);
    const std::string word = ok ? "gpu" : "cpu";
    EXPECT_EQ(contents(Accel::verdictFile()), word);
    // The outcome replaces the word but leaves the count alone; reset() is what removes it.
    EXPECT_EQ(contents(Accel::attemptsFile()), "2");
    EXPECT_EQ(log.of("Accel"), std::vector<std::string>{"I Metal verdict: " + word});
    EXPECT_EQ(Accel::decide(), word);
  }
}

// Without a preceding markProbing() here, the outcome is accepted when the verdict is missing or
// still "probing". A settled cpu is kept, and nothing is logged for it.
TEST_F(AccelTest, ProbeEndOfAnotherProcessOnlyFillsAnOpenVerdict) {
  put(Accel::verdictFile(), "cpu");
  Accel::probeFinished(true);
  EXPECT_EQ(contents(Accel::verdictFile()), "cpu");
  EXPECT_TRUE(log.lines().empty());

  std::filesystem::remove(Accel::verdictFile());
  Accel::probeFinished(true);
  EXPECT_EQ(contents(Accel::verdictFile()), "gpu");

  put(Accel::verdictFile(), "probing");
  Accel::probeFinished(false);
  EXPECT_EQ(contents(Accel::verdictFile()), "cpu");
}

TEST_F(AccelTest, ResetForgetsBothFilesAndAlwaysSaysSo) {
  facts.gpu(true);
  // Nothing is stored yet, and the message must come all the same.
  Accel::reset();
  EXPECT_EQ(log.of("Accel"), std::vector<std::string>{"I accelerator verdict cleared — Metal will be tried again"});
  put(Accel::verdictFile(), "cpu");
  put(Accel::attemptsFile(), "7");
  Accel::markProbing();
  Accel::reset();
  EXPECT_FALSE(std::filesystem::exists(Accel::verdictFile()));
  EXPECT_FALSE(std::filesystem::exists(Accel::attemptsFile()));
  // The probe of this process is forgotten too: a stored "probing" now reads as a dead one.
  put(Accel::verdictFile(), "probing");
  EXPECT_TRUE(Accel::resolveIfDead());
}

// The result tells whether something was settled: a missing verdict and a finished one are left as
// they are. A dead probe goes straight to the CPU, without the further try that decide() would
// grant at this count.
TEST_F(AccelTest, ResolveIfDeadSettlesOnlyAProbeNobodyRuns) {
  EXPECT_FALSE(Accel::resolveIfDead());
  put(Accel::verdictFile(), "gpu");
  EXPECT_FALSE(Accel::resolveIfDead());
  put(Accel::verdictFile(), "probing\n");
  EXPECT_TRUE(Accel::resolveIfDead());
  EXPECT_EQ(contents(Accel::verdictFile()), "cpu");
  EXPECT_TRUE(log.has("W Accel: the first Metal load died without a verdict — this phone runs on the CPU"));
}

TEST_F(AccelTest, ChildProcessesThatDieDuringTheirFirstGpuLoadSendTheDeviceToTheCpu) {
  facts.gpu(true);
  // The child shares the files but has its own copy of memory, so its note of a running probe dies
  // with it. The parent then sees just what a later start of the app would see.
  auto probeAndDie = [] {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Accel::markProbing();
      // SIGKILL cannot be caught, so no handler or destructor gets to tidy the files.
      raise(SIGKILL);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Proves that the signal ended the child; one that had reached _exit would fail here.
    ASSERT_TRUE(WIFSIGNALED(status));
  };

  probeAndDie();
  EXPECT_EQ(contents(Accel::verdictFile()), "probing");
  EXPECT_EQ(Accel::decide(), "gpu");
  EXPECT_TRUE(log.has("(attempt 1) — trying again"));

  probeAndDie();
  EXPECT_EQ(contents(Accel::attemptsFile()), "2");
  EXPECT_EQ(Accel::decide(), "cpu");
  EXPECT_TRUE(log.has("the first Metal load has died 2 times"));
  EXPECT_EQ(LlamaCore::wanted(), LlamaCore::Backend::cpu);
}

TEST_F(AccelTest, AFailedVerdictWriteIsLoggedAndTheCallCompletes) {
  // A folder that is not empty stands at the file's path, so it can neither be opened for writing
  // nor be replaced by renaming a file over it.
  std::filesystem::create_directories(Accel::verdictFile() / "in-the-way");
  Accel::writeVerdict("gpu");
  auto lines = log.of("Accel");
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 tests for a prefix; the reason after it is left open.
  EXPECT_EQ(lines[0].rfind("W could not record the verdict: ", 0), 0u) << lines[0];
}

TEST_F(AccelTest, GpuPresenceIsAskedOncePerProcess) {
  // Shared with the lambda because the fixture's facts outlive the locals of this test.
  auto asked = std::make_shared<std::atomic<int>>(0);
  facts.custom([asked](EngineFacts& f) {
    f.gpuPresent = [asked] {
      ++*asked;
      return true;
    };
  });
  // Both threads may ask at the same moment, and the question must still be put once.
  std::thread other([] { (void)Accel::hasMetal(); });
  EXPECT_TRUE(Accel::hasMetal());
  other.join();
  (void)Accel::decide();
  (void)Accel::describe();
  EXPECT_EQ(asked->load(), 1);
}

TEST_F(AccelTest, ForegroundRecordFollowsActivationAndBackgroundOnly) {
  Application& app = Application::shared();
  EXPECT_FALSE(Accel::appIsActiveCached());  // nothing recorded before the watch
  auto before = app.stateChanged().subscriberCount();
  for (int i = 0; i < 3; ++i) Accel::watchAppState();
  EXPECT_EQ(app.stateChanged().subscriberCount(), before + 1);
  EXPECT_TRUE(Accel::appIsActiveCached());  // read at once on the main thread

  // Inactive does not decide anything by itself: it keeps true after active and, further down,
  // false after background.
  app.setState(AppState::inactive);
  EXPECT_TRUE(Accel::appIsActiveCached());
  app.setState(AppState::background);
  EXPECT_FALSE(Accel::appIsActiveCached());
  EXPECT_FALSE(Accel::appIsActive());
  app.setState(AppState::inactive);
  EXPECT_FALSE(Accel::appIsActiveCached());
  app.setState(AppState::active);
  EXPECT_TRUE(Accel::appIsActiveCached());
}

TEST_F(AccelTest, WantedBackendNeedsAGpuDecisionAndTheForeground) {
  facts.gpu(true);
  Accel::watchAppState();
  EXPECT_EQ(LlamaCore::wanted(), LlamaCore::Backend::gpu);
  Application::shared().setState(AppState::background);
  EXPECT_EQ(LlamaCore::wanted(), LlamaCore::Backend::cpu);
  // The foreground is restored before the verdict changes, so the last cpu can come only from the
  // verdict.
  Application::shared().setState(AppState::active);
  Accel::writeVerdict("cpu");
  EXPECT_EQ(LlamaCore::wanted(), LlamaCore::Backend::cpu);
}

TEST_F(AccelTest, AWorkerAsksTheMainThreadAndGetsItsAnswer) {
  std::atomic<int> answer{-1};
  std::thread worker([&] { answer = Accel::appIsActive() ? 1 : 0; });
  // The main thread has to serve its queue while it waits. Joining the worker first would block
  // the very thread whose answer the worker needs.
  EXPECT_TRUE(DispatchQueue::runMainUntil([&] { return answer != -1; }));
  worker.join();
  EXPECT_EQ(answer, 1);
}

TEST_F(AccelTest, AWorkerGivesUpOnABusyMainThreadAfter300Ms) {
  auto held = std::make_shared<std::vector<std::function<void()>>>();
  auto heldLock = std::make_shared<std::mutex>();
  facts.custom([=](EngineFacts& f) {
    // Tasks are collected and not run, which is how a busy main thread looks to the worker.
    f.runOnMain = [=](std::function<void()> task) {
      std::lock_guard guard(*heldLock);
      held->push_back(std::move(task));
    };
  });
  std::atomic<int> answer{-1};
  std::thread worker([&] { answer = Accel::appIsActive() ? 1 : 0; });
  // Time may move only once the worker is asleep on the virtual clock; moved earlier, the step
  // could pass before its wait has begun.
  ASSERT_TRUE(clock->waitForSleepers(1));
  clock->advance(299ms);
  EXPECT_EQ(answer, -1);
  clock->advance(1ms);
  worker.join();
  // No answer within 300 ms counts as not active, so a worker in doubt does not assume the
  // foreground.
  EXPECT_EQ(answer, 0);
  EXPECT_FALSE(Accel::appIsActiveCached());

  // The main thread gets to the queued reads later, and they still record the state.
  std::vector<std::function<void()>> tasks;
  {
    // The tasks are taken out under the lock and run after it is released, so one that queues
    // another task could not lock the mutex twice.
    std::lock_guard guard(*heldLock);
    tasks.swap(*held);
  }
  EXPECT_EQ(tasks.size(), 2u);  // the watch's first read and the question's
  for (auto& task : tasks) task();
  EXPECT_TRUE(Accel::appIsActiveCached());
}
