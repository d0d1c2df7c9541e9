/*
 * Checks what the models card shows: its size and group texts, its rows and totals after a rescan,
 * the jobs it queues and the progress changes that make it rescan. ModelsModel publishes through
 * the main queue, which moves only when a test runs it, so a test can look at the state before a
 * rescan or a queued job has gone further. The download service is static and outlives each model,
 * so the fixture resets it on both sides of every test.
 */
#include <gtest/gtest.h>

#include "Assistant/Models/ModelDownloadService.h"
#include "Assistant/Models/ModelsModel.h"
#include "ModelsFixture.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Observe/NotificationCenter.h"
#include "ServiceProbe.h"

using namespace tavro;
using namespace tavro::test;
namespace fs = std::filesystem;
using Row = ModelsModel::Row;
using Snapshot = ModelDownloadService::Snapshot;

namespace {

// An upper limit only: the waits below end as soon as their condition holds.
constexpr auto WAIT = std::chrono::milliseconds(20000);

}  // namespace

// Below 1 GiB the text is whole MiB rounded down, so one byte short of a MiB is "0 MB". From 1 GiB
// on it has one decimal, rounded: 1181116006 bytes are just under 1.1 GiB and still read "1.1 GB".
// A negative size means unknown and gives a dash.
TEST(ModelsModelTextTest, ByteTexts) {
  const struct {
    std::int64_t bytes;
    const char* text;
  } cases[] = {{-1, "—"},
               {0, "0 MB"},
               {1048575, "0 MB"},
               {52428800, "50 MB"},
               {1073741823, "1023 MB"},
               {1073741824, "1.0 GB"},
               {1610612736, "1.5 GB"},
               {1181116006, "1.1 GB"},
               {INT64_MAX, "8589934592.0 GB"}};
  for (const auto& c : cases) EXPECT_EQ(ModelsModel::mb(c.bytes), c.text) << c.bytes;
}

// A translation group becomes a pair only when exactly two names follow "mt"; with one or three,
// the identifier is shown as it stands. An unknown speech language falls back to its code in
// capitals, and an unknown group to its own identifier.
TEST(ModelsModelTextTest, GroupNamesAndLanguageNames) {
  const struct {
    std::optional<std::string> group;
    std::string title;
  } cases[] = {
      {std::nullopt, "Extra"},
      {"mt-multi", "Translation, every language"},
      {"mt-en-de", "English → German"},
      {"mt--en--de-", "English → German"},  // empty names are dropped
      {"mt-en", "mt-en"},
      {"mt-zh-hant-en", "mt-zh-hant-en"},
      {"asr-sensevoice", "Speech · Chinese · Japanese · Korean · English"},
      {"asr-parakeet", "Speech · English · Spanish · French · German · Italian · Ukrainian +19"},
      {"asr-de", "Speech · German"},
      {"asr-xx", "Speech · XX"},
      {"core", "Core"},
      {"llm", "Assistant · Qwen3 4B"},
      {"diarize", "Speaker labels"},
      {"anything", "anything"},
  };
  for (const auto& c : cases) EXPECT_EQ(ModelsModel::groupName(c.group), c.title) << c.group.value_or("<none>");
  EXPECT_EQ(ModelsModel::lang("xx"), "XX");  // no name for it
  EXPECT_EQ(ModelsModel::lang("fr"), "French");
}

struct ModelsModelTest : ModelsFixture {
  ModelsModelTest() {
    ModelDownloadService::resetForTesting();
    DispatchQueue::drainMain();
  }
  // Runs before the base fixture's destructor, so a worker still busy can finish while the app
  // home and the manifest override exist. The reset comes last, once nothing is left to change the
  // service's state.
  ~ModelsModelTest() override {
    DispatchQueue::runMainUntil([] { return !ModelDownloadService::busy(); }, WAIT);
    DispatchQueue::drainMain();
    ModelDownloadService::resetForTesting();
  }
  // Refreshes and waits until the rescan has been published.
  static void rescan(ModelsModel& m) {
    // Counts publications rather than comparing rows, because a rescan that finds nothing new
    // still publishes. The helper returns void as ASSERT_TRUE requires, and a failure there leaves
    // only the helper, not the calling test.
    int before = 0;
    auto sub = m.rows.changes().subscribe([&](const std::vector<Row>&) { ++before; });
    m.refresh();
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return before > 0; }, WAIT));
  }
};

