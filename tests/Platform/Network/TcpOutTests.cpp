/*
 * Runs TcpOut against real sockets on the loopback address and checks how it connects, writes,
 * closes and fails. Each failure is caught by failureOf and judged by its kind and its text. The
 * peers are made to misbehave on purpose: a closed port, a full accept queue, a reader that never
 * reads, a reset. Several tests also measure time, because when a failure comes matters as much as
 * which one it is.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "LoopbackListener.h"
#include "Platform/Network/TcpOut.h"

using namespace tavro;
using namespace std::chrono;
using Kind = TcpOut::Failure::Kind;

namespace {

// Runs `f` and returns the failure it throws.
template <class F>
std::optional<TcpOut::Failure> failureOf(F&& f) {
  // Only TcpOut::Failure is turned into a value; another exception passes through and fails the
  // test. An empty result means that `f` ran to its end.
  try {
    f();
  } catch (const TcpOut::Failure& e) {
    return e;
  }
  return std::nullopt;
}

double secondsSince(steady_clock::time_point t) {
  return duration<double>(steady_clock::now() - t).count();
}

}  // namespace

TEST(TcpOut, RefusesWhatItCannotDialAtOnce) {
  // One clock for all three refusals: together they must stay under a second, which shows that
  // none of them sat out its 2.0 second timeout.
  auto began = steady_clock::now();
  auto name = failureOf([] { TcpOut::connect("glasses.local", 5600, 2.0, std::nullopt); });
  ASSERT_TRUE(name);
  EXPECT_EQ(name->kind(), Kind::refused);
  EXPECT_EQ(name->description(), "bad address glasses.local");
  // A valid IPv6 address is turned down with the same text as a host name.
  auto v6 = failureOf([] { TcpOut::connect("::1", 5600, 2.0, std::nullopt); });
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->description(), "bad address ::1");

  // Here the address is fine and the system refuses the connection. The kind is the same as above,
  // but the text is the system's own.
  auto closed = failureOf([] { TcpOut::connect("127.0.0.1", test::LoopbackListener::closedPort(), 2.0, 16384); });
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->kind(), Kind::refused);
  EXPECT_EQ(closed->description(), std::strerror(ECONNREFUSED));
  EXPECT_LT(secondsSince(began), 1.0);
}

TEST(TcpOut, TimesOutWhenTheAcceptQueueIsFull) {
  // With a backlog of 0 Linux still queues one finished connection, so the single parked one fills
  // the queue; further attempts get neither an acceptance nor a refusal.
  test::LoopbackListener listener(0);
  int parked = test::connectPlain(listener.port());  // fills the queue; never accepted
  // Gives the parked connection time to reach the queue before the measured attempt begins.
  std::this_thread::sleep_for(milliseconds(50));
  auto began = steady_clock::now();
  auto f = failureOf([&] { TcpOut::connect("127.0.0.1", listener.port(), 2.0, std::nullopt); });
  double took = secondsSince(began);
  ::close(parked);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind(), Kind::timeout);
  EXPECT_EQ(f->description(), "no answer");
  EXPECT_GE(took, 1.95);
  EXPECT_LT(took, 2.6);
}

TEST(TcpOut, WritesArriveAndCloseEndsWriting) {
  test::LoopbackListener listener;
  auto out = TcpOut::connect("127.0.0.1", listener.port(), 2.0, 524288);
  // Only checked to be above 0: the system may adjust the size asked for, so the exact number is
  // not fixed.
  EXPECT_GT(out->effectiveSendBuffer(), 0);
  int peer = listener.accept();
  out->write(toBytes("hello "));
  const char* rest = "glasses";
  out->write(reinterpret_cast<const std::uint8_t*>(rest), std::strlen(rest));
  char buf[32] = {};
  // TCP keeps no borders between writes, so the 6 and 7 bytes may arrive in any pieces; the loop
  // reads on until all 13 are there. The zeroed buffer ends the text.
  std::size_t got = 0;
  while (got < 13) got += static_cast<std::size_t>(::read(peer, buf + got, sizeof buf - got));
  EXPECT_STREQ(buf, "hello glasses");
  out->close();
  // A second close must do nothing.
  out->close();
  EXPECT_EQ(out->fd(), -1);
  auto f = failureOf([&] { out->write(toBytes("x")); });
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind(), Kind::io);
  EXPECT_EQ(f->description(), "closed");
  EXPECT_EQ(::read(peer, buf, sizeof buf), 0);  // the peer saw one orderly close
  ::close(peer);
}

// An access unit with no bytes is a write of nothing: it succeeds on an open connection (an
// empty buffer has no data pointer), sends nothing and leaves the connection usable; after close
// it still fails as every write does.
TEST(TcpOut, AWriteOfNothingSucceedsWhileOpen) {
  test::LoopbackListener listener;
  auto out = TcpOut::connect("127.0.0.1", listener.port(), 2.0, std::nullopt);
  int peer = listener.accept();
  EXPECT_FALSE(failureOf([&] { out->write(Bytes{}); }));
  EXPECT_FALSE(failureOf([&] { out->write(nullptr, 0); }));
  out->write(toBytes("ok"));
  char buf[8] = {};
  std::size_t got = 0;
  while (got < 2) got += static_cast<std::size_t>(::read(peer, buf + got, sizeof buf - got));
  EXPECT_STREQ(buf, "ok") << "nothing came before the bytes written after the empty writes";
  out->close();
  // Both overloads are tried, so that the shortcut for empty input cannot hide a closed connection
  // in either.
  for (auto write :
       {std::function<void()>([&] { out->write(Bytes{}); }), std::function<void()>([&] { out->write(nullptr, 0); })}) {
    auto f = failureOf(write);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind(), Kind::io);
    EXPECT_EQ(f->description(), "closed");
  }
  ::close(peer);
}

TEST(TcpOut, PeerThatNeverReadsFailsFiveSecondsAfterTheLastProgress) {
  // Small buffers at both ends fill after a few writes, so the stall comes quickly.
  test::LoopbackListener listener(8, 4096);
  auto out = TcpOut::connect("127.0.0.1", listener.port(), 2.0, 16384);
  int peer = listener.accept();
  Bytes chunk(1024, 0x55);
  // Moved forward after each write that succeeds, so `stalled` is measured from the last progress
  // and not from the start of the test.
  auto lastProgress = steady_clock::now();
  auto f = failureOf([&] {
    for (;;) {
      out->write(chunk);
      lastProgress = steady_clock::now();
    }
  });
  double stalled = secondsSince(lastProgress);
  ::close(peer);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind(), Kind::io);
  EXPECT_EQ(f->description(), std::strerror(EAGAIN));
  EXPECT_GT(stalled, 4.5);
  EXPECT_LT(stalled, 5.5);
}

TEST(TcpOut, PeerResetIsAFailureNotASignal) {
  struct sigaction dfl {
  }, old{};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old);  // without MSG_NOSIGNAL this test would end the program
  test::LoopbackListener listener;
  auto out = TcpOut::connect("127.0.0.1", listener.port(), 2.0, std::nullopt);
  int peer = listener.accept();
  // Lingering switched on with a time of 0 makes close drop the connection with a reset instead of
  // the usual orderly end.
  linger hard{1, 0};
  ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(peer);  // sends a reset
  std::this_thread::sleep_for(milliseconds(50));
  auto f = failureOf([&] {
    // Written repeatedly because a single write could still be accepted before the reset is
    // noticed.
    for (int i = 0; i < 100; ++i) out->write(Bytes(4096, 1));
  });
  // Put back before the assertions, since a failed ASSERT leaves the test at once and would keep
  // the changed signal handling for later tests.
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind(), Kind::io);
  // Either text is right: the first call to meet the reset gets ECONNRESET, and a write after that
  // gets EPIPE.
  EXPECT_TRUE(f->description() == std::strerror(ECONNRESET) || f->description() == std::strerror(EPIPE))
      << f->description();
}
