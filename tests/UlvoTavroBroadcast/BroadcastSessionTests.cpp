#include <gtest/gtest.h>

#include <regex>

#include "BroadcastFixtures.h"
#include "Cast/BroadcastState.h"
#include "Cast/DarwinNotify.h"
#include "LoopbackListener.h"
#include "TestClock.h"
#include "TestHome.h"

using namespace tavro;
using namespace std::chrono_literals;

namespace {

class SessionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (session) session->stop("test over");
    session.reset();
  }

  void make(std::uint16_t videoPort, std::uint16_t audioPort, int audioPayload = 16) {
    BroadcastSession::Options o;
    o.videoPort = videoPort;
    o.audioPort = audioPort;
    o.makeVideo = [this] {
      auto v = std::make_unique<test::ScriptedVideoEncoder>(498, 1080, ceiling, current);
      video = v.get();
      return v;
    };
    o.makeAudio = [this, audioPayload] {
      auto a = std::make_unique<test::ScriptedAudioEncoder>(audioPayload);
      audio = a.get();
      return a;
    };
    session = BroadcastSession::make(
        [this](const std::string& why) {
          std::lock_guard lock(m);
          fails.push_back(why);
        },
        o);
  }
  void offerHost(const std::string& host, double age = 0) {
    CastShared::defaults().set(CastShared::Key::host, host);
    CastShared::defaults().set(CastShared::Key::hostAt, CastShared::now() - age);
  }
  std::string state() { return CastShared::defaults().string(CastShared::Key::state).value_or(""); }
  std::vector<std::string> lines() { return test::traceOf(BroadcastSession::TAG, trace); }
  int count(const std::string& text) {
    auto l = lines();
    return static_cast<int>(std::count(l.begin(), l.end(), text));
  }
  std::vector<std::string> failures() {
    std::lock_guard lock(m);
    return fails;
  }
  void tick(int n = 1) {
    for (int i = 0; i < n; ++i) clock->advance(250ms);
  }

  test::ScopedAppHome home;
  test::ScopedVirtualClock clock;
  int ceiling = 14521, current = 14521;
  std::shared_ptr<BroadcastSession> session;
  test::ScriptedVideoEncoder* video = nullptr;
  test::ScriptedAudioEncoder* audio = nullptr;
  std::vector<std::string> trace;
  std::mutex m;
  std::vector<std::string> fails;
};

const Bytes AUD(CastWire::aud.begin(), CastWire::aud.end());

}  // namespace

TEST_F(SessionTest, WaitsForAFreshAddressRetriesAndGivesUpAfterThirtySeconds) {
  make(test::LoopbackListener::closedPort(), test::LoopbackListener::closedPort());
  session->start();
  EXPECT_EQ(state(), "waiting");
  offerHost("127.0.0.1", 90);  // left from an earlier cast
  tick();
  EXPECT_EQ(state(), "waiting");
  EXPECT_EQ(CastShared::defaults().real(CastShared::Key::beat), CastShared::now());  // beat while waiting
  offerHost("127.0.0.1", 89);
  tick();  // first failure
  EXPECT_EQ(state(), "connecting");
  tick(16);                                                                          // failures 2 to 9, one every 0.5 s
  EXPECT_EQ(CastShared::defaults().real(CastShared::Key::beat), CastShared::now());  // beat while connecting
  const std::string retry = "connect 127.0.0.1: " + std::string(std::strerror(ECONNREFUSED)) + " — retrying";
  EXPECT_EQ(count(retry), 3);  // failures 1, 5 and 9
  EXPECT_EQ(count("glasses at 127.0.0.1 — connecting"), 1);
  EXPECT_EQ(lines().front(), "broadcast started — waiting for the glasses' address");

  clock->advanceTo(clock->now() + 30s - 18 * 250ms);  // exactly 30 s after the start
  EXPECT_TRUE(failures().empty());
  tick();
  ASSERT_EQ(failures().size(), 1u);
  EXPECT_EQ(failures()[0], "The glasses are not answering at 127.0.0.1. Are both on the same Wi-Fi?");
  tick();  // asked again until the owner stops it
  EXPECT_EQ(failures().size(), 2u);
}