// The manifest lists a file that is not there, yet the card says ready: until a rescan it shows
// its defaults and has not looked at the folder. Free space starts at -1, which is shown as a
// dash.
TEST_F(ModelsModelTest, BeforeTheFirstRescanTheCardLooksReadyAndEmpty) {
  writeManifest({{"files", {entry("a.onnx", 5)}}});
  ModelsModel m;
  DispatchQueue::drainMain();
  EXPECT_TRUE(m.ready());
  EXPECT_TRUE(m.rows().empty());
  EXPECT_EQ(m.fileCount(), 0);
  EXPECT_EQ(m.totalAll(), 0);
  EXPECT_EQ(m.free(), -1);
  EXPECT_EQ(m.snap(), ModelDownloadService::progress());
}

TEST_F(ModelsModelTest, RowsFollowTheManifestsGroupsAndTheFolder) {
  // Rows come in the order in which groups first appear, and an entry without a group counts as
  // core, so c1 and c2 make one row of 10 + 20 = 30 bytes.
  writeManifest({{"files",
                  {entry("llm.gguf", 100, "llm", false), entry("c1.onnx", 10), entry("c2.onnx", 20, "core"),
                   entry("mt/a.onnx", 30, "mt-en-de", false), entry("mt/b.onnx", 40, "mt-en-de", false),
                   entry("d.onnx", 50, "diarize", false), entry("x.onnx", 60, "asr-de", false)}}});
  put("llm.gguf", 100);
  put("c1.onnx", 10);
  put("mt/a.onnx", 30);
  put("d.onnx.part", 7);
  PhoneModels::spaceQueriesForTesting =
      PhoneModels::SpaceQueries{[](const fs::path&) { return std::optional<std::int64_t>(123456); }, nullptr};
  ModelsModel m;
  rescan(m);
  // The first flag needs every file of the group in full; the second needs only something on disk.
  // One of two translation files, or a 7-byte part file for the speaker labels, sets just the
  // second. A part file does not lower the missing total either: the whole 50 bytes still count.
  EXPECT_EQ(m.rows(), (std::vector<Row>{{"llm", "Assistant · Qwen3 4B", 100, true, true},
                                        {"core", "Core", 30, false, true},
                                        {"mt-en-de", "English → German", 70, false, true},
                                        {"diarize", "Speaker labels", 50, false, true},
                                        {"asr-de", "Speech · German", 60, false, false}}));
  EXPECT_EQ(m.fileCount(), 7);
  EXPECT_EQ(m.missingCount(), 4);
  EXPECT_FALSE(m.ready());
  EXPECT_EQ(m.totalAll(), 310);
  EXPECT_EQ(m.missingAll(), 20 + 40 + 50 + 60);
  EXPECT_EQ(m.free(), 123456);

  // Deleting a row's group rescans by itself; the order of the rows stays.
  int rescans = 0;
  auto sub = m.rows.changes().subscribe([&](const std::vector<Row>&) { ++rescans; });
  m.remove(m.rows()[0]);
  ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return rescans > 0; }, WAIT));
  EXPECT_FALSE(fs::exists(root / "llm.gguf"));
  EXPECT_EQ(m.rows()[0], (Row{"llm", "Assistant · Qwen3 4B", 100, false, false}));
  EXPECT_EQ(m.rows().size(), 5u);
}

