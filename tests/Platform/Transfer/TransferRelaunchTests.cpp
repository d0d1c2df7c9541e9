#include <gtest/gtest.h>

#include <future>
#include <latch>

#include "TransferFixture.h"

using namespace tavro;
using namespace tavro::test;
using Fault = LoopbackHttpServer::Fault;
namespace fs = std::filesystem;

namespace {

std::vector<std::shared_ptr<DownloadTask>> listing(TransferSession& session) {
  std::promise<std::vector<std::shared_ptr<DownloadTask>>> answer;
  session.getTasks([&](std::vector<std::shared_ptr<DownloadTask>> tasks) { answer.set_value(std::move(tasks)); });
  return answer.get_future().get();
}

}  // namespace

using TransferRelaunchTest = TransferFixture;

// A session that ends while a transfer is under way leaves it to the next session with the same
// store, which lists it as running with its description and continues it where it stopped.
TEST_F(TransferRelaunchTest, TheNextSessionContinuesATransferInFlight) {
  auto file = LoopbackHttpServer::pattern(6 << 20);
  server.serve("/a.bin", file);
  server.fault(Fault::stall, 0, 2 << 20);
  std::uint64_t id = 0;
  {
    auto session = open();
    auto task = session->downloadTask(HttpRequest{url("a.bin"), {{"Range", "bytes=0-5999999"}}});
    task->setTaskDescription("the job");
    task->resume();
    id = task->taskIdentifier();
    ASSERT_TRUE(recorder.waitFor([&] { return recorder.lastTotal(id) == (2 << 20); }));
  }
  server.releaseStalls();
  const auto before = recorder.events().size();

  auto session = open();
  auto tasks = listing(*session);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]->taskIdentifier(), id);
  EXPECT_EQ(tasks[0]->taskDescription(), "the job");
  EXPECT_EQ(tasks[0]->state(), TaskState::running);
  auto done = recorder.completion(id);
  EXPECT_FALSE(done.error.has_value()) << done.error->description();

  auto events = recorder.events();
  EXPECT_EQ(events[before].kind, "events");  // nothing was left undelivered
  Bytes whole = LoopbackHttpServer::all(*file);
  whole.resize(6000000);
  EXPECT_EQ(recorder.find("finish", id)->body, whole);
  EXPECT_EQ(recorder.lastTotal(id), 6000000);
  EXPECT_EQ(tasks[0]->response()->status, 206);
  EXPECT_EQ(tasks[0]->response()->header("Content-Range"), "bytes 0-5999999/6291456");
  ASSERT_EQ(server.requestCount(), 2);
  EXPECT_EQ(server.requests()[1].range, "bytes=" + std::to_string(2 << 20) + "-5999999");
  EXPECT_EQ(server.requests()[1].ifRange, "\"v1\"");
}

