/*
 * Runs ModelSession against a loopback HTTP server and a fresh app home, and judges each outcome
 * by the part file, the resume folder, the log and the requests the server saw. The job record
 * tests need no server: they pin down the keys, file names and descriptions by which a later call
 * finds earlier work. A transfer test holds the server's reply after a known number of bytes,
 * waits until those bytes have arrived, then interrupts the call by a pause, a second call or a
 * new session. The hold is released only after the interruption, since a finished transfer would
 * leave nothing to interrupt. The session and the log are shared by the whole process, so tests
 * empty the log before the part whose lines they compare.
 */
#include <gtest/gtest.h>

#include <future>

#include "DownloadFixture.h"
#include "Platform/Storage/Files.h"
#include "Platform/Transfer/TransferSession.h"

using namespace tavro;
using namespace tavro::test;
namespace fs = std::filesystem;
using Job = ModelSession::Job;
using Fault = LoopbackHttpServer::Fault;

namespace {

// Each block of 256 bytes holds every byte value once and is shifted by one from the block before:
// byte 0 is 0, byte 256 is 1. The pattern repeats only after 65536 bytes, so a range written at
// the wrong offset shows up in a comparison, which a constant fill would hide.
Bytes numbered(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 29 + i / 256);
  return b;
}

// Names are sorted because directory order is unspecified, and each ends in ";" so that one string
// comparison covers the whole folder. A folder that cannot be opened sets `ec` and gives the empty
// string, the same as an empty folder.
std::string resumeFiles() {
  std::string out;
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(ModelSession::resumeDir(), ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  for (const auto& n : names) out += n + ";";
  return out;
}

// A download of `job` on a thread of its own.
std::future<std::int64_t> downloadAsync(const Job& job, const std::string& base) {
  return std::async(std::launch::async, [job, base] { return ModelSession::shared().download(job, base, nullptr); });
}

// Blocks until the call ends and uses up the future, so it can be called once for each download.
// An exception of another type passes through and fails the test.
void expectCancelled(std::future<std::int64_t>& call) {
  try {
    call.get();
    ADD_FAILURE() << "the call returned";
  } catch (const ModelFetch::Failure& f) {
    EXPECT_EQ(f.kind(), ModelFetch::Failure::Kind::cancelled);
  }
}

}  // namespace

using JobRecordTest = ModelsFixture;

// The key joins destination, asset, `at` and `skip`; the range's end and the flags stay out, so
// jobs that differ only in those share one resume file. Each "|" becomes "__" in the file name,
// which is why an empty destination leaves a leading "__".
TEST_F(JobRecordTest, KeysPartFilesAndResumeNames) {
  Job job{"mt/en-de/encoder_model.onnx", "enc.bin", 0, 268435456, 536870911, true};
  EXPECT_EQ(job.key(), "mt/en-de/encoder_model.onnx|enc.bin|0|268435456");
  EXPECT_EQ(ModelSession::resumeName(job.key()), "mt_en-de_encoder_model.onnx__enc.bin__0__268435456.resume");
  EXPECT_EQ(job.partURL(), fs::path(root.string() + "/mt/en-de/encoder_model.onnx.part"));
  EXPECT_EQ(ModelSession::resumeDir(), root.parent_path() / "ai_resume");
  EXPECT_TRUE(fs::is_directory(root.parent_path() / "ai_resume"));
  EXPECT_EQ(ModelSession::resumeName(Job{"", "a", 1, 2}.key()), "__a__1__2.resume");
  // Letters and digits of any script survive, and so does a combining accent, while spaces and
  // other signs turn into "_". Replacement goes by character and not by byte: the emoji takes four
  // bytes in UTF-8 but yields a single "_".
  const struct {
    std::string in, out;
  } sanitized[] = {{"é", "é"},
                   {"e\u0301x", "e\u0301x"},
                   {"a b/c_d+e:f", "a_b_c_d_e_f"},
                   {"Ωμέγα-3.1", "Ωμέγα-3.1"},
                   {"日本語", "日本語"},
                   {"٣", "٣"},
                   {"😀", "_"},
                   {"a|b", "a_b"}};
  for (const auto& c : sanitized) EXPECT_EQ(ModelSession::sanitize(c.in), c.out) << c.in;
}

