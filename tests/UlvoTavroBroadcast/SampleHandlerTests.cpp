/*
 * Runs a SampleHandler through start, pause, resume, sample delivery and its different endings, on
 * top of a real BroadcastSession that talks to loopback ports through scripted encoders. The test
 * thread stands in for the main queue, so work queued there runs when a test drains it or waits
 * with runMainUntil. What the outside world would see is read from three places: the texts given
 * to the finisher, the values published in CastShared, and the calls that reached the encoders.
 */
#include <gtest/gtest.h>

#include "BroadcastFixtures.h"
#include "Cast/DarwinNotify.h"
#include "LoopbackListener.h"
#include "TestHome.h"
#include "UlvoTavroBroadcast/SampleHandler.h"

using namespace tavro;
using namespace std::chrono_literals;

namespace {

class SampleHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DispatchQueue::drainMain();  // this thread runs the main queue
    // The handler calls this factory to get its session, so the lambda is where the test ports and
    // scripted encoders go in, and where the fixture catches a reference to the session just made.
    handler = SampleHandler::make([this](BroadcastSession::FailHandler onFail) {
      BroadcastSession::Options o;
      o.videoPort = glassesVideo.port();
      o.audioPort = glassesAudio.port();
      o.makeVideo = [this] {
        auto v = std::make_unique<test::ScriptedVideoEncoder>();
        video = v.get();
        return v;
      };
      o.makeAudio = [this] {
        auto a = std::make_unique<test::ScriptedAudioEncoder>();
        audio = a.get();
        return a;
      };
      auto s = BroadcastSession::make(std::move(onFail), o);
      session = s;
      return s;
    });
    // The lock pairs with the one in finishedTexts, which copies the list out so that a test can
    // compare it without holding the mutex.
    handler->setFinisher([this](const std::string& text) {
      std::lock_guard lock(m);
      finished.push_back(text);
    });
  }
  // Ends the broadcast even when a test has already done so, so a second end must be harmless. The
  // drain comes last to run whatever the end or the handler's destruction left on the main queue.
  void TearDown() override {
    handler->broadcastFinished();
    handler.reset();
    DispatchQueue::drainMain();
  }

  // Starts a broadcast and brings it to sending.
  void startSending() {
    // The address must be stored before broadcastStarted, since the wait below needs a connection
    // to the loopback ports.
    CastShared::defaults().set(CastShared::Key::host, "127.0.0.1");
    CastShared::defaults().set(CastShared::Key::hostAt, CastShared::now());
    handler->broadcastStarted();
    // Up once the session says so: the forced send of the current picture comes before that line.
    ASSERT_TRUE(test::eventually([&] {
      auto l = test::traceOf(BroadcastSession::TAG, trace);
      return std::any_of(l.begin(), l.end(), [](const std::string& s) { return s.rfind("connected to ", 0) == 0; });
    }));
    // A later start in the same test then waits for its own "connected to" line and is not
    // satisfied by this one.
    trace.clear();
  }
  std::vector<std::string> finishedTexts() {
    std::lock_guard lock(m);
    return finished;
  }
  // The reason is stored before the notification goes out, so whoever reacts to it finds the text
  // in place. With no reason the key is left untouched.
  void stopFromApp(std::optional<std::string> why) {
    if (why) CastShared::defaults().set(CastShared::Key::stopWhy, *why);
    DarwinNotify::post(CastShared::Note::stop);
  }

  test::ScopedAppHome home;
  test::GlassesPort glassesVideo{{}}, glassesAudio{{}};
  std::shared_ptr<SampleHandler> handler;
  // Weak, so that the fixture does not prolong the session's life and expired() can show that the
  // handler has let go of it.
  std::weak_ptr<BroadcastSession> session;
  // Borrowed from the unique_ptrs handed to the session: both dangle once the session is gone,
  // unless a test holds the session itself.
  test::ScriptedVideoEncoder* video = nullptr;
  test::ScriptedAudioEncoder* audio = nullptr;
  std::mutex m;
  std::vector<std::string> finished;
  std::vector<std::string> trace;
};

}  // namespace

// Both cases run on one handler, which also shows that it can start again after an end. The stored
// reason must be used up by the first stop, or the second case, which gives none, would report
// "user tapped Stop" again.
TEST_F(SampleHandlerTest, StopFromTheAppEndsWithItsReasonOnce) {
  struct Case {
    std::optional<std::string> why;
    std::string text;
  } cases[] = {{"user tapped Stop", "Stopped from Ulvo Tavro (user tapped Stop)."},
               {std::nullopt, "Stopped from Ulvo Tavro."}};
  for (const auto& c : cases) {
    finished.clear();
    startSending();
    stopFromApp(c.why);
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return !finishedTexts().empty(); }));
    EXPECT_EQ(finishedTexts(), std::vector<std::string>{c.text});
    EXPECT_FALSE(CastShared::defaults().value(CastShared::Key::stopWhy).has_value());
    EXPECT_EQ(CastShared::defaults().string(CastShared::Key::why), c.text);
    EXPECT_EQ(CastShared::defaults().string(CastShared::Key::state), "ended");
    EXPECT_TRUE(session.expired());
  }
}

