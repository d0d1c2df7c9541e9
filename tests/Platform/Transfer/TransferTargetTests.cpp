#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <future>
#include <nlohmann/json.hpp>

#include "TransferFixture.h"

using namespace tavro;
using namespace tavro::test;
using Fault = LoopbackHttpServer::Fault;
namespace fs = std::filesystem;

namespace {

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

struct TransferTargetTest : TransferFixture {
  fs::path file = folder.path() / "out" / "m.part";

  TransferTargetTest() { fs::create_directories(file.parent_path()); }
  // A 206 from byte 1000 goes at 1100, a 200 at 100; bounds as given.
  BodyTarget target(std::int64_t rangeLimit = -1, std::int64_t wholeLimit = -1) const {
    return BodyTarget{file, 1000, 1100, rangeLimit, 100, wholeLimit};
  }
};

// Which answers the target takes, where their bodies go, and that the others write nothing and
// land with an empty body for the owner to judge.
TEST_F(TransferTargetTest, ABodyGoesIntoItsTargetWhereItsStatusSays) {
  const Bytes asset = numbered(3000);
  const struct {
    const char* name;
    std::optional<Fault> fault;
    std::size_t before;  // bytes of 'p' in the file before
    int status;
    std::optional<DownloadTask::Placement> placement;
    Bytes after;
  } cases[] = {
      {"206 from the asked start",
       {},
       1500,
       206,
       DownloadTask::Placement{1100, 1000},
       Bytes(1100, 'p') + slice(asset, 1000, 2000)},
      {"200", Fault::ignoreRange, 1500, 200, DownloadTask::Placement{100, 3000}, Bytes(100, 'p') + asset},
      {"206 from another start", Fault::wrongStart, 1500, 206, {}, Bytes(1500, 'p')},
      {"500", Fault::status500, 1500, 500, {}, Bytes(1500, 'p')},
      {"416", Fault::status416, 1500, 416, {}, Bytes(1500, 'p')},
      {"a file too short for the offset", {}, 50, 206, {}, Bytes(50, 'p')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer local;
    local.serve("/a.bin", LoopbackHttpServer::bytes(asset));
    if (c.fault) local.fault(*c.fault);
    writeFileAtomically(file, Bytes(c.before, 'p'));
    auto session = open();
    auto task = session->downloadTask(HttpRequest{local.base() + "a.bin", {{"Range", "bytes=1000-1999"}}}, target());
    task->resume();
    auto done = recorder.completion(task->taskIdentifier());
    settle();
    ASSERT_FALSE(done.error.has_value()) << done.error->description();
    EXPECT_EQ(task->response()->status, c.status);
    EXPECT_EQ(task->placement(), c.placement);
    auto finish = recorder.find("finish", task->taskIdentifier());
    ASSERT_TRUE(finish.has_value());
    // A taken body lands as the target file itself, which stays; any other as an empty body.
    EXPECT_EQ(finish->body, c.placement ? c.after : Bytes{});
    EXPECT_EQ(readWholeFile(file), c.after);
  }
}

// One read past its bound a body is cut off: the file goes back to the offset the body started at.
TEST_F(TransferTargetTest, ABodyPastItsBoundIsCutOff) {
  const Bytes asset = numbered(2 << 20);
  const struct {
    const char* name;
    std::optional<Fault> fault;
    std::int64_t rangeLimit, wholeLimit;
    bool fails;
    Bytes after;
  } cases[] = {
      {"206 at its bound", {}, 1000, 10, false, Bytes(1100, 'p') + slice(asset, 1000, 2000)},
      {"206 past its bound", {}, 999, -1, true, Bytes(1100, 'p')},
      {"200 past its bound", Fault::ignoreRange, 1000, 1 << 20, true, Bytes(100, 'p')},
      {"200 without a bound", Fault::ignoreRange, 1000, -1, false, Bytes(100, 'p') + asset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer local;
    local.serve("/a.bin", LoopbackHttpServer::bytes(asset));
    if (c.fault) local.fault(*c.fault);
    writeFileAtomically(file, Bytes(1500, 'p'));
    auto session = open();
    auto task = session->downloadTask(HttpRequest{local.base() + "a.bin", {{"Range", "bytes=1000-1999"}}},
                                      target(c.rangeLimit, c.wholeLimit));
    task->resume();
    auto done = recorder.completion(task->taskIdentifier());
    settle();
    EXPECT_EQ(done.error.has_value(), c.fails);
    if (c.fails && done.error) {
      EXPECT_EQ(done.error->code(), TransferErrorCode::dataLengthExceedsMaximum);
      EXPECT_EQ(done.error->description().rfind("the response is longer than asked for: more than ", 0), 0u)
          << done.error->description();
      EXPECT_FALSE(done.error->resumeData().has_value());
      EXPECT_FALSE(recorder.find("finish", task->taskIdentifier()).has_value());
    }
    EXPECT_EQ(readWholeFile(file, 8 << 20), c.after);
  }
}

TEST_F(TransferTargetTest, ATargetThatIsALinkIsNeverWrittenThrough) {
  server.serve("/a.bin", LoopbackHttpServer::bytes(numbered(3000)));
  const fs::path outside = folder.path() / "outside.bin";
  writeFileAtomically(outside, Bytes(400, 'o'));
  fs::create_symlink(outside, file);
  auto session = open();
  auto task = session->downloadTask(HttpRequest{url("a.bin"), {}}, BodyTarget{file, 0, 0, -1, 0, -1});
  task->resume();
  auto done = recorder.completion(task->taskIdentifier());
  ASSERT_TRUE(done.error.has_value());
  EXPECT_EQ(done.error->code(), TransferErrorCode::cannotWriteToFile) << done.error->description();
  EXPECT_EQ(readWholeFile(outside), Bytes(400, 'o'));
  EXPECT_TRUE(fs::is_symlink(file));
}

// Interrupted, a body stays in its target; resume data (for the same target only) and the next
// session both go on writing there after the bytes already in it.
TEST_F(TransferTargetTest, AnInterruptedBodyGoesOnInItsTarget) {
  const Bytes asset = numbered(4 << 20);
  server.serve("/a.bin", LoopbackHttpServer::bytes(asset));
  server.fault(Fault::stall, 0, 1 << 20);
  server.fault(Fault::stall, 1, 1 << 20);
  const Bytes before(1100, 'p');
  writeFileAtomically(file, Bytes(1500, 'p'));
  const HttpRequest request{url("a.bin"), {{"Range", "bytes=1000-3999999"}}};
  auto session = open();
  auto first = session->downloadTask(request, target());
  first->resume();
  ASSERT_TRUE(recorder.waitFor([&] { return recorder.lastTotal(first->taskIdentifier()) == (1 << 20); }));
  std::promise<std::optional<Bytes>> blob;
  first->cancelByProducingResumeData([&](std::optional<Bytes> data) { blob.set_value(std::move(data)); });
  const std::optional<Bytes> resumeData = blob.get_future().get();
  ASSERT_TRUE(resumeData.has_value());
  recorder.completion(first->taskIdentifier());
  EXPECT_EQ(readWholeFile(file, 8 << 20), before + slice(asset, 1000, 1000 + (1 << 20)));

  // Not for another file.
  auto elsewhere =
      session->downloadTask(*resumeData, BodyTarget{folder.path() / "other.part", 1000, 1100, -1, 100, -1});
  elsewhere->resume();
  auto refused = recorder.completion(elsewhere->taskIdentifier());
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_EQ(refused.error->code(), TransferErrorCode::cannotResume);
  EXPECT_FALSE(fs::exists(folder.path() / "other.part"));

  // From the resume data: the rest of the range, after the held bytes; it stalls again at 2 MiB.
  server.releaseStalls();
  auto second = session->downloadTask(*resumeData, target());
  second->resume();
  ASSERT_TRUE(recorder.waitFor([&] { return recorder.lastTotal(second->taskIdentifier()) == (2 << 20); }));
  session.reset();  // as the end of the process: the next session continues it
  server.releaseStalls();
  session = open();
  auto done = recorder.completion(second->taskIdentifier());
  ASSERT_FALSE(done.error.has_value()) << done.error->description();
  EXPECT_EQ(readWholeFile(file, 8 << 20), before + slice(asset, 1000, 4000000));
  EXPECT_EQ(recorder.find("finish", second->taskIdentifier())->body, before + slice(asset, 1000, 4000000));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].range, "bytes=" + std::to_string(1000 + (1 << 20)) + "-3999999");
  EXPECT_EQ(seen[2].range, "bytes=" + std::to_string(1000 + (2 << 20)) + "-3999999");
  EXPECT_EQ(seen[2].ifRange, "\"v1\"");
}

// A body in its target is flushed to storage behind its writer, every 32 MiB, so that the owner's
// flush at the end has little left; a flush that fails fails the transfer, as a failed write
// does, and takes the body's bytes with it.
TEST_F(TransferTargetTest, ABodyIsFlushedBehindItsWriterAndAFailedFlushFailsIt) {
  constexpr std::int64_t SIZE = 80 << 20;
  server.serve("/big.bin", LoopbackHttpServer::pattern(SIZE, 3));
  // Each body waits at 40 MiB until the flush asked for at 32 MiB has begun, however slow the
  // machine (a flush only asked for when the body ends is left to the owner).
  server.fault(Fault::stall, 0, 40 << 20);
  server.fault(Fault::stall, 1, 40 << 20);
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "a flush fails" : "every flush succeeds");
    std::mutex lock;
    std::condition_variable flushed;
    std::vector<std::int64_t> flushedAt;  // the target's size at each flush
    TransferConfiguration c = configuration();
    c.flushForTesting = [&](int fd) {
      struct stat st {};
      ::fstat(fd, &st);
      {
        std::lock_guard guard(lock);
        flushedAt.push_back(st.st_size);
      }
      flushed.notify_all();
      return failing ? EIO : ::fdatasync(fd) == 0 ? 0 : errno;
    };
    fs::remove(file);
    auto session = std::make_unique<TransferSession>(c, recorder, queue);
    auto task = session->downloadTask(HttpRequest{url("big.bin"), {}}, BodyTarget{file, 0, 0, -1, 0, -1});
    task->resume();
    {
      std::unique_lock guard(lock);
      EXPECT_TRUE(flushed.wait_for(guard, std::chrono::seconds(30), [&] { return !flushedAt.empty(); }));
    }
    // Released until the task ends: a release before the server reaches its stall is not one.
    for (int i = 0; i < 1500 && !recorder.find("complete", task->taskIdentifier()); ++i) {
      server.releaseStalls();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto done = recorder.completion(task->taskIdentifier());
    settle();
    std::lock_guard guard(lock);
    ASSERT_FALSE(flushedAt.empty());
    if (!failing) {
      ASSERT_FALSE(done.error.has_value()) << done.error->description();
      EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(file)), SIZE);
      // Asked for at 32 and 64 MiB; each flush covers at least what was written when it was asked.
      EXPECT_LE(flushedAt.size(), 2u);
      EXPECT_GE(flushedAt.front(), 32 << 20);
      EXPECT_TRUE(std::is_sorted(flushedAt.begin(), flushedAt.end()));
    } else {
      ASSERT_TRUE(done.error.has_value());
      EXPECT_EQ(done.error->code(), TransferErrorCode::cannotWriteToFile) << done.error->description();
      EXPECT_NE(done.error->description().find(std::strerror(EIO)), std::string::npos) << done.error->description();
      EXPECT_FALSE(recorder.find("finish", task->taskIdentifier()).has_value());
      // What the failed flush lost is not known: none of the body stays.
      EXPECT_EQ(fs::file_size(file), 0u);
    }
  }
}