// The description is stored with a transfer and is all that a later session has to recognise its
// job by, so decoding is strict: each of the seven keys must be there with its exact type, and the
// destination must stay inside the models folder. Key order and extra keys do not matter.
TEST_F(JobRecordTest, DescriptionsRoundTripAndStrictDecoding) {
  Job job{"a/b.onnx", "b.bin", 100, 20, 49, true, true};
  const std::string text = ModelSession::describe(job);
  EXPECT_EQ(text.find(' '), std::string::npos);  // compact
  EXPECT_EQ(ModelSession::job(text), job);
  EXPECT_EQ(nlohmann::json::parse(text).size(), 7u);
  // Six of the seven keys, without braces, so that a case can put `resumed` before them, after
  // them or leave it out.
  const std::string good = R"("dest":"a","asset":"b","at":0,"skip":0,"rangeEnd":-1,"ranged":false)";
  const struct {
    const char* name;
    std::optional<std::string> desc;
    bool decodes;
  } cases[] = {
      {"complete", "{" + good + R"(,"resumed":false})", true},
      {"keys in another order, extra key", R"({"resumed":true,"x":1,)" + good + "}", true},
      {"lacks resumed", "{" + good + "}", false},
      {"at as a string", R"({"dest":"a","asset":"b","at":"0","skip":0,"rangeEnd":-1,"ranged":false,"resumed":false})",
       false},
      {"a fraction", R"({"dest":"a","asset":"b","at":0.5,"skip":0,"rangeEnd":-1,"ranged":false,"resumed":false})",
       false},
      {"a flag as a number", R"({"dest":"a","asset":"b","at":0,"skip":0,"rangeEnd":-1,"ranged":0,"resumed":false})",
       false},
      {"an unsafe dest",
       R"({"dest":"../../x","asset":"b","at":0,"skip":0,"rangeEnd":-1,"ranged":false,"resumed":false})", false},
      {"not JSON", "job", false},
      {"no description", std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ModelSession::job(c.desc).has_value(), c.decodes) << c.name;
}

// Resume data is filed by the whole key, so two segments of one destination have a file each, and
// saving under the same key replaces the earlier block. Dropping goes by destination and takes the
// files of every segment at once.
TEST_F(JobRecordTest, TheResumeStoreKeepsTheLastBlockAndDropsADestinationsFiles) {
  const Job a{"a/b", "x", 0, 0}, a2{"a/b", "y", 100, 7}, shared{"a_b", "z", 0, 0}, other{"c", "x", 0, 0};
  ModelSession::saveResume(a.key(), toBytes("one"));
  ModelSession::saveResume(a.key(), toBytes("two"));
  EXPECT_EQ(ModelSession::loadResume(a.key()), toBytes("two"));
  ModelSession::saveResume(a2.key(), toBytes("3"));
  ModelSession::saveResume(shared.key(), toBytes("4"));
  ModelSession::saveResume(other.key(), toBytes("5"));
  EXPECT_EQ(resumeFiles(), "a_b__x__0__0.resume;a_b__y__100__7.resume;a_b__z__0__0.resume;c__x__0__0.resume;");
  ModelSession::dropResume("a/b");  // a_b sanitises alike, so its file goes too
  EXPECT_EQ(resumeFiles(), "c__x__0__0.resume;");
  ModelSession::removeResume(other.key());
  ModelSession::removeResume(other.key());  // a missing file is fine
  EXPECT_EQ(resumeFiles(), "");
  EXPECT_FALSE(ModelSession::loadResume(a.key()).has_value());
}

using ModelSessionTest = DownloadFixture;

TEST_F(ModelSessionTest, ADownloadWritesItsRangeIntoThePartFile) {
  const Bytes file = numbered(5000);
  server.serve("/a.bin", LoopbackHttpServer::bytes(file));
  // The 1000 bytes already there match the job's skip. The range's end is inclusive, so 1000 to
  // 2999 adds 2000 bytes and the call returns 3000, the end position in the part file rather than
  // the number of bytes received.
  put("m.onnx.part", 1000, 'p');
  std::mutex m;
  std::vector<std::int64_t> positions;
  std::int64_t got =
      ModelSession::shared().download(Job{"m.onnx", "a.bin", 0, 1000, 2999, true}, server.base(), [&](std::int64_t p) {
        std::lock_guard lock(m);
        positions.push_back(p);
      });
  EXPECT_EQ(got, 3000);
  auto part = readWholeFile(root / "m.onnx.part").value();
  EXPECT_EQ(Bytes(part.begin() + 1000, part.end()), Bytes(file.begin() + 1000, file.begin() + 3000));
  ASSERT_FALSE(positions.empty());
  EXPECT_EQ(positions.back(), 3000);  // the position in the destination file
  EXPECT_EQ(server.requests().at(0).range, "bytes=1000-2999");
  EXPECT_EQ(resumeFiles(), "");
}

// `at` is where the asset begins in the destination and `skip` is how much of it is already there.
// With 100 and 1400 the transfer would continue at 1500, but the whole 3000-byte body arrives, so
// it must be written from 100 and end at 3100. Writing it at 1500 would leave the asset's start in
// the file twice.
TEST_F(ModelSessionTest, AServerThatIgnoresTheRangeIsWrittenFromTheSegmentStart) {
  const Bytes file = numbered(3000);
  server.serve("/a.bin", LoopbackHttpServer::bytes(file));
  server.fault(Fault::ignoreRange);
  put("m.onnx.part", 1500, 'p');
  std::int64_t last = 0;
  std::int64_t got = ModelSession::shared().download(Job{"m.onnx", "a.bin", 100, 1400, -1, true}, server.base(),
                                                     [&](std::int64_t p) { last = p; });
  EXPECT_EQ(got, 3100);
  EXPECT_EQ(last, 3100);  // counted from the segment's offset, not from its skip
  auto part = readWholeFile(root / "m.onnx.part").value();
  EXPECT_EQ(Bytes(part.begin(), part.begin() + 100), Bytes(100, 'p'));
  EXPECT_EQ(Bytes(part.begin() + 100, part.end()), file);
}

// A missing base, a space, a parent path, a scheme other than HTTP and a base with no scheme are
// all refused before anything is sent. The failure carries status 0, as there was no response, and
// names the asset without its base.
TEST_F(ModelSessionTest, AnAddressThatCannotBeFormedFailsWithoutARequest) {
  server.serve("/a b", LoopbackHttpServer::bytes(Bytes(5, 1)));
  const struct {
    std::string base, asset;
  } cases[] = {{"", "a.bin"},
               {server.base(), "a b"},
               {server.base(), "../up"},
               {"ftp://127.0.0.1/", "a.bin"},
               {"not a url/", "a.bin"}};
  for (const auto& c : cases) {
    try {
      ModelSession::shared().download(Job{"m.onnx", c.asset, 0, 0}, c.base, nullptr);
      ADD_FAILURE() << c.base << c.asset;
    } catch (const ModelFetch::Failure& f) {
      EXPECT_EQ(f.description(), "HTTP 0 for " + c.asset);
    }
  }
  EXPECT_EQ(server.requestCount(), 0);
}

TEST_F(ModelSessionTest, PausingKeepsResumeDataThatTheNextDownloadUses) {
  const Bytes file = numbered(400000);
  server.serve("/a.bin", LoopbackHttpServer::bytes(file));
  // The first request sends 100000 bytes and then hangs. That number comes back as the part file's
  // size after the pause and as the start of the second request's range.
  server.fault(Fault::stall, 0, 100000);
  const Job job{"m.onnx", "a.bin", 0, 0, 399999, true};
  auto first = downloadAsync(job, server.base());
  ASSERT_TRUE(waitForPart("m.onnx", 100000));  // the bytes are in the part file before the pause
  ModelSession::shared().pauseAll();
  expectCancelled(first);
  EXPECT_EQ(resumeFiles(), "m.onnx__a.bin__0.validator;m.onnx__a.bin__0__0.resume;");
  EXPECT_EQ(PhoneModels::fileSize(root / "m.onnx.part"), 100000);  // the pause leaves them there
  server.releaseStalls();

  EXPECT_EQ(ModelSession::shared().download(job, server.base(), nullptr), 400000);
  EXPECT_EQ(readWholeFile(root / "m.onnx.part"), file);
  ASSERT_EQ(server.requestCount(), 2);
  EXPECT_EQ(server.requests()[1].range, "bytes=100000-399999");
  // If-Range makes the server send the rest only while the file still has this version; otherwise
  // it answers with the whole file, so bytes of two versions are not joined.
  EXPECT_EQ(server.requests()[1].ifRange, "\"v1\"");
  EXPECT_EQ(resumeFiles(), "m.onnx__a.bin__0.validator;");  // the version the part file holds
}

// Three requests are expected: number 0 breaks off after 150000 bytes, number 1 tries to resume
// but meets another ETag, and number 2 asks for the full range with no If-Range. The first break
// reaches the caller as an exception, while the rejected resume is handled inside the second call
// and leaves just a warning.
TEST_F(ModelSessionTest, ResumeDataTheServerRejectsFallsBackToOneFreshRequest) {
  const Bytes file = numbered(400000);
  server.serve("/a.bin", LoopbackHttpServer::bytes(file));
  server.fault(Fault::dropAt, 0, 150000);
  server.fault(Fault::changedEtag, 1);
  const Job job{"m.onnx", "a.bin", 0, 0, 399999, true};
  EXPECT_THROW(ModelSession::shared().download(job, server.base(), nullptr), TransferError);
  EXPECT_EQ(resumeFiles(), "m.onnx__a.bin__0.validator;m.onnx__a.bin__0__0.resume;");
  LinkLog::clear();
  EXPECT_EQ(ModelSession::shared().download(job, server.base(), nullptr), 400000);
  EXPECT_EQ(readWholeFile(root / "m.onnx.part"), file);
  auto warnings = logLinesOf("ModelSession");
  ASSERT_EQ(warnings.size(), 1u);
  // `rfind` with position 0 tests for a prefix. The detail after the colon is left open, and the
  // next check covers the end of the line.
  EXPECT_EQ(warnings[0].rfind("W resume of a.bin failed (the download could not be resumed: ", 0), 0u) << warnings[0];
  EXPECT_NE(warnings[0].find(") — fresh request"), std::string::npos);
  ASSERT_EQ(server.requestCount(), 3);
  EXPECT_EQ(server.requests()[1].ifRange, "\"v1\"");
  EXPECT_EQ(server.requests()[2].range, "bytes=0-399999");
  EXPECT_FALSE(server.requests()[2].ifRange.has_value());
  EXPECT_EQ(resumeFiles(), "m.onnx__a.bin__0.validator;");  // the version the part file holds
}

// A later chunk of a piece names the version of its first bytes; continued from resume data it
// still sends that one If-Range, not a second.
TEST_F(ModelSessionTest, ALaterChunkNamesThePiecesVersionOnceAlsoWhenResumed) {
  const Bytes file = numbered(400000);
  server.serve("/a.bin", LoopbackHttpServer::bytes(file));
  // Request 0 is the first chunk, so the stall hits the later one after 50000 bytes. The part file
  // then holds 200000 + 50000 = 250000 bytes, where the third request must start.
  server.fault(Fault::stall, 1, 50000);
  EXPECT_EQ(ModelSession::shared().download(Job{"m.onnx", "a.bin", 0, 0, 199999, true}, server.base(), nullptr),
            200000);
  const Job later{"m.onnx", "a.bin", 0, 200000, 399999, true};
  auto first = downloadAsync(later, server.base());
  ASSERT_TRUE(waitForPart("m.onnx", 250000));
  ModelSession::shared().pauseAll();
  expectCancelled(first);
  server.releaseStalls();
  EXPECT_EQ(ModelSession::shared().download(later, server.base(), nullptr), 400000);
  EXPECT_EQ(readWholeFile(root / "m.onnx.part"), file);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  // The first chunk has no earlier bytes in the part file, so there is no version to name.
  EXPECT_FALSE(seen[0].ifRange.has_value());
  EXPECT_EQ(seen[1].range, "bytes=200000-399999");
  EXPECT_EQ(seen[1].ifRange, "\"v1\"");
  EXPECT_EQ(seen[2].range, "bytes=250000-399999");
  EXPECT_EQ(seen[2].ifRange, "\"v1\"");  // two would read "v1", "v1"
}

// Two calls for one job never overlap in the app; if they do, the first must not wait for ever.
TEST_F(ModelSessionTest, ASecondCallForTheSameJobWakesTheFirstAndFollowsTheTransfer) {
  const Bytes file = numbered(200000);
  server.serve("/a.bin", LoopbackHttpServer::bytes(file));
  server.fault(Fault::stall, 0, 50000);
  const Job job{"m.onnx", "a.bin", 0, 0, -1, false};
  auto first = downloadAsync(job, server.base());
  ASSERT_TRUE(waitForPart("m.onnx", 50000));
  LinkLog::clear();
  auto second = downloadAsync(job, server.base());
  // The first call must end while the body is still held; were the stall released before this, it
  // could finish normally. Only the waiting caller is cancelled, not the transfer, which is why
  // the server sees one request in all.
  expectCancelled(first);
  server.releaseStalls();
  EXPECT_EQ(second.get(), 200000);
  EXPECT_EQ(readWholeFile(root / "m.onnx.part"), file);
  EXPECT_EQ(logLinesOf("ModelSession"), std::vector<std::string>{"I following a transfer already in flight: a.bin @0"});
  EXPECT_EQ(server.requestCount(), 1);
}

// A session made again over the same store follows the transfer the last one left running.
TEST_F(ModelSessionTest, ANewSessionFollowsATransferAlreadyInFlight) {
  const Bytes file = numbered(300000);
  server.serve("/a.bin", LoopbackHttpServer::bytes(file));
  server.fault(Fault::stall, 0, 50000);
  const Job job{"m.onnx", "a.bin", 0, 0, -1, false};
  auto first = downloadAsync(job, server.base());
  ASSERT_TRUE(waitForPart("m.onnx", 50000));
  ModelSession::resetSharedForTesting(configuration());  // as if the process had ended
  expectCancelled(first);                                // its caller is gone with it
  LinkLog::clear();

  // The transfer stays held until the new call follows it: released earlier, it could land
  // before anyone asked for it, which is another case.
  auto second = downloadAsync(job, server.base());
  bool following = false;
  // Polls for up to 20 seconds (4000 times 5 ms), since the log line is the only sign that the
  // second call has attached itself.
  for (int i = 0; i < 4000 && !following; ++i) {
    following = test::countInLog("following a transfer already in flight") > 0;
    if (!following) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Comes before the assertion on purpose: a future from `std::async` waits for its call when
  // destroyed, so leaving the test with the reply still held could hang it.
  server.releaseStalls();
  ASSERT_TRUE(following);
  EXPECT_EQ(second.get(), 300000);
  EXPECT_EQ(readWholeFile(root / "m.onnx.part"), file);
  EXPECT_EQ(logLinesOf("ModelSession"),
            (std::vector<std::string>{"I re-attached 1 transfer(s) from before",
                                      "I following a transfer already in flight: a.bin @0"}));
  ASSERT_EQ(server.requestCount(), 2);  // the first request and its continuation
  EXPECT_EQ(server.requests()[1].ifRange, "\"v1\"");
}

// A transfer whose description is not a job belongs to nobody: not followed, its bytes dropped.
TEST_F(ModelSessionTest, ATransferWhoseDescriptionIsNotAJobIsNotReattached) {
  server.serve("/a.bin", LoopbackHttpServer::bytes(numbered(200000)));
  server.fault(Fault::stall, 0, 50000);
  {
    struct Quiet final : TransferDelegate {
      void didWriteData(DownloadTask&, std::int64_t, std::int64_t, std::int64_t) override {}
      void didFinishDownloadingTo(DownloadTask&, const fs::path&) override {}
      void didCompleteWithError(DownloadTask&, const std::optional<TransferError>&) override {}
      void urlSessionDidFinishEvents() override {}
    } quiet;
    // The delegate and the queue are declared before the session that is given both, so they are
    // destroyed after it. Closing the scope ends the session but leaves its unfinished transfer in
    // the store for the shared session to find.
    DispatchQueue queue("test-foreign");
    TransferSession foreign(configuration(), quiet, queue);
    auto task = foreign.downloadTask(HttpRequest{server.base() + "a.bin", {}});
    // Only one of the required keys is present, so this does not decode to a job, although it
    // names a plausible destination.
    task->setTaskDescription(R"({"dest":"m.onnx"})");
    task->resume();
    ASSERT_TRUE(waitForHeld(50000));
  }
  server.releaseStalls();
  LinkLog::clear();
  // The listing counts it, but nothing follows it and nothing reaches the part file.
  server.serve("/b.bin", LoopbackHttpServer::bytes(Bytes(10, 1)));
  EXPECT_EQ(ModelSession::shared().download(Job{"n.onnx", "b.bin", 0, 0}, server.base(), nullptr), 10);
  EXPECT_EQ(logLinesOf("ModelSession"), std::vector<std::string>{"I re-attached 1 transfer(s) from before"});
  // The foreign body is removed independently of the download above, so its disposal is polled
  // for, up to 4 seconds.
  for (int i = 0; i < 400 && heldBytes() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(heldBytes(), 0);  // its landed body is deleted
  EXPECT_FALSE(fs::exists(root / "m.onnx.part"));
}