// The reason and state are checked before the main queue is drained, so they must be published by
// the time broadcastFinished returns.
TEST_F(SampleHandlerTest, FinishedBySystemPublishesTheReasonWithoutAnError) {
  startSending();
  handler->broadcastFinished();
  EXPECT_EQ(CastShared::defaults().string(CastShared::Key::why), "the broadcast was stopped");
  EXPECT_EQ(CastShared::defaults().string(CastShared::Key::state), "ended");
  DispatchQueue::drainMain();
  EXPECT_TRUE(finishedTexts().empty());
}

TEST_F(SampleHandlerTest, ResumeMakesTheNextFrameAKeyFrame) {
  startSending();
  // One picture at a time: with two waiting the session would not encode the next.
  auto sent = [&](std::size_t n) {
    // Counts access unit delimiters (NAL type 9) in the bytes that arrived at the video port,
    // taking one per picture.
    return test::eventually([&] {
      auto t = test::nalTypes(glassesVideo.bytes());
      return static_cast<std::size_t>(std::count(t.begin(), t.end(), 9)) >= n;
    });
  };
  handler->processSampleBuffer(test::screenSample(1'000'000), SampleBufferType::video);
  ASSERT_TRUE(sent(1));
  handler->processSampleBuffer(test::screenSample(1'016'667), SampleBufferType::video);
  ASSERT_TRUE(sent(2));
  handler->broadcastPaused();
  handler->broadcastResumed();
  handler->processSampleBuffer(test::screenSample(2'000'000), SampleBufferType::video);
  // The first picture opens the stream as a key frame, the second follows 16,667 us later as an
  // ordinary one, and the third is a key frame because of the resume.
  EXPECT_EQ(video->keys(), (std::vector<bool>{true, false, true}));
}

// The counts are read straight after processSampleBuffer, with no waiting, so this relies on the
// encoders being called before it returns.
TEST_F(SampleHandlerTest, OnlyScreenAndAppAudioReachTheSession) {
  startSending();
  for (int i = 0; i < 3; ++i)
    handler->processSampleBuffer(test::audioSample(1'000'000 + i), SampleBufferType::audioMic);
  EXPECT_EQ(audio->encoded, 0);
  handler->processSampleBuffer(test::audioSample(1'100'000), SampleBufferType::audioApp);
  EXPECT_EQ(audio->encoded, 1);
  handler->processSampleBuffer(test::screenSample(1'000'000), SampleBufferType::video);
  EXPECT_EQ(video->keys().size(), 1u);
}

TEST_F(SampleHandlerTest, NothingActsAfterTheEnd) {
  startSending();
  auto s = session.lock();  // kept only to reach the encoders after the end
  stopFromApp("first");
  ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return !finishedTexts().empty(); }));
  auto* v = video;
  auto* a = audio;
  std::size_t frames = v->keys().size();
  handler->processSampleBuffer(test::screenSample(9'000'000), SampleBufferType::video);
  handler->processSampleBuffer(test::audioSample(9'000'000), SampleBufferType::audioApp);
  stopFromApp("late");
  // Gives a listener that is still registered the time to react, so that the checks below would
  // catch it.
  std::this_thread::sleep_for(100ms);
  DispatchQueue::drainMain();
  EXPECT_EQ(v->keys().size(), frames);
  EXPECT_EQ(a->encoded, 0);
  EXPECT_EQ(finishedTexts(), std::vector<std::string>{"Stopped from Ulvo Tavro (first)."});
  EXPECT_EQ(CastShared::defaults().string(CastShared::Key::stopWhy), "late");  // nobody listens any more
  EXPECT_EQ(CastShared::defaults().string(CastShared::Key::why), "Stopped from Ulvo Tavro (first).");
}

TEST_F(SampleHandlerTest, FailureOfTheSessionEndsTheBroadcastOnceWithItsText) {
  startSending();
  glassesVideo.reset();  // the glasses go away mid-stream
  std::this_thread::sleep_for(50ms);
  // A closed peer shows up when something is written to it, so pictures keep flowing until the
  // failure is reported: at most 50, with a 20 ms drain after each, or about a second.
  for (int i = 0; i < 50 && finishedTexts().empty(); ++i) {
    handler->processSampleBuffer(test::screenSample(1'000'000 + i * 16'667), SampleBufferType::video);
    DispatchQueue::drainMainWaiting(20ms);
  }
  ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return !finishedTexts().empty(); }));
  // Leaves room for a second report to arrive, which the size check below would catch.
  std::this_thread::sleep_for(100ms);
  DispatchQueue::drainMain();
  auto texts = finishedTexts();
  ASSERT_EQ(texts.size(), 1u);
  // Which error a write gets depends on timing: ECONNRESET when it meets the reset, EPIPE when the
  // connection is already known to be closed.
  EXPECT_TRUE(texts[0] == "the glasses closed the connection (" + std::string(std::strerror(ECONNRESET)) + ")" ||
              texts[0] == "the glasses closed the connection (" + std::string(std::strerror(EPIPE)) + ")")
      << texts[0];
  EXPECT_EQ(CastShared::defaults().string(CastShared::Key::why), texts[0]);
}