// Records and resume data keep the target and where the body started; those written before
// either existed still read, as tasks without a target.
TEST(TransferRecordsTest, TargetsRoundTripAndOlderRecordsStillRead) {
  TaskRecord record;
  record.id = 7;
  record.state.request = HttpRequest{"http://127.0.0.1:1/a", {{"Range", "bytes=5-"}}};
  record.state.response = HttpResponse{206, {{"ETag", "\"v1\""}}};
  record.state.validator = "\"v1\"";
  record.state.target = BodyTarget{"/models/a.part", 5, 105, 10, 100, 200};
  record.state.placedAt = 105;
  auto back = TransferRecords::decodeRecord(TransferRecords::encode(record));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->state, record.state);
  ResumeState resume{record.state, 3, TransferRecords::bodyName(7)};
  auto resumed = TransferRecords::decodeResume(TransferRecords::encodeResume(resume));
  ASSERT_TRUE(resumed.has_value());
  EXPECT_EQ(resumed->state, record.state);

  auto older = nlohmann::json::parse(text(TransferRecords::encode(record)));
  older["state"].erase("target");
  older["state"].erase("placedAt");
  back = TransferRecords::decodeRecord(toBytes(older.dump()));
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->state.target.has_value());
  EXPECT_FALSE(back->state.placedAt.has_value());
  EXPECT_EQ(back->state.validator, "\"v1\"");
  // Where a body started means nothing without the file it went into.
  older["state"]["placedAt"] = 105;
  EXPECT_FALSE(TransferRecords::decodeRecord(toBytes(older.dump())).has_value());
}