TEST_F(SessionTest, WithoutAnAddressAsksTheUserToOpenTheApp) {
  make(test::LoopbackListener::closedPort(), test::LoopbackListener::closedPort());
  session->start();
  offerHost("", 0);
  clock->advance(30s);
  EXPECT_TRUE(failures().empty());
  tick();
  ASSERT_EQ(failures().size(), 1u);
  EXPECT_EQ(failures()[0], "Open Ulvo Tavro and press Send screen there — it finds the glasses for this broadcast.");
  EXPECT_EQ(state(), "waiting");
}

TEST_F(SessionTest, ConnectsSendsAndPublishesTheReasonBeforeEnded) {
  test::GlassesPort v({}), a({});
  make(v.port(), a.port());
  std::mutex seenMutex;
  std::vector<std::string> whyAtEnded;
  DarwinNotify changed(CastShared::Note::changed, [&] {
    if (CastShared::defaults().string(CastShared::Key::state) == "ended") {
      std::lock_guard lock(seenMutex);
      whyAtEnded.push_back(CastShared::defaults().string(CastShared::Key::why).value_or("<none>"));
    }
  });
  session->start();
  offerHost("127.0.0.1");
  DarwinNotify::post(CastShared::Note::host);  // the session tries at once, not only on its tick
  ASSERT_TRUE(test::eventually([&] { return count("connected to 127.0.0.1:" + std::to_string(v.port())) == 1; }));
  EXPECT_EQ(state(), "sending");
  EXPECT_TRUE(test::eventually([&] { return v.connected(); }));
  EXPECT_TRUE(test::eventually([&] { return a.connected(); }));

  session->stop("the broadcast was stopped");
  session->stop("a second reason");
  EXPECT_EQ(state(), "ended");
  EXPECT_EQ(CastShared::defaults().string(CastShared::Key::why), "the broadcast was stopped");
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(seenMutex);
    return !whyAtEnded.empty();
  }));
  EXPECT_EQ(whyAtEnded.front(), "the broadcast was stopped");

  std::vector<std::string> expect{
      "broadcast started — waiting for the glasses' address",
      "glasses at 127.0.0.1 — connecting",
      "sending sound to 127.0.0.1:" + std::to_string(a.port()),
      "connected to 127.0.0.1:" + std::to_string(v.port()),
      "stopped: the broadcast was stopped",
  };
  std::vector<std::string> got;
  for (const auto& l : lines()) {
    if (l.rfind("video send buffer", 0) != 0) got.push_back(l);
  }
  EXPECT_EQ(got, expect);

  // After the stop nothing is queued any more.
  std::size_t before = v.size();
  video->encode(test::screenSample(1'000'000));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(v.size(), before);
  EXPECT_TRUE(failures().empty());
}

