/*
 * Covers the state shared by the app and its broadcast extension: the state names, the time stamps
 * and their limits, the group folder, and the notifications that tell the other side to look. The
 * sharing rule is to write all keys first and post afterwards, so that a handler finds them
 * complete. Tests of pure time rules use a virtual clock; those with notifications wait in real
 * time, and the last one runs a second process on the same home folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Cast/BroadcastState.h"
#include "Cast/CastShared.h"
#include "Cast/DarwinNotify.h"
#include "ChildProcess.h"
#include "Platform/Storage/AppPaths.h"
#include "TestClock.h"
#include "TestHome.h"

using namespace tavro;
using namespace std::chrono_literals;

namespace {

// Polls every 5 ms by the steady clock, so a virtual clock has no influence on it. The check after
// the loop counts a condition that came true during the last sleep.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5000ms) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// Gives the child process the test's own home, so that both sides use the same preferences and
// notification folder.
std::vector<std::string> peerEnv(const test::ScopedAppHome& home) {
  return {"ULVO_HOME=" + home.path().string()};
}

}  // namespace

TEST(BroadcastState, RawValuesMatchExactly) {
  const std::pair<BroadcastState, const char*> states[] = {{BroadcastState::idle, "idle"},
                                                           {BroadcastState::waiting, "waiting"},
                                                           {BroadcastState::connecting, "connecting"},
                                                           {BroadcastState::sending, "sending"},
                                                           {BroadcastState::ended, "ended"}};
  for (const auto& [state, raw] : states) {
    EXPECT_EQ(rawValue(state), raw);
    EXPECT_EQ(broadcastState(raw), state);
  }
  // Matching is exact: another case, a space on either side, empty text and an unknown word all
  // give no state.
  for (const char* other : {"Sending", " sending", "sending ", "", "stopped"}) {
    EXPECT_EQ(broadcastState(other), std::nullopt) << "'" << other << "'";
  }
}

TEST(CastShared, StampsAreWallSecondsOfTheSharedClock) {
  test::ScopedVirtualClock clock;
  double t0 = CastShared::now();
  EXPECT_DOUBLE_EQ(t0, std::chrono::duration<double>(clock->wallNow().time_since_epoch()).count());
  clock->advance(1500ms);
  EXPECT_DOUBLE_EQ(CastShared::now() - t0, 1.5);
}

TEST(CastShared, BeatIsFreshForLessThanSixSeconds) {
  test::ScopedVirtualClock clock;
  double beat = CastShared::now();
  // 5.9 seconds is still fresh; the next 100 ms make it exactly 6.0, which no longer is.
  clock->advance(5900ms);
  EXPECT_TRUE(CastShared::beatFresh(beat, CastShared::now()));
  clock->advance(100ms);
  EXPECT_FALSE(CastShared::beatFresh(beat, CastShared::now()));
  EXPECT_FALSE(CastShared::beatFresh(0, CastShared::now()));  // a missing beat reads as 0
}

TEST(CastShared, AddressCountsWhenWrittenLessThanNinetySecondsBeforeTheStart) {
  test::ScopedVirtualClock clock;
  double startedAt = CastShared::now();
  EXPECT_TRUE(CastShared::hostUsable(startedAt - 89, startedAt));
  EXPECT_FALSE(CastShared::hostUsable(startedAt - 90, startedAt));
  EXPECT_FALSE(CastShared::hostUsable(0, startedAt));
  // An address written after the start has a negative age and counts as well.
  EXPECT_TRUE(CastShared::hostUsable(startedAt + 3, startedAt));
}

TEST(CastShared, GroupFolderIsPrivateAndItsPreferencesAreShared) {
  test::ScopedAppHome home;
  ASSERT_TRUE(CastShared::groupUsable());
  auto dir = AppPaths::appGroup(CastShared::appGroup);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file-type bits, leaving read, write and search for the owner and nothing
  // for others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(CastShared::defaults().file(), dir / "defaults.json");
  EXPECT_EQ(CastShared::notifyFolder(), dir);
}

TEST(CastShared, GroupFolderOpenToOthersIsNotUsed) {
  test::ScopedAppHome home;
  auto dir = AppPaths::appGroup(CastShared::appGroup);
  // Opening the folder to others makes it unusable. Preferences then fall back to the standard
  // file, and notifications move to another folder.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  EXPECT_FALSE(CastShared::groupUsable());
  EXPECT_EQ(CastShared::defaults().file(), UserDefaults::standard().file());
  EXPECT_NE(CastShared::notifyFolder(), dir);
}

TEST(DarwinNotify, ObserverHearsEveryPostWhileItLives) {
  test::ScopedAppHome home;
  // Atomic because the handler need not run on the test's thread.
  std::atomic<int> heard{0};
  {
    DarwinNotify note(CastShared::Note::changed, [&] { ++heard; });
    DarwinNotify::post(CastShared::Note::changed);
    // Each post is waited for before the next one, so the count is exact even if posts close
    // together were merged.
    ASSERT_TRUE(eventually([&] { return heard == 1; }));
    DarwinNotify::post(CastShared::Note::changed);
    ASSERT_TRUE(eventually([&] { return heard == 2; }));
    DarwinNotify::post(CastShared::Note::host);  // another name
  }
  DarwinNotify::post(CastShared::Note::changed);  // nobody observes now
  // A fresh observer of the same name shows the post above has been delivered by now.
  std::atomic<int> later{0};
  DarwinNotify probe(CastShared::Note::changed, [&] { ++later; });
  DarwinNotify::post(CastShared::Note::changed);
  ASSERT_TRUE(eventually([&] { return later >= 1; }));
  // Still 2: neither the post under another name nor the one after the observer's end was counted.
  EXPECT_EQ(heard, 2);
}

// One process writes the keys of an event and posts; the other's handler reads them. Both
// directions: the app handing over an address, the extension publishing a state.
TEST(DarwinNotify, HandlerInTheOtherProcessReadsEveryKeyOfTheEvent) {
  test::ScopedAppHome home;
  {
    test::ChildProcess observer(CAST_PEER, {"observe", CastShared::Note::host, "cast.host", "cast.hostAt"},
                                peerEnv(home));
    // The child prints this only after its observer exists. A post sent earlier could go unheard,
    // and the child would give up after 20 seconds with exit code 1.
    ASSERT_EQ(observer.line(), "ready");
    CastShared::defaults().set(CastShared::Key::host, "127.0.0.9");
    CastShared::defaults().set(CastShared::Key::hostAt, 1234.5);
    DarwinNotify::post(CastShared::Note::host);
    EXPECT_EQ(observer.line(), "cast.host=127.0.0.9");
    EXPECT_EQ(observer.line(), "cast.hostAt=1234.5");
    EXPECT_EQ(observer.line(), "done");
    EXPECT_EQ(observer.wait(), 0);
  }
  // Declared before the observer and therefore destroyed after it, so the handler never outlives
  // what it writes to.
  std::mutex m;
  std::vector<std::string> seen;
  DarwinNotify note(CastShared::Note::changed, [&] {
    std::lock_guard lock(m);
    seen.push_back(CastShared::defaults().string(CastShared::Key::state).value_or("?") + " " +
                   std::to_string(CastShared::defaults().real(CastShared::Key::beat).value_or(0)));
  });
  // The '#' makes the child store a number instead of text, which the handler reads back as a real
  // and prints with six decimals: 77.000000.
  test::ChildProcess writer(CAST_PEER, {"write-post", CastShared::Note::changed, "cast.state=sending", "cast.beat=#77"},
                            peerEnv(home));
  EXPECT_EQ(writer.wait(), 0);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return !seen.empty();
  }));
  // Released before the observer is destroyed, since it is declared later; a handler waiting for
  // the mutex can then finish.
  std::lock_guard lock(m);
  // The very first call must already see both keys. A key not yet written would show as "?" or
  // 0.000000.
  EXPECT_EQ(seen.front(), "sending 77.000000");
}
