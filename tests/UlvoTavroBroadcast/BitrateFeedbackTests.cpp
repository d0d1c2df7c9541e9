/*
 * Tests how the bitrate follows the link, first as a decision on made-up windows and then in a
 * running session. The table feeds in frame counts, block times, the current bitrate and a
 * ceiling, and compares what is asked for. The second test paces pictures to a reader that is too
 * slow for them, then reads the steps and window statistics back from the trace, where the order
 * of the lines ties a step to its window.
 */
#include <gtest/gtest.h>

#include <regex>

#include "BroadcastFixtures.h"
#include "FixtureEncoders.h"
#include "LoopbackListener.h"
#include "TestHome.h"
#include "UlvoTavroBroadcast/BitrateFeedback.h"

using namespace tavro;
using namespace std::chrono_literals;

TEST(BitrateFeedback, OneWindowAtATime) {
  struct Window {
    long frames;
    double mean, longest;
    int cur;
    std::optional<int> asked;
  };
  // An empty `asked` means no change. A step up multiplies by 1.15 and drops the fraction: 3000
  // gives just under 3450 in floating point, hence 3449. In the last case three clean windows at
  // the ceiling ask for nothing but still count, so the first one below it, at 19000, steps up at
  // once and is capped at 20000.
  struct Case {
    const char* name;
    int ceiling;
    std::vector<Window> windows;
  } cases[] = {
      {"congested steps down by a quarter", 20000, {{60, 3.5, 10, 10000, 7500}}},
      {"down to the floor", 20000, {{60, 3.5, 10, 3000, 2500}}},
      {"at the floor nothing is asked", 20000, {{60, 3.5, 10, 2500, std::nullopt}}},
      {"one long block is congestion", 20000, {{60, 0.1, 120.5, 10000, 7500}}},
      {"three clean windows step up",
       20000,
       {{60, 1, 10, 10000, {}}, {60, 1, 10, 10000, {}}, {60, 1, 10, 10000, 11500}}},
      {"up to the ceiling", 11000, {{60, 1, 10, 10000, {}}, {60, 1, 10, 10000, {}}, {60, 1, 10, 10000, 11000}}},
      {"the product's whole part", 40000, {{60, 1, 10, 3000, {}}, {60, 1, 10, 3000, {}}, {60, 1, 10, 3000, 3449}}},
      {"a middling window resets the count",
       20000,
       {{60, 1, 10, 10000, {}},
        {60, 1, 10, 10000, {}},
        {60, 2.0, 10, 10000, {}},
        {60, 1, 10, 10000, {}},
        {60, 1, 10, 10000, {}}}},
      {"a window without frames leaves the count",
       20000,
       {{60, 1, 10, 10000, {}}, {0, 9, 500, 10000, {}}, {60, 1, 10, 10000, {}}, {60, 1, 10, 10000, 11500}}},
      {"at the ceiling the count goes on",
       20000,
       {{60, 1, 10, 20000, {}}, {60, 1, 10, 20000, {}}, {60, 1, 10, 20000, {}}, {60, 1, 10, 19000, 20000}}},
  };
  for (const auto& c : cases) {
    // The count of clean windows carries over between calls, so each case needs its own object.
    BitrateFeedback f;
    for (std::size_t i = 0; i < c.windows.size(); ++i) {
      const auto& w = c.windows[i];
      EXPECT_EQ(f.window(w.frames, w.mean, w.longest, w.cur, c.ceiling), w.asked) << c.name << ", window " << i;
    }
  }
}

// A sink that takes the stream at half its rate through a small receive buffer: once the writes
// block, the window that saw it steps the bitrate down, and it keeps stepping while the sink stays
// slow. Runs on the real clock: the block times are real.
TEST(BitrateFeedback, ThrottledSinkStepsTheBitrateDown) {
  test::ScopedAppHome home;
  auto units = FixtureVideoEncoder::load(castFixtureDir());
  ASSERT_FALSE(units.empty());
  std::size_t total = 0;
  for (const auto& u : units) total += u.bytes.size() + CastWire::aud.size();
  // Average bytes per picture, delimiter included, times the 60 pictures a second sent below.
  const double streamRate = static_cast<double>(total) / static_cast<double>(units.size()) * 60;
  test::GlassesPort v({.receiveBuffer = 4096, .bytesPerSecond = streamRate / 2});
  BroadcastSession::Options o;
  o.videoPort = v.port();
  o.audioPort = test::LoopbackListener::closedPort();
  o.makeVideo = [&] { return std::make_unique<FixtureVideoEncoder>(units); };
  o.makeAudio = [] { return std::make_unique<test::ScriptedAudioEncoder>(); };
  auto session = BroadcastSession::make([](const std::string&) {}, o);
  CastShared::defaults().set(CastShared::Key::host, "127.0.0.1");
  CastShared::defaults().set(CastShared::Key::hostAt, CastShared::now());
  session->start();
  ASSERT_TRUE(test::eventually([] { return CastShared::defaults().string(CastShared::Key::state) == "sending"; }));

  std::vector<std::string> trace;
  auto steps = [&] {
    std::vector<std::string> out;
    for (const auto& l : test::traceOf(BroadcastSession::TAG, trace)) {
      if (l.rfind("link feedback: bitrate ", 0) == 0) out.push_back(l);
    }
    return out;
  };
  auto next = std::chrono::steady_clock::now();
  std::int64_t frame = 0;
  SampleBuffer screen = test::screenSample(0, 1179, 2556);  // the stand-in encoder only needs its size
  // Gives up after 1200 frames, about 20 seconds at this pace, if two steps have not come.
  while (steps().size() < 2 && frame < 60 * 20) {
    screen.ptsUs = hostClockUs();
    session->video(screen);
    ++frame;
    // The deadline moves by a fixed amount, so time spent in video() does not slow the frame rate.
    next += std::chrono::microseconds(16667);
    std::this_thread::sleep_until(next);
  }
  // Stopping before the last read lets steps() also collect the lines written up to the end.
  session->stop("test over");
  auto s = steps();
  ASSERT_GE(s.size(), 2u) << "after " << frame << " frames";
  std::regex step(R"(link feedback: bitrate (\d+) -> (\d+) kbps)");
  // Each step must start where the one before ended, with the fraction dropped: 14521 -> 10890 ->
  // 8167, never below 2500.
  int previous = 14521;
  for (const auto& line : s) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, step)) << line;
    int a = std::stoi(m[1]), b = std::stoi(m[2]);
    EXPECT_EQ(a, previous);
    EXPECT_EQ(b, std::max(2500, static_cast<int>(0.75 * a)));
    previous = b;
  }
  // The step is taken in the tick that closes the first window whose writes blocked: the line
  // right after the first step is that window's statistics, with the block it saw.
  auto all = trace;
  auto first = std::find(all.begin(), all.end(), s[0]);
  ASSERT_NE(first + 1, all.end());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*(first + 1), m, std::regex(R"(socket-block avg ([\d.]+) ms max ([\d.]+) ms)")));
  EXPECT_TRUE(std::stod(m[1]) > 3.0 || std::stod(m[2]) > 120.0) << *(first + 1);
  // No earlier window may have passed either limit, or the step would have come too late.
  for (auto it = all.begin(); it != first; ++it) {
    std::smatch earlier;
    if (std::regex_search(*it, earlier, std::regex(R"(socket-block avg ([\d.]+) ms max ([\d.]+) ms)"))) {
      EXPECT_FALSE(std::stod(earlier[1]) > 3.0 || std::stod(earlier[2]) > 120.0) << *it;
    }
  }
}
