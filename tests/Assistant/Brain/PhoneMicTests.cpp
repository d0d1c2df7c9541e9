/*
 * Drives PhoneMic with a ScriptedMicrophone and checks what its owner gets to hear: frames of 320
 * samples, and reports that the microphone is live or has ended with a reason. Work runs on the
 * microphone's own queue under a virtual clock, so each test settles or advances the clock between
 * asking and looking. An opened microphone is first probed: a non-zero sample makes it live, while
 * fifty silent frames close it. Tests that use an unpaced script push the buffers themselves,
 * which puts the exact sample count in their hands.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Assistant/Brain/PhoneMic.h"
#include "Platform/Audio/ScriptedMicrophone.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Log/LinkLog.h"
#include "TestClock.h"

using namespace tavro;
using namespace std::chrono_literals;

namespace {

using State = std::pair<bool, std::optional<std::string>>;

// What the microphone told its owner, from its queue.
struct Owner {
  // Callbacks fill the vectors on the microphone's queue while the test reads them from its own
  // thread, so the helpers below take this lock and hand out copies or counts.
  std::mutex m;
  std::vector<std::vector<std::int16_t>> frames;
  std::vector<State> states;
  // Runs parallel to states: both are appended under one lock, so entry i of each belongs to the
  // same report.
  std::vector<std::int64_t> starts;  // the start number of each report
  std::vector<std::string> threads;

  // The callbacks capture this, so an Owner has to outlive the PhoneMic that holds them. The tests
  // keep to this by declaring the Owner first, or by using the fixture's member.
  PhoneMic::PcmCallback pcm() {
    return [this](const std::vector<std::int16_t>& f) {
      std::lock_guard lock(m);
      frames.push_back(f);
      threads.push_back(currentThreadName());
    };
  }
  PhoneMic::StateCallback state() {
    return [this](std::int64_t start, bool live, const std::optional<std::string>& reason) {
      std::lock_guard lock(m);
      states.emplace_back(live, reason);
      starts.push_back(start);
      threads.push_back(currentThreadName());
    };
  }
  std::vector<State> statesSeen() {
    std::lock_guard lock(m);
    return states;
  }
  std::vector<std::int64_t> startsSeen() {
    std::lock_guard lock(m);
    return starts;
  }
  std::size_t frameCount() {
    std::lock_guard lock(m);
    return frames.size();
  }
};

// Sample i is (from + i) / 32768, which a float holds exactly and which comes back as the integer
// from + i in a 16-bit frame. Starting at 1 avoids a zero, so the first frame already counts as
// sound. The highest value has to stay within 32767.
std::vector<float> values(std::size_t n, int from = 1) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(from + static_cast<int>(i)) / 32768.0f;
  return v;
}

// Without pacing, no buffers arrive as the clock moves; audio comes from pushBuffer alone.
ScriptedMicrophone::Script unpaced() {
  ScriptedMicrophone::Script s;
  s.paced = false;
  return s;
}

class PhoneMicTest : public ::testing::Test {
 protected:
  void SetUp() override { LinkLog::clear(); }

  test::ScopedVirtualClock clock;
  Owner owner;
};

const State LIVE{true, std::nullopt};

}  // namespace

TEST_F(PhoneMicTest, EveryFailureEndsWithItsReason) {
  struct Case {
    const char* what;
    ScriptedMicrophone::Script script;
    std::string reason;
  };
  std::vector<Case> cases;
  // Each case edits a fresh script, so one failure's settings cannot leak into the next.
  auto add = [&](const char* what, auto edit, std::string reason) {
    ScriptedMicrophone::Script s = unpaced();
    edit(s);
    cases.push_back({what, s, std::move(reason)});
  };
  add(
      "denied", [](auto& s) { s.permission = RecordPermission::denied; },
      "the microphone is not allowed for Ulvo Tavro (the system's privacy settings)");
  add(
      "refused when asked",
      [](auto& s) {
        // Undecided permission leads to a question, and refusing it gives a different reason from
        // a permission denied beforehand.
        s.permission = RecordPermission::undetermined;
        s.answer = ScriptedMicrophone::Answer::refuse;
      },
      "the microphone was not allowed");
  add(
      "session category", [](auto& s) { s.sessionError = "audio subsystem down"; },
      "the sound system refused the microphone (audio subsystem down)");
  add(
      "session activation", [](auto& s) { s.activationError = "in use by a call"; },
      "the sound system refused the microphone (in use by a call)");
  add(
      "no input",
      [](auto& s) {
        // A rate of zero or a channel count of zero is enough to mean there is no input. The
        // reason spells out the format, with the device's note in brackets when there is one.
        s.format = AudioFormat{0, 1, {}};
      },
      "no microphone input (1 ch, 0 Hz, Float32, interleaved)");
  add(
      "no channels",
      [](auto& s) {
        s.format = AudioFormat{48000, 0, "no capture device"};
      },
      "no microphone input (0 ch, 48000 Hz, Float32, interleaved (no capture device))");
  add(
      "would not start", [](auto& s) { s.startError = "device busy"; }, "the microphone would not start (device busy)");
  // The one case that needs buffers to arrive: silence has to be heard before it can be judged.
  add(
      "silent", [](auto& s) { s.paced = true; }, "the microphone gives only silence — is it muted?");

  for (Case& c : cases) {
    Owner seen;
    auto device = std::make_shared<ScriptedMicrophone>(c.script);
    PhoneMic mic(seen.pcm(), seen.state(), device);
    mic.start();
    // Fifty frames of 320 samples at 16 kHz last one second, so two seconds let the silent case
    // run out; the other cases fail as soon as the queue runs.
    clock->advance(2s);
    // Exactly one report is expected, so a failing start neither claims to be live first nor
    // reports its end twice.
    EXPECT_EQ(seen.statesSeen(), (std::vector<State>{{false, c.reason}})) << c.what;
    EXPECT_FALSE(mic.isOn()) << c.what;
    EXPECT_FALSE(device->engineRunning()) << c.what;
    // Holds for the silent case too: frames heard during the probe are not passed on.
    EXPECT_EQ(seen.frameCount(), 0u) << c.what;
  }
}

TEST_F(PhoneMicTest, DeliversFramesOf320OnItsQueue) {
  auto device = std::make_shared<ScriptedMicrophone>(ScriptedMicrophone::Script{});
  device->setScript([] {
    ScriptedMicrophone::Script s;
    s.format = AudioFormat{48000, 2, {}};
    return s;
  }());
  device->playTone(440, 0.25f, 10);
  PhoneMic mic(owner.pcm(), owner.state(), device);
  mic.start();
  clock->advance(1s);

  EXPECT_TRUE(mic.isOn());
  ASSERT_EQ(owner.statesSeen(), std::vector<State>{LIVE});
  // 1 s of 48 kHz stereo in 2048-frame buffers is 23 buffers, 15700 samples at 16 kHz; the
  // resampler keeps a few in its filter.
  const std::size_t frames = owner.frameCount();
  EXPECT_GE(frames, 45u);
  // 47104 input samples at a third of the rate give about 15701, and 15701 / 320 is 49 whole
  // frames. The lower bound leaves room for what the resampler holds back.
  EXPECT_LE(frames, 49u);
  double sum = 0;
  std::size_t n = 0;
  for (const auto& f : owner.frames) {
    ASSERT_EQ(f.size(), 320u);
    for (std::int16_t s : f) sum += double(s) * s, ++n;
  }
  // A sine's root-mean-square is its peak divided by the square root of two: 0.25 * 32768 = 8192
  // gives about 5793. The tolerance is roughly a tenth of that.
  EXPECT_NEAR(std::sqrt(sum / static_cast<double>(n)), 0.25 * 32768 / std::sqrt(2.0), 600);
  // Both callbacks add to this list, so reports and frames alike are shown to come from the queue.
  for (const auto& t : owner.threads) EXPECT_EQ(t, "phone-mic");
  const std::string log = LinkLog::text();
  EXPECT_NE(log.find("I PhoneMic: phone microphone open (48000 Hz -> 16 kHz) — checking it is not a silent one"),
            std::string::npos);
  EXPECT_NE(log.find("I PhoneMic: phone microphone is live — the room is heard here"), std::string::npos);

  mic.stop();
  clock->settle();
  EXPECT_EQ(owner.statesSeen().back(), State(false, "closed"));
  EXPECT_NE(LinkLog::text().find("I PhoneMic: phone microphone closed: closed"), std::string::npos);
  EXPECT_FALSE(device->engineRunning());
}

TEST_F(PhoneMicTest, SamplesLeftOverWaitForTheNextBuffer) {
  auto device = std::make_shared<ScriptedMicrophone>(unpaced());
  PhoneMic mic(owner.pcm(), owner.state(), device);
  mic.start();
  clock->settle();
  // 1000 samples make three frames (960) and leave 40 over. The next 280 bring those to exactly
  // 320, which gives the fourth frame.
  ASSERT_TRUE(device->pushBuffer(values(1000, 1)));
  clock->settle();
  ASSERT_EQ(owner.frameCount(), 3u);
  ASSERT_TRUE(device->pushBuffer(values(280, 1001)));
  clock->settle();
  ASSERT_EQ(owner.frameCount(), 4u);
  for (std::size_t f = 0; f < 4; ++f) {
    for (std::size_t i = 0; i < 320; ++i) {
      // The samples count upwards across both buffers, so a lost, repeated or reordered one shows
      // at once. The join lies inside the last frame, where sample 39 is 1000 and sample 40 is
      // 1001.
      ASSERT_EQ(owner.frames[f][i], static_cast<std::int16_t>(1 + f * 320 + i)) << "frame " << f << " sample " << i;
    }
  }
}

TEST_F(PhoneMicTest, SilentProbeGivesUpAfterFiftyFramesOnly) {
  auto device = std::make_shared<ScriptedMicrophone>(unpaced());
  PhoneMic mic(owner.pcm(), owner.state(), device);
  mic.start();
  clock->settle();
  device->pushBuffer(std::vector<float>(49 * 320, 0.0f));
  std::vector<float> fiftieth(320, 0.0f);
  // One step of the 16-bit scale in a single sample is enough to count as sound, and it comes in
  // the last frame the probe allows.
  fiftieth[17] = 1.0f / 32768.0f;
  device->pushBuffer(fiftieth);
  device->pushBuffer(std::vector<float>(2 * 320, 0.0f));  // once live, silence is speech like any other
  clock->settle();
  EXPECT_EQ(owner.statesSeen(), std::vector<State>{LIVE});
  // The 49 silent probe frames are dropped; the frame that ended the probe and the two after it
  // are delivered.
  ASSERT_EQ(owner.frameCount(), 3u);
  EXPECT_EQ(owner.frames[0][17], 1);
  EXPECT_TRUE(mic.isOn());
}

TEST_F(PhoneMicTest, ReopeningProbesTheNewMicrophoneAgain) {
  auto device = std::make_shared<ScriptedMicrophone>(unpaced());
  PhoneMic mic(owner.pcm(), owner.state(), device);
  mic.start();
  clock->settle();
  device->pushBuffer(std::vector<float>(30 * 320, 0.0f));
  clock->settle();
  mic.stop();
  mic.start();
  clock->settle();
  device->pushBuffer(std::vector<float>(30 * 320, 0.0f));
  clock->settle();
  // A count carried over from the first opening would stand at 60 by now, past the limit of fifty.
  EXPECT_TRUE(mic.isOn()) << "30 + 30 silent frames, but the count starts again";
  // 30 + 20 reaches fifty within this opening, so the probe gives up here.
  device->pushBuffer(std::vector<float>(20 * 320, 0.0f));
  clock->settle();
  EXPECT_FALSE(mic.isOn());
  // Stopping during the probe still reports "closed", although the microphone had not been
  // reported live.
  EXPECT_EQ(owner.statesSeen(), (std::vector<State>{{false, "closed"}, {false, PhoneMic::REASON_SILENT}}));
  EXPECT_EQ(device->enginesStarted(), 2);
}

TEST_F(PhoneMicTest, StartWhileOpenAndStopWhileClosedOnlyRecordTheWish) {
  auto device = std::make_shared<ScriptedMicrophone>(unpaced());
  PhoneMic mic(owner.pcm(), owner.state(), device);
  mic.stop();
  clock->settle();
  // A stop with nothing open leaves no trace, neither a report nor a log line.
  EXPECT_TRUE(owner.statesSeen().empty());
  EXPECT_EQ(LinkLog::text().find("phone microphone closed"), std::string::npos);
  mic.start();
  mic.start();
  clock->settle();
  // The second start finds the microphone open, so neither the session nor the engine is set up
  // again.
  EXPECT_EQ(device->enginesStarted(), 1);
  EXPECT_EQ(device->sessionsConfigured(), 1);
  EXPECT_TRUE(mic.isOn());
}

TEST_F(PhoneMicTest, QuickSuccessionEndsInTheStateLastAskedFor) {
  // With permission undecided the answer arrives in between, so the last wish has to survive that
  // detour as well.
  for (auto permission : {RecordPermission::granted, RecordPermission::undetermined}) {
    for (bool endOn : {true, false}) {
      ScriptedMicrophone::Script s;
      s.permission = permission;
      auto device = std::make_shared<ScriptedMicrophone>(s);
      Owner seen;
      PhoneMic mic(seen.pcm(), seen.state(), device);
      if (endOn) {
        mic.start();
        mic.stop();
        mic.start();
      } else {
        mic.stop();
        mic.start();
        mic.stop();
      }
      // 100 ms is about five frames, far short of the fifty silent ones that would close the
      // microphone and spoil the check.
      clock->advance(100ms);
      EXPECT_EQ(mic.isOn(), endOn) << "asked last: " << (endOn ? "start" : "stop");
      EXPECT_EQ(device->engineRunning(), endOn);
    }
  }
}

TEST_F(PhoneMicTest, PermissionAnswerActsOnlyWhileTheMicrophoneIsWanted) {
  ScriptedMicrophone::Script s = unpaced();
  s.permission = RecordPermission::undetermined;
  // The question stays open until the test answers it, which lets a stop slip in before the
  // answer.
  s.answer = ScriptedMicrophone::Answer::hold;
  {
    auto device = std::make_shared<ScriptedMicrophone>(s);
    Owner seen;
    PhoneMic mic(seen.pcm(), seen.state(), device);
    mic.start();
    clock->settle();
    EXPECT_EQ(device->permissionRequests(), 1);
    EXPECT_FALSE(mic.isOn());
    device->answerPermission(true);
    clock->settle();
    EXPECT_TRUE(mic.isOn()) << "granted opens without another start";
    // isOn turns true once the engine is open, whereas the live report waits for the first sound.
    EXPECT_TRUE(seen.statesSeen().empty()) << "nothing heard yet";
  }
  {
    auto device = std::make_shared<ScriptedMicrophone>(s);
    Owner seen;
    PhoneMic mic(seen.pcm(), seen.state(), device);
    mic.start();
    mic.stop();
    clock->settle();
    // The refusal comes after the wish was withdrawn, so it must not be reported as a failure of a
    // microphone nobody wants.
    device->answerPermission(false);
    clock->settle();
    EXPECT_TRUE(seen.statesSeen().empty());
    EXPECT_FALSE(mic.isOn());
  }
}

TEST_F(PhoneMicTest, DestroyingAnOpenMicrophoneReportsNothing) {
  auto device = std::make_shared<ScriptedMicrophone>(unpaced());
  {
    PhoneMic mic(owner.pcm(), owner.state(), device);
    mic.start();
    clock->settle();
    device->pushBuffer(values(640));
    clock->settle();
    ASSERT_EQ(owner.statesSeen(), std::vector<State>{LIVE});
  }
  // Leaving the scope destroyed the microphone. Its owner may be going away too, so no "closed"
  // report follows, yet the engine is stopped.
  EXPECT_EQ(owner.statesSeen(), std::vector<State>{LIVE});
  EXPECT_FALSE(device->engineRunning());
  EXPECT_FALSE(device->pushBuffer(values(320)));
}

TEST_F(PhoneMicTest, ReportsCarryTheNumberOfTheStartTheyAreAbout) {
  auto device = std::make_shared<ScriptedMicrophone>(unpaced());
  PhoneMic mic(owner.pcm(), owner.state(), device);
  EXPECT_EQ(mic.latestStart(), 0);
  EXPECT_EQ(mic.start(), 1);
  clock->settle();
  device->pushBuffer(values(320));
  clock->settle();
  // A stop and a new start asked together: the stop's report is about the first microphone,
  // the live report after it about the second.
  mic.stop();
  // The number is handed out at once, before the queue has dealt with the stop just asked for.
  // That stop's report must therefore carry 1 even though latestStart already says 2.
  EXPECT_EQ(mic.start(), 2);
  EXPECT_EQ(mic.latestStart(), 2);
  clock->settle();
  device->pushBuffer(values(320));
  clock->settle();
  mic.stop();
  clock->settle();
  EXPECT_EQ(owner.statesSeen(), (std::vector<State>{LIVE, {false, "closed"}, LIVE, {false, "closed"}}));
  EXPECT_EQ(owner.startsSeen(), (std::vector<std::int64_t>{1, 1, 2, 2}));

  ScriptedMicrophone::Script denied = unpaced();
  denied.permission = RecordPermission::denied;
  Owner seen;
  PhoneMic refused(seen.pcm(), seen.state(), std::make_shared<ScriptedMicrophone>(denied));
  refused.start();
  refused.start();
  clock->settle();
  // Unlike a second start on an open microphone, a second start after a refusal tries again and
  // gets its own report.
  EXPECT_EQ(seen.startsSeen(), (std::vector<std::int64_t>{1, 2})) << "each refusal answers its own start";
}
