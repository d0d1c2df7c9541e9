#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "Cast/CastReceiver.h"
#include "CastNetSupport.h"
#include "CastStreams.h"
#include "LogLines.h"
#include "LoopbackListener.h"
#include "Platform/Log/LinkLog.h"
#include "Platform/Network/TcpOut.h"
#include "Platform/Strings/S.h"
#include "Platform/Video/RecordingVideoSink.h"
#include "TestClock.h"

using namespace tavro;
using namespace std::chrono_literals;

namespace {

// Flattens an event into one line, so that a test can compare whole histories as lists of strings.
// The switch has no default label, which lets a compiler warn here when a new kind is added.
std::string describe(const CastReceiverEvent& e) {
  using K = CastReceiverEvent::Kind;
  switch (e.kind) {
    case K::picture: return "picture " + std::to_string(e.width) + "x" + std::to_string(e.height);
    case K::connected: return "connected " + e.text;
    case K::disconnected: return "disconnected " + e.text;
    case K::failed: return "failed " + e.text;
    case K::listening: return "listening";
  }
  return {};
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Holds one receiver on two ports picked for the test. A second one from makeReceiver shares the
// ports, the recorders and the event list, so only one of the two may be started in a test.
class Receiver : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log outlives a single test, and the counts below are absolute, so it has to start empty.
    LinkLog::clear();
    videoPort = test::LoopbackListener::closedPort();
    audioPort = test::LoopbackListener::closedPort();
    rx = makeReceiver();
  }
  // A receiver on the test's ports, its pictures and sound recorded, its events written down. Made
  // after a virtual clock is installed, its timers run on that clock.
  std::shared_ptr<CastReceiver> makeReceiver() {
    CastReceiver::Options o;
    o.videoPort = videoPort;
    o.audioPort = audioPort;
    o.sink = sink;
    o.audioOutput = ManualAudioOutput::factory(sound);
    auto r = CastReceiver::make(o);
    r->onEvent = [this](const CastReceiverEvent& e) { events.push_back(describe(e)); };
    return r;
  }
  // Runs before the members are destroyed. `events`, which the handler writes to, is declared
  // after `rx` and so is destroyed before it.
  void TearDown() override { rx->stop(); }

  // Returns at once when the event is already in the list. To wait for a second event with the
  // same text, clear `events` first.
  bool sawEvent(const std::string& e) {
    return test::mainUntil([&] { return contains(events, e); });
  }
  // Throws TcpOut::Failure when nothing listens on the port, so a test has to wait for "listening"
  // before it dials.
  std::unique_ptr<TcpOut> dial(std::uint16_t port) { return TcpOut::connect("127.0.0.1", port, 2.0, std::nullopt); }
  std::vector<std::string> rxLog() { return test::logLinesOf("VeziDiveRx"); }
  // 30 pictures in exactly 1,000,000 bytes, all shown.
  void sendASecondOfPictures(TcpOut& source) {
    // Needs a fixture of at least 30 units and a sink that has shown nothing yet, because the wait
    // below is for exactly 30. A failed assertion leaves only this helper, which is why callers
    // wrap it in ASSERT_NO_FATAL_FAILURE.
    auto units = test::fixtureStream();
    units.resize(30);
    Bytes stream = test::castStream(units);
    ASSERT_LT(stream.size(), 1'000'000u);
    // A filler NAL tops the second up to exactly one million bytes.
    Bytes filler{0, 0, 0, 1, 0x0C};
    // The size check above keeps this subtraction from wrapping around. One million bytes are
    // 8,000,000 bits, which the log shows as 8.0 Mbps for a window of one second.
    filler.resize(1'000'000 - stream.size(), 0xFF);
    stream.insert(stream.end(), filler.begin(), filler.end());
    source.write(stream);
    // All pictures can be on show while part of the filler is still in the socket. Those bytes
    // count as received too, hence the pause in real time, which does not move a virtual clock.
    ASSERT_TRUE(test::mainUntil([&] { return sink->shown() == 30; }));
    std::this_thread::sleep_for(100ms);  // the filler's last bytes
  }

  // Declared first, so the loopback setting is in force before the receiver is made and is removed
  // after it is gone.
  test::ScopedLoopbackLan lan;
  std::shared_ptr<RecordingVideoSink> sink = std::make_shared<RecordingVideoSink>();
  std::shared_ptr<ManualAudioOutput::Record> sound = std::make_shared<ManualAudioOutput::Record>();
  std::shared_ptr<CastReceiver> rx;
  std::vector<std::string> events;
  std::uint16_t videoPort = 0, audioPort = 0;
};

}  // namespace

