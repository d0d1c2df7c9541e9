/*
 * Checks the text LinkLog keeps for reading back, the copy it passes to the system log, and that
 * writing survives a dead standard output and several threads. Most tests write through note, warn
 * and error, then take LinkLog::text() apart with lines() and skip the 19 characters of the stamp.
 * The log belongs to the whole process, so the fixture empties it before and after each test;
 * otherwise entry counts would depend on the order of the tests.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <thread>
#include <tuple>
#include <vector>

#include "Platform/Log/LinkLog.h"
#include "Platform/System/SystemLog.h"
#include "TestClock.h"
#include "TestTimeZone.h"

using namespace tavro;

namespace {

// Empty text gives no lines, not one empty line. A line feed at the very end would add an empty
// last line, so the counts in the tests also notice a stray one.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  if (text.empty()) return out;
  for (;;) {
    auto end = text.find('\n', start);
    // On the last line `end` is npos and the length comes out huge; substr cuts it to what is
    // left.
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

class LinkLogTest : public ::testing::Test {
 protected:
  void SetUp() override { LinkLog::clear(); }
  void TearDown() override {
    // The sink of a test captures that test's local variables, so it must be gone before the next
    // test logs anything.
    SystemLog::setSinkForTesting(nullptr);
    LinkLog::clear();
  }
};

}  // namespace

TEST_F(LinkLogTest, LineHoldsStampLetterTagAndMessage) {
  LinkLog::note("Companion", "hello");
  LinkLog::warn("Framer", "queue full (1024) — refusing STATE");
  LinkLog::error("BleCentral", "boom");
  LinkLog::warn("", "no tag");
  auto l = lines(LinkLog::text());
  ASSERT_EQ(l.size(), 4u);
  const std::regex stamp(R"(^\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d )");
  for (auto& line : l) EXPECT_TRUE(std::regex_search(line, stamp)) << line;
  // The stamp "MM-DD hh:mm:ss.mmm" is 18 characters and a space follows it, so the level letter is
  // at index 19.
  EXPECT_EQ(l[0].substr(19), "I Companion: hello");
  EXPECT_EQ(l[1].substr(19), "W Framer: queue full (1024) — refusing STATE");
  EXPECT_EQ(l[2].substr(19), "E BleCentral: boom");
  EXPECT_EQ(l[3].substr(19), "W : no tag");
}

TEST_F(LinkLogTest, StampFollowsTheClockInTheLocalZone) {
  // 2026-05-17 14:03:22.481 UTC
  const long long at = 1779026602481LL;
  // One instant at offsets 0, +5:30, -4 and +14 hours. The half hour catches whole-hour
  // arithmetic, and the last zone moves the date on to the 18th.
  const std::pair<const char*, const char*> zones[] = {
      {"UTC", "05-17 14:03:22.481"},
      {"Asia/Kolkata", "05-17 19:33:22.481"},
      {"America/New_York", "05-17 10:03:22.481"},
      {"Pacific/Kiritimati", "05-18 04:03:22.481"},
  };
  for (auto [zone, want] : zones) {
    test::ScopedTzVariable tz(zone);
    EXPECT_EQ(LinkLog::stamp(at), want) << zone;
  }
  test::ScopedTzVariable tz("Asia/Kolkata");
  // 5 ms must be padded to ".005".
  EXPECT_EQ(LinkLog::stamp(1779026602005LL), "05-17 19:33:22.005");
  test::ScopedVirtualClock clock;
  LinkLog::note("T", "m");
  EXPECT_EQ(LinkLog::text().substr(0, 18), LinkLog::stamp(clock->wallMs()));
}

TEST_F(LinkLogTest, AWriteToAPipeNobodyReadsDoesNotEndTheProcess) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // the reader is gone before anything is written
  // The write happens in a child, so a SIGPIPE would end only that child, and the parent can read
  // from its status how it ended.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(fds[1], STDOUT_FILENO);
    LinkLog::note("T", "nobody reads this");
    LinkLog::warn("T", "nor this");
    // The exit code carries the result back: 0 when the second line was kept, 3 when it was lost.
    const bool kept = LinkLog::text().find("nor this") != std::string::npos;
    ::_exit(kept ? 0 : 3);
  }
  ::close(fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the lines still reach the ring";
}

TEST_F(LinkLogTest, RingKeepsTheLast2000EntriesAndClears) {
  EXPECT_EQ(LinkLog::text(), "");
  LinkLog::note("T", "only");
  EXPECT_EQ(LinkLog::text().substr(19), "I T: only");  // no line feed after the last line
  LinkLog::clear();
  for (int i = 0; i <= 2000; ++i) LinkLog::note("T", "line " + std::to_string(i));
  auto l = lines(LinkLog::text());
  ASSERT_EQ(l.size(), 2000u);
  EXPECT_EQ(l.front().substr(19), "I T: line 1");
  EXPECT_EQ(l.back().substr(19), "I T: line 2000");
  LinkLog::clear();
  EXPECT_EQ(LinkLog::text(), "");
  LinkLog::note("T", "again");
  EXPECT_EQ(lines(LinkLog::text()).size(), 1u);
}

TEST_F(LinkLogTest, MultiLineMessageIsOneEntry) {
  for (int i = 0; i < 1999; ++i) LinkLog::note("T", "x");
  LinkLog::note("T", "a\nb");
  EXPECT_EQ(lines(LinkLog::text()).size(), 2001u);
  // The limit counts entries, not lines. Before this the 2000 entries give 1999 + 2 = 2001 lines;
  // now the oldest "x" drops out and "y" comes in, so 1998 + 2 + 1 is 2001 again.
  LinkLog::note("T", "y");
  EXPECT_EQ(lines(LinkLog::text()).size(), 2001u);  // 2000 entries, one of them two lines
}

TEST_F(LinkLogTest, SystemLogGetsTheMessageAloneAtInfoOrError) {
  std::vector<std::tuple<std::string, std::string, SystemLog::Level, std::string>> got;
  SystemLog::setSinkForTesting([&](const std::string& sub, const std::string& cat, SystemLog::Level lvl,
                                   const std::string& msg) { got.emplace_back(sub, cat, lvl, msg); });
  LinkLog::note("PhoneBrain", "n");
  LinkLog::warn("Framer", "w");
  LinkLog::error("Accel", "e");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], std::make_tuple(std::string("com.kestrova.vezidive"), std::string("PhoneBrain"),
                                    SystemLog::Level::info, std::string("n")));
  // A warning arrives at the error level too; only note is passed on as info.
  EXPECT_EQ(std::get<2>(got[1]), SystemLog::Level::error);
  EXPECT_EQ(std::get<3>(got[1]), "w");
  EXPECT_EQ(std::get<2>(got[2]), SystemLog::Level::error);
  EXPECT_EQ(std::get<1>(got[2]), "Accel");
}

TEST_F(LinkLogTest, ConcurrentWritersLoseNoLines) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 250; ++i) LinkLog::note("T" + std::to_string(t), std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  // 4 × 250 = 1000 entries stay below the limit of 2000, so none is dropped for age and a smaller
  // count means a lost write.
  EXPECT_EQ(lines(LinkLog::text()).size(), 1000u);
}