TEST(TransferRecordsTest, TheValidatorForIfRange) {
  const struct {
    std::map<std::string, std::string> headers;
    std::string validator;
  } cases[] = {
      {{{"ETag", "\"a1\""}, {"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"}}, "\"a1\""},
      {{{"etag", "\"a1\""}}, "\"a1\""},
      {{{"ETag", "W/\"a1\""}, {"last-modified", "Wed, 21 Oct 2015 07:28:00 GMT"}}, "Wed, 21 Oct 2015 07:28:00 GMT"},
      {{{"ETag", "W/\"a1\""}}, ""},
      {{{"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"}}, "Wed, 21 Oct 2015 07:28:00 GMT"},
      {{{"Content-Length", "5"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TransferRecords::ifRangeValidator(c.headers), c.validator);
}

TEST(TransferRecordsTest, ContentRangeValues) {
  const struct {
    const char* text;
    std::optional<std::int64_t> start, end, total;
    bool reads;
  } cases[] = {
      {"bytes 0-99/200", 0, 99, 200, true}, {"  Bytes 100-199/*", 100, 199, {}, true},
      {"bytes */2500", {}, {}, 2500, true}, {"bytes * / 2500", {}, {}, 2500, true},
      {"bytes 5-", 5, {}, {}, true},        {"bytes */*", {}, {}, {}, false},
      {"bytes */-3", {}, {}, {}, false},    {"bytes -5-9/10", {}, {}, {}, false},
      {"items 0-9/10", {}, {}, {}, false},
  };
  for (const auto& c : cases) {
    auto r = TransferRecords::parseContentRange(c.text);
    ASSERT_EQ(r.has_value(), c.reads) << c.text;
    if (!r) continue;
    EXPECT_EQ(r->start, c.start) << c.text;
    EXPECT_EQ(r->end, c.end) << c.text;
    EXPECT_EQ(r->total, c.total) << c.text;
  }
}