// Follows two sources through one receiver: the first is shown in full, the second takes its
// place, and closing the second ends the stream.
TEST_F(Receiver, ShowsTheNewestSourceAndDropsOneThatCloses) {
  rx->start("127.0.0.1");
  ASSERT_TRUE(sawEvent("listening"));
  auto units = test::fixtureStream();
  const Bytes stream = test::castStream(units);

  auto first = dial(videoPort);
  ASSERT_TRUE(sawEvent("connected 127.0.0.1"));
  first->write(stream);
  ASSERT_TRUE(test::mainUntil([&] { return sink->shown() == units.size(); }));
  EXPECT_TRUE(contains(events, "picture 480x272"));

  // A newer source replaces the live one without a disconnection; the old one is not read.
  events.clear();
  auto second = dial(videoPort);
  // Waits until the replacement has happened, so that the bytes written to the first source next
  // arrive when it is no longer the live one.
  ASSERT_TRUE(test::mainUntil([&] { return test::countInLog("a new source replaces the old one") == 1; }));
  first->write(stream);
  // Its first pictures are not key pictures: nothing shows until its first key picture.
  std::vector<test::StreamUnit> tail(units.begin() + 1, units.begin() + 5);
  second->write(test::castStream(tail));
  second->write(test::castStream({units[0]}));
  // Exactly one more picture: the four units of the tail are dropped and the key picture counts.
  // Had the old source been read as well, the count would go beyond this.
  ASSERT_TRUE(test::mainUntil([&] { return sink->shown() == units.size() + 1; }));
  // Neither a disconnection nor a second "picture 480x272" is reported for the newer source.
  EXPECT_EQ(events, std::vector<std::string>{"connected 127.0.0.1"});

  second->close();
  const std::string why = S::t("rx_source_disconnected");
  ASSERT_TRUE(sawEvent("disconnected " + why));
  EXPECT_TRUE(sink->latest()) << "the last picture stays";
  auto log = rxLog();
  const std::vector<std::string> expected{"I listening on tcp:" + std::to_string(videoPort),
                                          "I source connected: 127.0.0.1",
                                          "I stream is video/avc 480x272",
                                          "I a new source replaces the old one",
                                          "I source connected: 127.0.0.1",
                                          "I source gone: " + why};
  std::vector<std::string> withoutStats;
  // This receiver runs in real time, so how many statistics lines appear depends on the machine's
  // speed. They are left out before the exact comparison.
  std::copy_if(log.begin(), log.end(), std::back_inserter(withoutStats),
               [](const std::string& l) { return l.rfind("I render:", 0) != 0; });
  EXPECT_EQ(withoutStats, expected);
}

TEST_F(Receiver, ASourceSilentForMoreThanFifteenSecondsIsDropped) {
  // Must come before makeReceiver, since a receiver takes its timers from the clock installed when
  // it is made. The fixture's own receiver was made earlier and is never started here, which
  // leaves the ports free.
  test::ScopedVirtualClock clock;
  auto timed = makeReceiver();
  timed->start("127.0.0.1");
  ASSERT_TRUE(sawEvent("listening"));
  auto source = dial(videoPort);
  ASSERT_TRUE(sawEvent("connected 127.0.0.1"));
  // Exactly 15 seconds of silence are still allowed; the step to 16 goes over the limit.
  clock->advance(15s);
  EXPECT_FALSE(contains(events, "disconnected read timed out"));
  clock->advance(1s);
  EXPECT_TRUE(sawEvent("disconnected read timed out"));
  EXPECT_EQ(test::countInLog("source gone: read timed out"), 1);
  // TearDown stops only `rx`, so this receiver is stopped here, while its clock is still
  // installed.
  timed->stop();
}