// The fixture points the manifest override at a file that this test does not write.
TEST_F(ModelsModelTest, WithNoManifestTheCardIsEmptyAndReady) {
  ModelsModel m;
  rescan(m);
  EXPECT_TRUE(m.rows().empty());
  EXPECT_TRUE(m.ready());
  EXPECT_EQ(m.fileCount(), 0);
  EXPECT_EQ(m.missingAll(), 0);
}

// Core and the whole set are both queued with no group; the flag passed to `fetch` tells them
// apart, along with the label. Other groups keep their identifier.
TEST_F(ModelsModelTest, FetchQueuesAJobUnlessOneRuns) {
  ModelsModel m;
  m.fetch(std::string("core"), false);
  // The worker waits for the main queue before it takes the job: it is still queued here.
  EXPECT_EQ(ModelDownloadService::loadQueue(), (std::vector<ModelDownloadService::Job>{{std::nullopt, "Core", false}}));
  EXPECT_TRUE(m.snap().running);
  EXPECT_EQ(m.snap().label, "Core");
  m.fetch(std::string("llm"), true);  // busy: ignored
  EXPECT_EQ(ModelDownloadService::loadQueue().size(), 1u);
  ASSERT_TRUE(DispatchQueue::runMainUntil([] { return !ModelDownloadService::busy(); }, WAIT));
  // A worker that has not yet ended would take the next job at once; let it end first.
  ModelDownloadService::resetForTesting();

  m.fetch(std::nullopt, true);
  EXPECT_EQ(ModelDownloadService::loadQueue(),
            (std::vector<ModelDownloadService::Job>{{std::nullopt, "AI models", true}}));
  ASSERT_TRUE(DispatchQueue::runMainUntil([] { return !ModelDownloadService::busy(); }, WAIT));
  ModelDownloadService::resetForTesting();
  // Left queued at the end; the fixture's destructor waits for it.
  m.fetch(std::string("mt-en-de"), false);
  EXPECT_EQ(ModelDownloadService::loadQueue(),
            (std::vector<ModelDownloadService::Job>{{std::string("mt-en-de"), "English → German", false}}));
}

// Which snapshots make the card rescan: the end of a run, and an idle success with a message.
TEST_F(ModelsModelTest, ProgressRescansWhenARunEnds) {
  ModelsModel m;
  int rescans = 0;
  auto sub = m.rows.changes().subscribe([&](const std::vector<Row>&) { ++rescans; });
  const struct {
    const char* name;
    Snapshot before, after;
    bool rescans;
  } cases[] = {
      {"running to idle, failed", {true, "L", "", 0, 0, "", true}, {false, "L", "", 0, 0, "Could not", false}, true},
      {"idle success with a message",
       {false, "", "", 0, 0, "", true},
       {false, "L", "", 0, 0, "L installed", true},
       true},
      {"idle success without a message", {false, "", "", 0, 0, "", true}, {false, "", "", 0, 0, "", true}, false},
      {"running", {false, "", "", 0, 0, "", true}, {true, "L", "f", 1, 2, "", true}, false},
  };
  for (const auto& c : cases) {
    ModelDownloadServiceProbe::set(c.before, true);
    DispatchQueue::settleAll();  // the notification, and any rescan it starts, run to their end
    // Moving to the `before` state can itself end a run and cause a rescan, so counting starts
    // only after that has settled.
    rescans = 0;
    ModelDownloadServiceProbe::set(c.after, true);
    DispatchQueue::settleAll();
    EXPECT_EQ(rescans, c.rescans ? 1 : 0) << c.name;
    EXPECT_EQ(m.snap(), c.after) << c.name;
    // A change from the notification is animated; the rescan's own is not.
    EXPECT_EQ(m.snapChangeAnimated(), !c.rescans) << c.name;
  }
  // The last case leaves a running snapshot, so the default one is put back before the fixture's
  // destructor waits for the service to be idle.
  ModelDownloadServiceProbe::set(Snapshot{}, true);
  DispatchQueue::settleAll();
}
