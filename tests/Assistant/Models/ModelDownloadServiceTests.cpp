/*
 * Runs the download service against a loopback HTTP server, with the test thread standing in for
 * the main queue. A test starts a job or plants a saved queue, pumps the main queue until the
 * service is idle or shows an expected message, and then reads the progress snapshot, the saved
 * queue, the log and the server's requests. The service keeps its state in statics, so the fixture
 * resets it before and after each of its tests. Tests that depend on elapsed time put a virtual
 * clock in place and move it by hand, so their limits are checked to the millisecond.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "Assistant/Models/ModelDownloadService.h"
#include "DownloadFixture.h"
#include "Platform/Observe/NotificationCenter.h"
#include "Platform/Storage/UserDefaults.h"
#include "Platform/System/Application.h"
#include "Platform/Transfer/TransferSession.h"
#include "ServiceProbe.h"
#include "TestClock.h"

using namespace tavro;
using namespace tavro::test;
namespace fs = std::filesystem;
using Service = ModelDownloadService;
using Job = Service::Job;
using Snapshot = Service::Snapshot;
using Fault = LoopbackHttpServer::Fault;

namespace {

// An upper limit for a condition to come true while the main queue is pumped, not a fixed delay.
constexpr auto WAIT = std::chrono::milliseconds(30000);

// Counts the progress notifications that reach the main queue.
struct Notifications {
  // Declared before the subscription, so it is destroyed after it: the callback captures this and
  // counts here.
  std::atomic<int> count{0};
  Subscription sub = NotificationCenter::shared().observe(Service::progressNotification, [this] { ++count; });
};

// Stores raw text under the service's own key, so a test can plant a queue left by an earlier run,
// malformed ones included.
void saveQueueText(const std::string& text) {
  UserDefaults::standard().set(Service::queueKey, text);
}

// Pumps the main queue while it waits, because the worker needs that queue to take a job; blocking
// the test thread instead would hold both up. False means the time ran out.
bool drainUntilIdle() {
  return DispatchQueue::runMainUntil([] { return !Service::busy(); }, WAIT);
}

}  // namespace

struct ServiceTest : DownloadFixture {
  ServiceTest() {
    Service::resetForTesting();
    Application::shared().resetForTesting();
    // Blocks left over from an earlier test run here, before the test body can mistake their
    // effects for its own.
    DispatchQueue::drainMain();
  }
  ~ServiceTest() override {
    // The worker has to end first: this destructor runs before that of the base fixture, whose
    // server and folders a running job still uses.
    drainUntilIdle();
    DispatchQueue::drainMain();
    Service::resetForTesting();
  }
};

// A total of zero or less gives -1, for unknown. Otherwise the result is cut to a whole number and
// held within 0 to 100: 1 of 3 gives 33, 300 of 200 gives 100, and -5 of 200 gives 0.
TEST(SnapshotTest, Percentages) {
  const struct {
    std::int64_t done, total;
    int percent;
  } cases[] = {{0, 0, -1}, {5, -1, -1}, {50, 200, 25}, {1, 3, 33}, {300, 200, 100}, {0, 200, 0}, {-5, 200, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ((Snapshot{true, "", "", c.done, c.total, "", true}).percent(), c.percent) << c.done << "/" << c.total;
  }
  Snapshot s{true, "l", "f", 1, 2, "m", false};
  EXPECT_EQ(s.withRunning(false), (Snapshot{false, "l", "f", 1, 2, "m", false}));
}

TEST_F(ServiceTest, AJobIsQueuedOncePerGroup) {
  // The worker waits for the main queue before it takes a job, so all of these are queued.
  Service::start(std::string("llm"), false, std::string("Assistant"));
  // The group alone decides what a duplicate is; another label or flag does not make a new job,
  // and the first one's values stay. No group and an empty group count as different, so five
  // starts leave three jobs.
  Service::start(std::string("llm"), true, std::string("again"));
  Service::start(std::nullopt, false, std::nullopt);
  Service::start(std::nullopt, true, std::string("other label"));
  Service::start(std::string(""), false, std::nullopt);
  EXPECT_EQ(Service::loadQueue(),
            (std::vector<Job>{{"llm", "Assistant", false}, {std::nullopt, "", false}, {std::string(""), "", false}}));
  EXPECT_EQ(logLinesOf("TavroModelDL"), (std::vector<std::string>{"I already queued: llm", "I already queued: all"}));
  EXPECT_TRUE(Service::busy());
  EXPECT_EQ(Service::progress().label, "Assistant");
  ASSERT_TRUE(drainUntilIdle());
  EXPECT_TRUE(Service::loadQueue().empty());
  // Nothing to fetch in an empty manifest: each job ends installed.
  EXPECT_EQ(countInLog("I TavroModelDL: Assistant installed"), 1);
  // The job without a group and the one with an empty group both lack a label, so both are
  // announced under the default one.
  EXPECT_EQ(countInLog("I TavroModelDL: AI models installed"), 2);
  EXPECT_EQ(Service::progress(), (Snapshot{false, "AI models", "", 0, 0, "AI models installed", true}));
  EXPECT_EQ(Application::shared().backgroundTasksBegun(), std::vector<std::string>{"tavro-model-download"});
  // One background task covers all three jobs. The drain lets a release still waiting on the main
  // queue run before the held ones are counted.
  DispatchQueue::drainMain();
  EXPECT_EQ(Application::shared().backgroundTasksHeld(), 0);
}

// One bad object empties the whole list: the entry for group "b" lacks its label, so the valid "a"
// before it is lost too. A missing group and a null one read the same, and extra keys are ignored.
TEST_F(ServiceTest, TheSavedQueueDecodesStrictly) {
  const struct {
    const char* name;
    std::string text;
    std::vector<Job> jobs;
  } cases[] = {
      {"all fields",
       R"([{"group":"llm","label":"L","all":false},{"label":"","all":true}])",
       {{"llm", "L", false}, {std::nullopt, "", true}}},
      {"a null group, extra keys", R"([{"group":null,"label":"x","all":true,"more":1}])", {{std::nullopt, "x", true}}},
      {"one object lacks label", R"([{"group":"a","label":"x","all":true},{"group":"b","all":true}])", {}},
      {"all as a number", R"([{"label":"x","all":1}])", {}},
      {"not a list", R"({"label":"x","all":true})", {}},
      {"not JSON", "[", {}},
  };
  for (const auto& c : cases) {
    saveQueueText(c.text);
    EXPECT_EQ(Service::loadQueue(), c.jobs) << c.name;
  }
  UserDefaults::standard().remove(Service::queueKey);
  EXPECT_TRUE(Service::loadQueue().empty());
}

TEST_F(ServiceTest, CancellingWhileIdleSetsTheFlagUntilTheNextStart) {
  saveQueueText(R"([{"label":"x","all":true}])");
  Service::cancel();
  EXPECT_TRUE(Service::loadQueue().empty());
  EXPECT_TRUE(PhoneModels::cancelled());
  EXPECT_EQ(logLinesOf("TavroModelDL"),
            std::vector<std::string>{"I cancelled by the wearer — the part file is kept for the next attempt"});
  Service::start(std::nullopt, false, std::string("Models"));
  EXPECT_FALSE(PhoneModels::cancelled());
  ASSERT_TRUE(DispatchQueue::runMainUntil([] { return Service::progress().message == "Models installed"; }, WAIT));
}

TEST_F(ServiceTest, CancellingDuringAJobPausesItAndKeepsThePartFile) {
  auto file = LoopbackHttpServer::pattern(400000);
  server.serve("/g.bin", file);
  // The response stops after 100000 of 400000 bytes, so the cancel lands in mid-transfer with a
  // known number of bytes on disk.
  server.fault(Fault::stall, 0, 100000);
  // The file fits in one chunk, so the resumed request runs to its last byte, 399999.
  ModelFetch::chunk = 268435456;
  manifestOf({{{"asset", "g.bin"}, {"dest", "g.onnx"}, {"group", "g"}, {"size", 400000}, {"required", false}}});
  put("g.onnx.part", 0);
  Service::start(std::string("g"), false, std::string("Group"));
  ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return PhoneModels::fileSize(root / "g.onnx.part") >= 100000; }, WAIT));
  Service::cancel();
  ASSERT_TRUE(drainUntilIdle());
  // Released only after the worker is idle; otherwise more bytes could arrive before the cancel
  // took effect and the size below would vary.
  server.releaseStalls();
  EXPECT_EQ(Service::progress(), (Snapshot{false, "Group", "", 0, 0, "Group paused", false}));
  EXPECT_TRUE(Service::loadQueue().empty());
  EXPECT_EQ(PhoneModels::fileSize(root / "g.onnx.part"), 100000);
  EXPECT_TRUE(ModelSession::loadResume(ModelSession::Job{"g.onnx", "g.bin", 0, 0}.key()).has_value());
  EXPECT_EQ(countInLog("I TavroModelDL: Group paused"), 1);

  // The next start resumes from the kept bytes.
  Service::resetForTesting();  // the paused worker has ended
  Service::start(std::string("g"), false, std::string("Group"));
  ASSERT_TRUE(DispatchQueue::runMainUntil([] { return Service::progress().message == "Group installed"; }, WAIT));
  EXPECT_EQ(server.requests().back().range, "bytes=100000-399999");
  // If-Range asks for the remainder only if the file still carries this tag; a changed file would
  // be sent whole instead of being joined to old bytes.
  EXPECT_EQ(server.requests().back().ifRange, "\"v1\"");
}

// At launch the session wakes first, then the clean-up runs, and only then the saved queue.
TEST_F(ServiceTest, LaunchWakesCleansUpThenResumesTheSavedQueue) {
  auto file = LoopbackHttpServer::pattern(5000);
  server.serve("/a.bin", file);
  manifestOf({{{"asset", "a.bin"}, {"dest", "a.onnx"}, {"size", 5000}}});
  // The manifest does not list this file, so the clean-up has to remove it.
  put("stale.onnx", 10);
  saveQueueText(R"([{"label":"Models","all":false}])");
  std::atomic<bool> cleanedBeforeQueue{false};
  PhoneModels::purgeReplaced = [&](const fs::path&) {
    // Sampled in the middle of the clean-up: no busy worker and no request so far show that the
    // saved queue had not been taken up yet.
    cleanedBeforeQueue = !Service::busy() && server.requestCount() == 0;
  };
  const fs::path lock = TransferSession::defaultStoreFolder(ModelSession::identifier) / "lock";
  std::error_code ec;
  // An earlier run may have left the lock file, so it is removed first; finding it afterwards then
  // proves that launch created it.
  fs::remove(lock, ec);
  Service::launch();
  EXPECT_TRUE(fs::exists(lock));  // the download session is open when launch returns
  ASSERT_TRUE(DispatchQueue::runMainUntil([] { return Service::progress().message == "Models installed"; }, WAIT));
  EXPECT_TRUE(cleanedBeforeQueue);
  EXPECT_FALSE(fs::exists(root / "stale.onnx"));
  EXPECT_EQ(readWholeFile(root / "a.onnx"), LoopbackHttpServer::all(*file));
  EXPECT_EQ(countInLog("I TavroModelDL: resuming 1 queued download(s) from before"), 1);
}

TEST_F(ServiceTest, ProgressIsPublishedAndThrottled) {
  Notifications seen;
  DispatchQueue::drainMain();
  {
    // Time stands still between calls to advance, so the first four calls happen at the same
    // instant and just the two forced ones are delivered.
    ScopedVirtualClock clock;
    ModelDownloadServiceProbe::publish(true);
    ModelDownloadServiceProbe::publish(false);  // within 0.1 s of the last: dropped
    ModelDownloadServiceProbe::publish(false);
    ModelDownloadServiceProbe::publish(true);  // forced ones always go
    DispatchQueue::drainMain();
    EXPECT_EQ(seen.count, 2);
    clock->advance(std::chrono::milliseconds(99));
    ModelDownloadServiceProbe::publish(false);
    DispatchQueue::drainMain();
    EXPECT_EQ(seen.count, 2);
    clock->advance(std::chrono::milliseconds(1));
    // Exactly 100 ms after the last delivered notification this unforced one passes. The call
    // dropped at 99 ms did not restart the interval, or this one would be dropped as well.
    ModelDownloadServiceProbe::set(Snapshot{true, "L", "f", 1, 2, "", true}, false);
    DispatchQueue::drainMain();
    EXPECT_EQ(seen.count, 3);
    EXPECT_EQ(Service::progress(), (Snapshot{true, "L", "f", 1, 2, "", true}));
  }
  Service::resetForTesting();
}

// Nothing on Linux raises background events; the entry still does what the phone's would.
TEST_F(ServiceTest, BackgroundEventsOfTheModelSession) {
  ScopedVirtualClock clock;
  int called = 0;
  // An unknown session identifier is refused with false, and its handler is not kept.
  EXPECT_FALSE(Service::handleEventsForBackgroundURLSession("another.session", [&] { ++called; }));
  EXPECT_FALSE(static_cast<bool>(ModelSession::shared().backgroundCompletion));

  saveQueueText(R"([{"label":"Models","all":false}])");
  EXPECT_TRUE(Service::handleEventsForBackgroundURLSession(ModelSession::identifier, [&] { ++called; }));
  EXPECT_TRUE(static_cast<bool>(ModelSession::shared().backgroundCompletion));
  EXPECT_TRUE(Service::busy());  // the saved queue was taken up
  // While a worker runs, the saved queue is not queued again.
  EXPECT_TRUE(Service::handleEventsForBackgroundURLSession(ModelSession::identifier, [&] { ++called; }));
  EXPECT_EQ(countInLog("already queued"), 0);
  ASSERT_TRUE(drainUntilIdle());

  // The handler runs 1500 ms after the session reports its events finished, and is then cleared.
  // Two were handed over above, yet the count ends at 1 and stays there.
  ModelSession::shared().urlSessionDidFinishEvents();
  clock->advance(std::chrono::milliseconds(1499));
  EXPECT_EQ(called, 0);
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(called, 1);
  EXPECT_FALSE(static_cast<bool>(ModelSession::shared().backgroundCompletion));
  clock->advance(std::chrono::seconds(5));
  EXPECT_EQ(called, 1);
}
