/*
 * Runs TransferSession against loopback HTTP servers and compares what the delegate recorder, the
 * task object and the server each saw. The usual path is to serve a body, schedule faults, open a
 * session, create a task, resume it and then block in recorder.completion until the task has
 * ended. Faults are tied to requests by their zero-based order, so a fault for request 1 hits the
 * resumed transfer after request 0 was interrupted. Where a test checks that nothing more arrives,
 * it calls settle() before reading the recorded events. The record encoding is also tested by
 * itself, without a session.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "Platform/Transfer/TransferRecord.h"
#include "TransferFixture.h"

using namespace tavro;
using namespace tavro::test;
using Fault = LoopbackHttpServer::Fault;

using TransferSessionTest = TransferFixture;

TEST_F(TransferSessionTest, AFreshTaskLandsItsBodyAndCompletesOnce) {
  const Bytes file = numbered(3 << 20);
  server.serve("/a.bin", LoopbackHttpServer::bytes(file));
  auto session = open();
  auto task = session->downloadTask(HttpRequest{url("a.bin"), {}});
  // A new task does nothing until resume(), which leaves room to set its description before any
  // event can arrive.
  EXPECT_EQ(task->state(), TaskState::suspended);
  task->setTaskDescription("job one");
  task->resume();
  auto done = recorder.completion(task->taskIdentifier());
  // completion() returns at the first completion; settling gives a surplus event time to be
  // recorded, so that the exact list of kinds below can catch it.
  settle();

  EXPECT_FALSE(done.error.has_value());
  EXPECT_EQ(recorder.kinds(task->taskIdentifier()), (std::vector<std::string>{"write", "finish", "complete"}));
  EXPECT_EQ(recorder.find("finish", task->taskIdentifier())->body, file);
  EXPECT_EQ(recorder.lastTotal(task->taskIdentifier()), static_cast<std::int64_t>(file.size()));
  EXPECT_EQ(task->state(), TaskState::completed);
  ASSERT_TRUE(task->response());
  EXPECT_EQ(task->response()->status, 200);
  EXPECT_EQ(task->response()->header("ETag"), "\"v1\"");
  EXPECT_EQ(task->taskDescription(), "job one");
  // No compression is asked for: the body on disk is the asset's bytes.
  ASSERT_EQ(server.requestCount(), 1);
  EXPECT_FALSE(server.requests()[0].acceptEncoding.has_value());
}

// The Range field has to survive the redirect: the server sees two requests, and the second must
// still ask for bytes=1000-1999.
TEST_F(TransferSessionTest, ARangedRequestAndARedirectReportTheFinalResponse) {
  const Bytes file = numbered(10000);
  server.serve("/real.bin", LoopbackHttpServer::bytes(file));
  server.redirect("/moved.bin", "/real.bin");
  auto session = open();
  auto task = session->downloadTask(HttpRequest{url("moved.bin"), {{"Range", "bytes=1000-1999"}}});
  task->resume();
  auto done = recorder.completion(task->taskIdentifier());

  EXPECT_FALSE(done.error.has_value());
  // HTTP ranges include their last byte while slice() excludes its end, so bytes 1000-1999 are
  // slice 1000 to 2000, 1000 bytes in all.
  EXPECT_EQ(recorder.find("finish", task->taskIdentifier())->body, slice(file, 1000, 2000));
  ASSERT_TRUE(task->response());
  EXPECT_EQ(task->response()->status, 206);
  EXPECT_EQ(task->response()->header("Content-Range"), "bytes 1000-1999/10000");
  EXPECT_FALSE(task->response()->header("Location").has_value());  // the redirect's fields are gone
  ASSERT_EQ(server.requestCount(), 2);
  EXPECT_EQ(server.requests()[1].range, "bytes=1000-1999");
}

// An HTTP error status is not a transfer error: the completion carries none, so an owner has to
// look at the response's status before using the landed file. The body here is the fault's own
// "oops", not the 100 bytes served.
TEST_F(TransferSessionTest, AnErrorStatusStillLandsItsBody) {
  server.fault(Fault::status500);
  server.serve("/a.bin", LoopbackHttpServer::bytes(numbered(100)));
  auto session = open();
  auto task = session->downloadTask(HttpRequest{url("a.bin"), {}});
  task->resume();
  auto done = recorder.completion(task->taskIdentifier());
  EXPECT_FALSE(done.error.has_value());
  EXPECT_EQ(task->response()->status, 500);
  EXPECT_EQ(text(recorder.find("finish", task->taskIdentifier())->body), "oops");
}

// The scheme rule has to hold for the address the caller gives and again for each redirect's
// destination, or a server could steer a task to a local file. The first two addresses test the
// former, the last two the latter.
TEST_F(TransferSessionTest, OnlyHttpAndHttpsAreFetched) {
  server.redirect("/to-file", "file:///etc/passwd");
  server.redirect("/to-ftp", "ftp://127.0.0.1/x");
  auto session = open();
  for (const std::string& address :
       {std::string("file:///etc/passwd"), std::string("ftp://127.0.0.1/x"), url("to-file"), url("to-ftp")}) {
    auto task = session->downloadTask(HttpRequest{address, {}});
    task->resume();
    auto done = recorder.completion(task->taskIdentifier());
    ASSERT_TRUE(done.error.has_value()) << address;
    EXPECT_EQ(done.error->code(), TransferErrorCode::unsupportedURL) << address;
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
    // rest of the description free.
    EXPECT_EQ(done.error->description().rfind("unsupported address: ", 0), 0u) << done.error->description();
    EXPECT_FALSE(recorder.find("finish", task->taskIdentifier()).has_value());
  }
}

// An answer that is not HTTP at all (here: bytes a server left after the last body on the
// kept-alive connection) is the server's fault, not the address's.
TEST_F(TransferSessionTest, AnAnswerThatIsNotHttpIsABadServerResponse) {
  server.serve("/a.bin", LoopbackHttpServer::bytes(numbered(1000)));
  // The junk follows request 0's body, so the first task has its full 1000 bytes and succeeds. The
  // second task then reads the junk where its status line should be.
  server.fault(Fault::junkAfterBody, 0);
  auto session = open();
  auto first = session->downloadTask(HttpRequest{url("a.bin"), {}});
  first->resume();
  EXPECT_FALSE(recorder.completion(first->taskIdentifier()).error.has_value());
  auto second = session->downloadTask(HttpRequest{url("a.bin"), {}});
  second->resume();
  auto done = recorder.completion(second->taskIdentifier());
  ASSERT_TRUE(done.error.has_value());
  EXPECT_EQ(done.error->code(), TransferErrorCode::badServerResponse) << done.error->description();
  EXPECT_EQ(done.error->description().rfind("the server's response was not understood: ", 0), 0u)
      << done.error->description();
  EXPECT_EQ(server.requestCount(), 2);  // the same connection, not a retry on a new one
}

// Cancelling a task that was never resumed still produces its one completion, so an owner waiting
// for that event is not left hanging. No request is sent, and with nothing received there is no
// resume data.
TEST_F(TransferSessionTest, ATaskCancelledBeforeItStartedCompletesWithTheCancelledError) {
  auto session = open();
  auto task = session->downloadTask(HttpRequest{url("never.bin"), {}});
  task->cancel();
  auto done = recorder.completion(task->taskIdentifier());
  ASSERT_TRUE(done.error.has_value());
  EXPECT_EQ(done.error->domain(), TransferError::URL_DOMAIN);
  // Written as a number and not through the constant, so that a change of the value itself fails
  // here.
  EXPECT_EQ(done.error->code(), -999);
  EXPECT_FALSE(done.error->resumeData().has_value());
  settle();
  EXPECT_EQ(recorder.kinds(task->taskIdentifier()), std::vector<std::string>{"complete"});
  EXPECT_EQ(server.requestCount(), 0);
}

// Resume data continues the original request: only the rest is asked for (with If-Range), the
// landed body is the whole original one and the byte count runs from its first byte.
TEST_F(TransferSessionTest, CancellingWithResumeDataAndResumingDeliversTheWholeOriginalBody) {
  const Bytes file = numbered(4 << 20);
  server.serve("/a.bin", LoopbackHttpServer::bytes(file));
  server.fault(Fault::stall, 0, 1 << 20);
  auto session = open();
  auto first = session->downloadTask(HttpRequest{url("a.bin"), {{"Range", "bytes=100-3999999"}}});
  first->resume();
  ASSERT_TRUE(server.waitForBytes(1 << 20, std::chrono::seconds(20)));
  // Bytes the server has sent may not have been received yet. The cancel must wait until the
  // delegate has counted exactly 1 MiB, because the offset of the resumed request is checked
  // against that number below.
  ASSERT_TRUE(recorder.waitFor([&] { return recorder.lastTotal(first->taskIdentifier()) == (1 << 20); }));

  std::optional<Bytes> blob;
  bool handedBeforeCompletion = false;
  first->cancelByProducingResumeData([&](std::optional<Bytes> data) {
    blob = std::move(data);
    // Looks for the completion event from inside the callback: resume data must be handed over
    // before the task is reported as complete.
    handedBeforeCompletion = !recorder.find("complete", first->taskIdentifier()).has_value();
  });
  auto cancelled = recorder.completion(first->taskIdentifier());
  ASSERT_TRUE(cancelled.error.has_value());
  EXPECT_EQ(cancelled.error->code(), TransferErrorCode::cancelled);
  ASSERT_TRUE(blob.has_value());
  EXPECT_TRUE(handedBeforeCompletion);
  server.releaseStalls();

  auto second = session->downloadTask(*blob);
  second->resume();
  auto done = recorder.completion(second->taskIdentifier());
  EXPECT_FALSE(done.error.has_value()) << done.error->description();
  EXPECT_EQ(recorder.find("finish", second->taskIdentifier())->body, slice(file, 100, 4000000));
  // The total includes the bytes held from the first task: 3999900, not just the 2851324 that the
  // second request fetched.
  EXPECT_EQ(recorder.lastTotal(second->taskIdentifier()), 4000000 - 100);
  EXPECT_EQ(second->response()->status, 206);
  // The second answer covers only the rest, yet the task reports the range of the original
  // request, so an owner sees the same response as for an uninterrupted transfer.
  EXPECT_EQ(second->response()->header("Content-Range"), "bytes 100-3999999/4194304");
  auto asked = server.requests().back();
  // The original range started at 100 and 1048576 bytes are held, so the next byte to ask for is
  // 1048676.
  EXPECT_EQ(asked.range, "bytes=" + std::to_string(100 + (1 << 20)) + "-3999999");
  EXPECT_EQ(asked.ifRange, "\"v1\"");
}

// What a resumed request may be answered with: only a 206 that continues the held bytes.
TEST_F(TransferSessionTest, AResumeThatTheServerDoesNotContinueFailsWithoutResumeData) {
  const struct {
    const char* name;
    Fault fault;
  } cases[] = {{"changed ETag", Fault::changedEtag},
               {"200", Fault::ignoreRange},
               {"another start", Fault::wrongStart},
               {"416", Fault::status416}};
  for (const auto& c : cases) {
    // A server for each case starts the request count at zero again: request 0 is dropped after
    // 300000 bytes and request 1, the resume, meets the case's fault.
    LoopbackHttpServer local;
    local.serve("/a.bin", LoopbackHttpServer::bytes(numbered(1 << 20)));
    local.fault(Fault::dropAt, 0, 300000);
    local.fault(c.fault, 1);
    auto session = open();
    auto first = session->downloadTask(HttpRequest{local.base() + "a.bin", {}});
    first->resume();
    auto dropped = recorder.completion(first->taskIdentifier());
    ASSERT_TRUE(dropped.error.has_value()) << c.name;
    EXPECT_EQ(dropped.error->code(), TransferErrorCode::networkConnectionLost) << c.name;
    ASSERT_TRUE(dropped.error->resumeData().has_value()) << c.name;

    auto second = session->downloadTask(*dropped.error->resumeData());
    second->resume();
    auto done = recorder.completion(second->taskIdentifier());
    ASSERT_TRUE(done.error.has_value()) << c.name;
    EXPECT_EQ(done.error->code(), TransferErrorCode::cannotResume) << c.name;
    // Once the server has refused to continue, the held bytes are of no further use; no resume
    // data tells the owner to start over.
    EXPECT_FALSE(done.error->resumeData().has_value()) << c.name;
    EXPECT_FALSE(recorder.find("finish", second->taskIdentifier()).has_value()) << c.name;
  }
}

TEST_F(TransferSessionTest, ResumeDataThatCannotBeUsedEndsTheTaskWithAnOrdinaryError) {
  server.serve("/a.bin", LoopbackHttpServer::bytes(numbered(1 << 20)));
  server.fault(Fault::dropAt, 0, 5000);
  auto session = open();
  auto first = session->downloadTask(HttpRequest{url("a.bin"), {}});
  first->resume();
  auto dropped = recorder.completion(first->taskIdentifier());
  ASSERT_TRUE(dropped.error && dropped.error->resumeData());
  std::filesystem::remove_all(configuration().storeFolder / "bodies");  // the held bytes are gone

  // The first blob cannot be read at all; the second is well formed but names held bytes that were
  // just removed. Both must fail when the task runs, not when it is created.
  for (const Bytes& blob : {toBytes("not resume data"), *dropped.error->resumeData()}) {
    auto task = session->downloadTask(blob);
    task->resume();
    auto done = recorder.completion(task->taskIdentifier());
    ASSERT_TRUE(done.error.has_value());
    EXPECT_EQ(done.error->code(), TransferErrorCode::cannotResume);
  }
  // Only the dropped download reached the server: unusable resume data is found out before a
  // request is made.
  EXPECT_EQ(server.requestCount(), 1);
}

TEST_F(TransferSessionTest, InterruptionsKeepResumeDataOnlyWhenTheResponseHadAValidator) {
  const struct {
    const char* name;
    Fault fault;
    std::int64_t at;
    // Also the expected presence of resume data: without a validator there is nothing to send as
    // If-Range, so a later request could join bytes of two different versions.
    bool validator;
    int code;
  } cases[] = {
      {"dropped", Fault::dropAt, 70000, true, TransferErrorCode::networkConnectionLost},
      {"early close", Fault::shortBody, 70000, true, TransferErrorCode::networkConnectionLost},
      {"stalled", Fault::stall, 70000, true, TransferErrorCode::timedOut},
      {"dropped, no validator", Fault::dropAt, 70000, false, TransferErrorCode::networkConnectionLost},
  };
  for (const auto& c : cases) {
    LoopbackHttpServer local;
    local.serve("/a.bin", LoopbackHttpServer::bytes(numbered(1 << 20)));
    local.fault(c.fault, 0, c.at);
    if (!c.validator) local.fault(Fault::noValidator, -1);
    // The stalled case ends only through this one-second limit, as its stall is released after the
    // completion has arrived.
    auto session = open(std::chrono::seconds(1));
    auto task = session->downloadTask(HttpRequest{local.base() + "a.bin", {}});
    task->resume();
    auto done = recorder.completion(task->taskIdentifier());
    local.releaseStalls();
    ASSERT_TRUE(done.error.has_value()) << c.name;
    EXPECT_EQ(done.error->code(), c.code) << c.name << ": " << done.error->description();
    EXPECT_EQ(done.error->resumeData().has_value(), c.validator) << c.name;
    // Bytes that arrived before the interruption stay counted, even when they cannot be resumed.
    EXPECT_EQ(task->countOfBytesReceived(), c.at) << c.name;
  }
}

TEST_F(TransferSessionTest, AWriteThatFailsEndsTheTransfer) {
  server.serve("/a.bin", LoopbackHttpServer::bytes(numbered(4 << 20)));
  // Files of this process may not grow past 1 MiB; the write returns short, then fails.
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // The default action of SIGXFSZ ends the process; with the signal ignored, the write past the
  // limit fails with EFBIG instead.
  auto previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, since an unprivileged process could not raise a hard limit
  // again.
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto session = open();
  auto task = session->downloadTask(HttpRequest{url("a.bin"), {}});
  task->resume();
  auto done = recorder.completion(task->taskIdentifier());
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, previous);
  // The limit and the signal handler are process-wide, so they are restored before this first
  // check that can return early.
  ASSERT_TRUE(done.error.has_value());
  EXPECT_EQ(done.error->code(), TransferErrorCode::cannotWriteToFile);
  EXPECT_FALSE(done.error->resumeData().has_value());
  EXPECT_FALSE(recorder.find("finish", task->taskIdentifier()).has_value());
}

// Both sessions live in this process, so the hold must work between sessions and not only between
// processes. The one that comes second can still be used, but its tasks fail without a request. It
// has its own recorder and queue to keep its events apart.
TEST_F(TransferSessionTest, OneProcessHoldsTheStoreAtATime) {
  auto first = open();
  EXPECT_TRUE(first->holdsStore());
  Recorder other;
  DispatchQueue otherQueue("test-transfer-other");
  TransferSession second(configuration(), other, otherQueue);
  EXPECT_FALSE(second.holdsStore());
  auto task = second.downloadTask(HttpRequest{url("a.bin"), {}});
  task->resume();
  auto done = other.completion(task->taskIdentifier());
  ASSERT_TRUE(done.error.has_value());
  EXPECT_EQ(done.error->code(), TransferErrorCode::cannotCreateFile);
  EXPECT_EQ(server.requestCount(), 0);
}

namespace {

// Answers one connection on 127.0.0.1 with the given bytes, whatever was asked.
class OneAnswerServer {
 public:
  // The socket listens before the constructor returns, so url() can be used at once and a client
  // may connect before the thread reaches accept.
  explicit OneAnswerServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    // The port was left at zero, so the system picks a free one at bind; getsockname then writes
    // it back into the same structure.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      ADD_FAILURE() << "no loopback listener";
      return;
    }
    port_ = ntohs(a.sin_port);
    // The thread uses this object's members, so the destructor has to join it before they go away.
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[1024];
      // The whole head is searched after each read because the blank line that ends it may be
      // split between two reads.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(c, buf, sizeof buf, 0);
        if (got <= 0) break;
        head.append(buf, static_cast<std::size_t>(got));
      }
      (void)::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~OneAnswerServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // Shutting the listener down first wakes an accept that no client ever answered, so the join
    // can return. The descriptor is closed only afterwards, while no thread can still be using it.
    // After a failed setup there is no thread to join.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + path; }

 private:
  std::string answer_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace

// Header fields may carry bytes that are not UTF-8 (a file name in Latin-1): the task's record
// keeps them with each ill-formed byte replaced, and the body still lands. Storing the record used
// to throw inside curl's callback and end the process.
TEST_F(TransferSessionTest, AHeaderFieldThatIsNotUtf8StillLandsTheBody) {
  OneAnswerServer latin1(
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Disposition: attachment; filename=\"caf\xE9.bin\"\r\n"
      "Connection: close\r\n\r\nhello");
  auto session = open();
  auto task = session->downloadTask(HttpRequest{latin1.url("a.bin"), {}});
  task->resume();
  auto done = recorder.completion(task->taskIdentifier());
  settle();
  EXPECT_FALSE(done.error.has_value());
  EXPECT_EQ(recorder.find("finish", task->taskIdentifier())->body, toBytes("hello"));
  ASSERT_TRUE(task->response());
  // The live response keeps the raw byte E9 as received; only the stored record has it replaced.
  EXPECT_EQ(task->response()->header("Content-Disposition"), "attachment; filename=\"caf\xE9.bin\"");
}

TEST(TransferRecordsTest, FieldsThatAreNotUtf8AreStoredWithTheIllFormedBytesReplaced) {
  TaskRecord record;
  record.id = 3;
  record.state.request = HttpRequest{"https://example.invalid/a", {{"X-Sent", "\xFF"}}};
  record.state.response = HttpResponse{200, {{"X-Name", "caf\xE9"}}};
  // C3 opens a two-byte UTF-8 sequence, but a quote follows instead of a continuation byte. Only
  // C3 may be replaced; swallowing the quote as well would break the validator.
  record.state.validator = "\"\xC3\"";
  auto back = TransferRecords::decodeRecord(TransferRecords::encode(record));
  ASSERT_TRUE(back);
  // EF BF BD is U+FFFD, the replacement character, in UTF-8: the four bytes of the name become
  // six.
  EXPECT_EQ(back->state.response->headers.at("X-Name"), "caf\xEF\xBF\xBD");
  EXPECT_EQ(back->state.request.headers.at(0).second, "\xEF\xBF\xBD");
  EXPECT_EQ(back->state.validator, "\"\xEF\xBF\xBD\"");

  // Resume data has its own encoder, which must treat ill-formed bytes in the same way.
  ResumeState resume{record.state, 5, "3.body"};
  auto resumed = TransferRecords::decodeResume(TransferRecords::encodeResume(resume));
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->state.response->headers.at("X-Name"), "caf\xEF\xBF\xBD");
}

// The loopback server answers every Range value a test or a client may send: a suffix range
// with the file's last bytes, anything it cannot satisfy or read with 416, and none throws in
// its thread (which would end the test program).
TEST_F(TransferSessionTest, TheLoopbackServerAnswersEveryRangeValue) {
  const Bytes file = numbered(2000);
  server.serve("/a.bin", LoopbackHttpServer::bytes(file));
  // The file has bytes 0 to 1999. A suffix of 500 starts at 2000 - 500 = 1500, and one of 5000 is
  // cut to the whole file. An end of 99999 is cut to 1999, while a start of 2000 is already past
  // the last byte and gets 416.
  const struct {
    const char* range;
    int status;
    std::optional<std::string> contentRange;
    std::size_t from, to;  // the body, for a 206
  } cases[] = {
      {"bytes=-500", 206, "bytes 1500-1999/2000", 1500, 2000},
      {"bytes=-5000", 206, "bytes 0-1999/2000", 0, 2000},
      {"bytes=100-", 206, "bytes 100-1999/2000", 100, 2000},
      {"bytes=100-99999", 206, "bytes 100-1999/2000", 100, 2000},
      {"bytes=7-7", 206, "bytes 7-7/2000", 7, 8},
      {"bytes=abc", 416, "bytes */2000", 0, 0},
      {"bytes=5-2", 416, "bytes */2000", 0, 0},
      {"bytes=-0", 416, "bytes */2000", 0, 0},
      {"bytes=-", 416, "bytes */2000", 0, 0},
      {"bytes=1-x", 416, "bytes */2000", 0, 0},
      {"bytes=99999999999999999999-", 416, "bytes */2000", 0, 0},
      {"bytes=2000-", 416, "bytes */2000", 0, 0},
  };
  auto session = open();
  for (const auto& c : cases) {
    auto task = session->downloadTask(HttpRequest{url("a.bin"), {{"Range", c.range}}});
    task->resume();
    auto done = recorder.completion(task->taskIdentifier());
    // On a fresh task a 416 is an ordinary answer that completes without an error, unlike on a
    // resumed one, where it means cannotResume.
    ASSERT_FALSE(done.error.has_value()) << c.range << ": " << done.error->description();
    ASSERT_TRUE(task->response()) << c.range;
    EXPECT_EQ(task->response()->status, c.status) << c.range;
    EXPECT_EQ(task->response()->header("Content-Range"), c.contentRange) << c.range;
    if (c.status == 206) {
      EXPECT_EQ(recorder.find("finish", task->taskIdentifier())->body, slice(file, c.from, c.to)) << c.range;
    }
  }
}