// Events that could not be delivered before the session ended come first in the next one:
// a landed body (finish, then complete) and a failure (complete), then the end of events.
TEST_F(TransferRelaunchTest, EventsLeftUndeliveredComeFirstInTheNextSession) {
  server.serve("/ok.bin", LoopbackHttpServer::bytes(Bytes(50000, 7)));
  server.serve("/bad.bin", LoopbackHttpServer::bytes(Bytes(50000, 8)));
  server.fault(Fault::dropAt, 1, 20000);
  std::latch release(1);
  std::promise<void> landed;
  std::uint64_t ok = 0, bad = 0;
  {
    TransferConfiguration c = configuration();
    c.afterLandingForTesting = [&](std::uint64_t) { landed.set_value(); };
    TransferSession session(c, recorder, queue);
    settle();                              // its own end of events
    queue.async([&] { release.wait(); });  // nothing reaches the delegate while the session lives
    auto first = session.downloadTask(HttpRequest{url("ok.bin"), {}});
    first->resume();
    landed.get_future().wait();
    auto second = session.downloadTask(HttpRequest{url("bad.bin"), {}});
    second->resume();
    ok = first->taskIdentifier();
    bad = second->taskIdentifier();
    // The failure is recorded before it is handed to the (blocked) delegate queue.
    const fs::path record = c.storeFolder / "tasks" / (std::to_string(bad) + ".json");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (text(readWholeFile(record).value_or(Bytes{})).find("\"phase\":\"failed\"") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  release.count_down();
  settle();
  const std::size_t before = recorder.events().size();
  EXPECT_EQ(before, 1u);  // nothing reached the delegate after the session's own end of events

  auto session = open();
  auto done = recorder.completion(bad);
  settle();
  std::vector<std::string> order;
  auto events = recorder.events();
  for (const auto& e : std::vector(events.begin() + static_cast<std::ptrdiff_t>(before), events.end()))
    order.push_back(e.kind + (e.task == ok ? " ok" : e.task == bad ? " bad" : ""));
  EXPECT_EQ(order, (std::vector<std::string>{"finish ok", "complete ok", "complete bad", "events"}));
  EXPECT_EQ(recorder.find("finish", ok)->body, Bytes(50000, 7));
  EXPECT_FALSE(recorder.find("complete", ok)->error.has_value());
  ASSERT_TRUE(done.error.has_value());
  EXPECT_EQ(done.error->code(), TransferErrorCode::networkConnectionLost);
  EXPECT_TRUE(listing(*session).empty());
  EXPECT_EQ(server.requestCount(), 2);

  // Delivered events are not delivered again.
  session.reset();
  Recorder later;
  TransferSession third(configuration(), later, queue);
  settle();
  ASSERT_EQ(later.events().size(), 1u);
  EXPECT_EQ(later.events()[0].kind, "events");
}

// A landed body that is gone by the next session (its delivery had moved it before the process
// ended) is delivered as a failure, never as a file that is not there.
TEST_F(TransferRelaunchTest, ALandedBodyThatIsGoneIsDeliveredAsAFailure) {
  server.serve("/ok.bin", LoopbackHttpServer::bytes(Bytes(5000, 7)));
  std::latch release(1);
  std::promise<void> landed;
  std::uint64_t id = 0;
  {
    TransferConfiguration c = configuration();
    c.afterLandingForTesting = [&](std::uint64_t) { landed.set_value(); };
    TransferSession session(c, recorder, queue);
    settle();
    queue.async([&] { release.wait(); });
    auto task = session.downloadTask(HttpRequest{url("ok.bin"), {}});
    task->resume();
    id = task->taskIdentifier();
    landed.get_future().wait();
  }
  release.count_down();
  settle();
  fs::remove(configuration().storeFolder / "bodies" / (std::to_string(id) + ".body"));
  auto session = open();
  auto done = recorder.completion(id);
  ASSERT_TRUE(done.error.has_value());
  EXPECT_EQ(done.error->description(), "the landed body is gone");
  EXPECT_FALSE(recorder.find("finish", id).has_value());
}

TEST_F(TransferRelaunchTest, TaskIdentifiersNeverRepeatAcrossSessions) {
  std::set<std::uint64_t> seen;
  for (int round = 0; round < 3; ++round) {
    auto session = open();
    for (int i = 0; i < 3; ++i) {
      auto task = session->downloadTask(HttpRequest{url("x"), {}});
      EXPECT_TRUE(seen.insert(task->taskIdentifier()).second);
      task->cancel();
      recorder.completion(task->taskIdentifier());
    }
  }
}

TEST_F(TransferRelaunchTest, HeldBodiesWithoutATaskGoOnceOlderThanTheResourceTimeOut) {
  const fs::path bodies = configuration().storeFolder / "bodies";
  fs::create_directories(bodies);
  writeFileAtomically(bodies / "90.body", Bytes(10, 1));
  writeFileAtomically(bodies / "91.body", Bytes(10, 1));
  fs::last_write_time(bodies / "90.body", fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
  fs::last_write_time(bodies / "91.body", fs::file_time_type::clock::now() - std::chrono::hours(24 * 6));
  auto session = open();
  EXPECT_FALSE(fs::exists(bodies / "90.body"));
  EXPECT_TRUE(fs::exists(bodies / "91.body"));
}