TEST_F(Receiver, LogsTheStatisticsOfEachSecondWithTraffic) {
  test::ScopedVirtualClock clock;
  auto timed = makeReceiver();
  timed->start("127.0.0.1");
  ASSERT_TRUE(sawEvent("listening"));
  // No line while no source is live.
  clock->advance(1s);
  EXPECT_EQ(test::countInLog("render:"), 0);

  auto source = dial(videoPort);
  ASSERT_TRUE(sawEvent("connected 127.0.0.1"));
  ASSERT_NO_FATAL_FAILURE(sendASecondOfPictures(*source));
  clock->advance(1s);
  EXPECT_EQ(test::countInLog("render: 30 fps shown | 8.0 Mbps received"), 1);
  clock->advance(1s);  // a quiet second writes nothing
  EXPECT_EQ(test::countInLog("render:"), 1);
  timed->stop();
}

// The first window is the first second after start, also on a clock that has run long before it.
TEST_F(Receiver, TheFirstStatisticsLineCountsFromStart) {
  test::ScopedVirtualClock clock;
  // Thirty hours are 108,000 seconds. A window counted from the clock's zero instead of from start
  // would spread the 30 pictures over all of them and show nearly 0 fps.
  clock->advance(std::chrono::hours(30));
  auto timed = makeReceiver();
  timed->start("127.0.0.1");
  ASSERT_TRUE(sawEvent("listening"));
  auto source = dial(videoPort);
  ASSERT_TRUE(sawEvent("connected 127.0.0.1"));
  ASSERT_NO_FATAL_FAILURE(sendASecondOfPictures(*source));
  clock->advance(1s);
  EXPECT_EQ(test::logLinesOf("VeziDiveRx").back(), "I render: 30 fps shown | 8.0 Mbps received");
  timed->stop();
}

TEST_F(Receiver, ATakenPortFailsTheListenerLater) {
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(videoPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  // A port in use is not an exception from start: it arrives later as an event, with a warning of
  // the same text in the log.
  EXPECT_NO_THROW(rx->start("127.0.0.1"));
  const std::string line = "cannot listen on tcp:" + std::to_string(videoPort) + ": " + std::strerror(EADDRINUSE);
  EXPECT_TRUE(sawEvent("failed " + line));
  EXPECT_TRUE(contains(rxLog(), "W " + line));
  ::close(holder);
}

TEST_F(Receiver, StartingTwiceKeepsOneListenerAndStopIsAlwaysHarmless) {
  rx->stop();  // nothing runs yet
  DispatchQueue::drainMain();
  // Stopping clears the picture even when nothing ran, and the clear is seen once the main queue
  // has been drained.
  EXPECT_EQ(sink->clears(), 1u);
  rx->start("127.0.0.1");
  rx->start("127.0.0.1");
  ASSERT_TRUE(sawEvent("listening"));
  auto source = dial(videoPort);
  ASSERT_TRUE(sawEvent("connected 127.0.0.1"));
  EXPECT_EQ(test::countInLog("listening on tcp:"), 1);
  rx->stop();
  // The main queue is not drained in between, so the port has to refuse connections by the time
  // stop returns.
  EXPECT_THROW(dial(videoPort), TcpOut::Failure);
  rx->start("127.0.0.1");  // after stop, new listeners
  EXPECT_TRUE(test::mainUntil([&] { return test::countInLog("listening on tcp:") == 2; }));
  EXPECT_NO_THROW(dial(videoPort));
}

TEST_F(Receiver, SoundComesAndGoesWithoutTouchingThePicture) {
  rx->start("127.0.0.1");
  ASSERT_TRUE(sawEvent("listening"));
  auto frames = test::fixtureAdts();
  auto sound1 = dial(audioPort);
  sound1->write(frames);
  // Nothing plays the recorded sound, so the buffers pile up until the player's limit and stay
  // there.
  ASSERT_TRUE(test::mainUntil([&] { return sound->waitingCount() == CastAudioPlayer::maxQueued; }));
  EXPECT_EQ(test::countInLog("sound connected"), 1);
  sound1->close();
  // The audio connection ends: the player is reset (its engine stops), nothing is reported.
  ASSERT_TRUE(test::mainUntil([&] {
    // The recorder is shared with the player's side, so its counters are read under its mutex.
    std::lock_guard lock(sound->mutex);
    return sound->stops == 1;
  }));
  auto sound2 = dial(audioPort);
  sound2->write(frames);
  ASSERT_TRUE(test::mainUntil([&] {
    std::lock_guard lock(sound->mutex);
    // A second start shows that the player was reset and began afresh for the new connection,
    // instead of going on with the old engine.
    return sound->started.size() == 2;
  }));
  EXPECT_TRUE(events == std::vector<std::string>{"listening"});
}