TEST_F(SessionTest, VideoStreamOrderWithSyncMarks) {
  test::GlassesPort v({}), a({});
  make(v.port(), a.port());
  session->start();
  offerHost("127.0.0.1");
  tick();
  ASSERT_EQ(state(), "sending");
  Bytes expected;
  auto picture = [&](std::int64_t us, std::optional<Bytes> sei) {
    std::size_t at = v.size();
    session->video(test::screenSample(us));
    EXPECT_TRUE(test::eventually([&] { return v.size() > at && test::nalTypes(v.bytes()).back() == 9; }));
    Bytes got = v.bytes();
    Bytes unit(got.begin() + static_cast<std::ptrdiff_t>(at), got.end());
    std::size_t seiLen = sei ? sei->size() : 0;
    if (sei) {
      EXPECT_EQ(Bytes(unit.begin(), unit.begin() + static_cast<std::ptrdiff_t>(seiLen)), *sei) << us;
    } else {
      EXPECT_NE(unit[4] & 0x1F, 6) << us;
    }
    EXPECT_EQ(Bytes(unit.end() - 6, unit.end()), AUD);
    return test::nalTypes(unit);
  };
  // Before any audio: no SEI; the first picture is a key frame with its parameter sets.
  EXPECT_EQ(picture(10'000'000, std::nullopt), (std::vector<int>{7, 8, 5, 9}));
  session->audio(test::audioSample(10'000'000));
  ASSERT_TRUE(test::eventually([&] { return a.size() == 23; }));
  std::this_thread::sleep_for(30ms);  // the writer notes the frame right after it went out
  EXPECT_EQ(picture(11'999'999, CastWire::avSyncSei(11'999'999, 0, 10'000'000)), (std::vector<int>{6, 1, 9}));
  EXPECT_EQ(picture(12'000'000, std::nullopt), (std::vector<int>{1, 9}));
  EXPECT_EQ(picture(8'000'001, CastWire::avSyncSei(8'000'001, 0, 10'000'000)), (std::vector<int>{6, 1, 9}));
  session->requestKeyframe();
  EXPECT_EQ(picture(10'500'000, CastWire::avSyncSei(10'500'000, 0, 10'000'000)), (std::vector<int>{6, 7, 8, 5, 9}));
  // The next audio frame moves the index the marks name.
  session->audio(test::audioSample(10'600'000));
  ASSERT_TRUE(test::eventually([&] { return a.size() == 46; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(picture(10'700'000, CastWire::avSyncSei(10'700'000, 1, 10'600'000)), (std::vector<int>{6, 1, 9}));
}

TEST_F(SessionTest, ClosedSoundPortGivesPictureOnlyWithoutSyncMarks) {
  test::GlassesPort v({});
  make(v.port(), test::LoopbackListener::closedPort());
  session->start();
  offerHost("127.0.0.1");
  tick();
  ASSERT_EQ(state(), "sending");
  EXPECT_EQ(count("no sound port on the glasses — picture only"), 1);
  for (int i = 0; i < 5; ++i) {
    session->audio(test::audioSample(1'000'000 + i * 21'333));
    session->video(test::screenSample(1'000'000 + i * 16'667));
    ASSERT_TRUE(test::eventually([&] {
      auto t = test::nalTypes(v.bytes());
      return std::count(t.begin(), t.end(), 9) == i + 1;
    }));
  }
  auto types = test::nalTypes(v.bytes());
  EXPECT_EQ(std::count(types.begin(), types.end(), 6), 0);
  EXPECT_EQ(audio->encoded, 0);
}

TEST_F(SessionTest, NoSyncMarksOnceTheSoundConnectionFailed) {
  test::GlassesPort v({}), a({});
  make(v.port(), a.port());
  session->start();
  offerHost("127.0.0.1");
  tick();
  session->audio(test::audioSample(1'000'000));
  ASSERT_TRUE(test::eventually([&] { return a.size() == 23; }));
  a.reset();
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(test::eventually([&] {
    session->audio(test::audioSample(1'021'333));
    auto l = lines();
    return std::any_of(l.begin(), l.end(), [](const std::string& s) { return s.rfind("sound stopped: ", 0) == 0; });
  }));
  int before = audio->encoded;
  session->audio(test::audioSample(1'042'666));
  EXPECT_EQ(audio->encoded, before);  // the sound is off for good
  session->video(test::screenSample(1'050'000));
  ASSERT_TRUE(test::eventually([&] { return !v.bytes().empty(); }));
  auto types = test::nalTypes(v.bytes());
  EXPECT_EQ(std::count(types.begin(), types.end(), 6), 0);
  EXPECT_TRUE(failures().empty());  // the picture goes on
}

TEST_F(SessionTest, AtMostNineAudioFramesWait) {
  test::GlassesPort v({}), a({.receiveBuffer = 4096});
  make(v.port(), a.port(), 8000);
  session->start();
  offerHost("127.0.0.1");
  tick();
  a.setReading(false);
  for (int i = 0; i < 40; ++i) session->audio(test::audioSample(1'000'000 + i * 21'333));
  a.setReading(true);
  // Everything that was queued drains; then the count stays put (a loaded machine may need more
  // than a moment for that, so wait for the first bytes and then for them to stop growing
  // instead of a fixed time).
  std::size_t seen = 0;
  for (auto quietSince = std::chrono::steady_clock::now(), end = quietSince + 20s;
       std::chrono::steady_clock::now() < end &&
       (seen == 0 || std::chrono::steady_clock::now() - quietSince < 500ms);) {
    std::this_thread::sleep_for(20ms);
    if (std::size_t now = a.bytes().size(); now != seen) seen = now, quietSince = std::chrono::steady_clock::now();
  }
  Bytes got = a.bytes();
  ASSERT_EQ(got.size() % 8007, 0u);
  std::size_t frames = got.size() / 8007;
  // The first nine go out as they came; later ones only when the writer had made room by then
  // (the socket buffers take a few while the forty come in), so the rest are in order with gaps
  // where the queue was full.
  for (std::size_t i = 0; i < std::min<std::size_t>(frames, 9); ++i)
    EXPECT_EQ(got[i * 8007 + 7], static_cast<std::uint8_t>(i + 1));
  for (std::size_t i = 1; i < frames; ++i) EXPECT_LT(got[(i - 1) * 8007 + 7], got[i * 8007 + 7]);
  // At least the nine that wait (when the writer had not yet taken the first one as the forty
  // came in), at most what the socket buffers hold, one being written, and nine waiting.
  EXPECT_GE(frames, 9u);
  EXPECT_LT(frames, 25u);
}

// With a still screen the current picture goes out once as a key frame per idle period, and a
// lone delimiter keeps the stream alive every five seconds.
TEST_F(SessionTest, StillScreenIsResentOnceAndDelimitersKeepTheStreamAlive) {
  test::GlassesPort v({}), a({});
  make(v.port(), a.port());
  session->video(test::screenSample(1'000'000));  // a picture before the connection: the still
  session->start();
  offerHost("127.0.0.1");
  tick();  // 0.25 s: connected, the still goes out at once
  ASSERT_EQ(state(), "sending");
  ASSERT_TRUE(test::eventually([&] { return !v.bytes().empty(); }));
  EXPECT_EQ(count("sending the current screen (nothing has moved since the broadcast started)"), 1);
  EXPECT_EQ(test::nalTypes(v.bytes()), (std::vector<int>{7, 8, 5, 9}));

  session->video(test::screenSample(2'000'000));  // a new picture at 0.25 s
  ASSERT_TRUE(test::eventually([&] { return test::nalTypes(v.bytes()).size() == 6; }));
  const std::string still = "screen still — re-sending it once as a keyframe";
  tick(3);  // 1.0 s: only 0.75 s since the picture
  EXPECT_EQ(count(still), 0);
  tick();  // 1.25 s: 1.0 s since the picture
  EXPECT_EQ(count(still), 1);
  ASSERT_TRUE(test::eventually([&] { return test::nalTypes(v.bytes()).size() == 10; }));
  EXPECT_EQ(video->keys().back(), true);
  tick(20);  // 6.25 s: 5.0 s since the last delimiter is not more than 5.0 s
  EXPECT_EQ(count(still), 1);
  std::size_t size = v.size();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(v.size(), size);
  tick();  // 6.5 s: a lone delimiter
  ASSERT_TRUE(test::eventually([&] { return v.size() == size + 6; }));
  Bytes stream = v.bytes();
  EXPECT_EQ(Bytes(stream.end() - 6, stream.end()), AUD);
  tick(20);  // 11.5 s
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(v.size(), size + 6);
  tick();  // 11.75 s: more than 5.0 s after the lone one
  ASSERT_TRUE(test::eventually([&] { return v.size() == size + 12; }));

  session->video(test::screenSample(3'000'000));  // a new idle period begins
  tick(4);
  EXPECT_EQ(count(still), 2);
}

TEST_F(SessionTest, CleanWindowsStepTheBitrateUpAndEachWindowLogsItsStatistics) {
  ceiling = 20000;
  current = 10000;
  test::GlassesPort v({}), a({});
  make(v.port(), a.port());
  session->start();
  offerHost("127.0.0.1");
  std::int64_t us = 1'000'000;
  for (int i = 0; i < 16; ++i) {
    tick();
    session->video(test::screenSample(us += 250'000));
    std::size_t n = static_cast<std::size_t>(i + 1);
    ASSERT_TRUE(test::eventually([&] {
      auto t = test::nalTypes(v.bytes());
      return static_cast<std::size_t>(std::count(t.begin(), t.end(), 9)) == n;
    }));
  }
  // Windows close at 1.0, 2.0, 3.0 and 4.0 s; writes on loopback never block: all clean.
  EXPECT_EQ(video->asked(), std::vector<int>{11500});
  std::vector<std::string> stats;
  for (const auto& l : lines()) {
    if (l.rfind("498x1080 | ", 0) == 0) stats.push_back(l);
  }
  ASSERT_GE(stats.size(), 3u);
  std::regex shape(
      R"(498x1080 \| \d+ fps \d+ kbps \| socket-block avg 0\.0 ms max 0\.0 ms \| 0 dropped at source \| asking (\d+) kbps)");
  std::smatch mm;
  ASSERT_TRUE(std::regex_match(stats[0], mm, shape)) << stats[0];
  EXPECT_EQ(mm[1], "10000");
  ASSERT_TRUE(std::regex_match(stats[2], mm, shape)) << stats[2];
  EXPECT_EQ(mm[1], "11500");
  EXPECT_TRUE(std::regex_search(stats[1], std::regex(R"(\| 4 fps 0 kbps \|)"))) << stats[1];
}
