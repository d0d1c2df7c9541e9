/*
 * Checks the cast log list: note and warn append formatted lines to a list in shared defaults, and
 * drain hands them back and removes them. Most tests write some lines, drain once and compare what
 * came out, so a drain also leaves the list empty for the next round. One test watches the system
 * log through a replaced sink, and the last runs two child processes against the same stored list.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "Cast/CastShared.h"
#include "Cast/CastTrace.h"
#include "ChildProcess.h"
#include "Platform/System/SystemLog.h"
#include "TestHome.h"

using namespace tavro;

namespace {

class CastTraceTest : public ::testing::Test {
 protected:
  // The sink is global and one test's sink holds a reference to a local of its body, so it must be
  // gone before another test logs.
  void TearDown() override { SystemLog::setSinkForTesting(nullptr); }
  test::ScopedAppHome home;
};

std::string messageOf(const std::string& line) {
  return line.substr(line.find(": ") + 2);
}

}  // namespace

TEST_F(CastTraceTest, LineHasTheAppLogsForm) {
  CastTrace::note("VeziDiveTx", "hello");
  CastTrace::warn("VeziDiveTxA", "careful");
  auto lines = CastTrace::drain();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d I VeziDiveTx: hello)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d W VeziDiveTxA: careful)")));
}

TEST_F(CastTraceTest, KeepsTheNewestTwoHundredLines) {
  for (int writes : {201, 250}) {
    for (int i = 1; i <= writes; ++i) CastTrace::note("T", std::to_string(i));
    auto lines = CastTrace::drain();
    ASSERT_EQ(lines.size(), 200u);
    // After 201 writes the list holds 2 to 201, after 250 it holds 51 to 250.
    EXPECT_EQ(messageOf(lines.front()), std::to_string(writes - 199));
    EXPECT_EQ(messageOf(lines.back()), std::to_string(writes));
  }
}

TEST_F(CastTraceTest, DrainTakesEverythingOldestFirstOnce) {
  EXPECT_TRUE(CastTrace::drain().empty());  // missing list
  for (int i = 0; i < 3; ++i) CastTrace::note("T", "line " + std::to_string(i));
  CastTrace::note("T", "two\nrows");
  auto lines = CastTrace::drain();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(messageOf(lines[0]), "line 0");
  EXPECT_EQ(messageOf(lines[2]), "line 2");
  EXPECT_EQ(messageOf(lines[3]), "two\nrows");  // a line break stays inside its entry
  // Draining removes the key itself rather than storing an empty list.
  EXPECT_FALSE(CastShared::defaults().value(CastShared::Key::log).has_value());
  EXPECT_TRUE(CastTrace::drain().empty());
}

TEST_F(CastTraceTest, MalformedListCountsAsEmpty) {
  // One value is no list at all; the other is a list with one entry that is not text, which
  // discards the good "a" too.
  for (UserDefaults::Json bad : {UserDefaults::Json(12), UserDefaults::Json::array({"a", 3})}) {
    CastShared::defaults().set(CastShared::Key::log, bad);
    EXPECT_TRUE(CastTrace::drain().empty());
    // Set again because the append must also cope with a bad value, not just the drain.
    CastShared::defaults().set(CastShared::Key::log, bad);
    CastTrace::note("T", "fresh");
    auto lines = CastTrace::drain();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(messageOf(lines[0]), "fresh");
  }
}

TEST_F(CastTraceTest, SystemLogGetsTheMessageAloneAtTheLevelsType) {
  std::vector<std::tuple<std::string, std::string, SystemLog::Level, std::string>> got;
  SystemLog::setSinkForTesting([&](const std::string& sub, const std::string& cat, SystemLog::Level lvl,
                                   const std::string& msg) { got.emplace_back(sub, cat, lvl, msg); });
  CastTrace::note("VeziDiveTx", "a note");
  CastTrace::warn("VeziDiveTxA", "a warning");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::make_tuple(std::string("com.kestrova.vezidive"), std::string("VeziDiveTx"),
                                    SystemLog::Level::info, std::string("a note")));
  // A warning is marked W in the list but goes to the system log as an error.
  EXPECT_EQ(got[1], std::make_tuple(std::string("com.kestrova.vezidive"), std::string("VeziDiveTxA"),
                                    SystemLog::Level::error, std::string("a warning")));
}

// Two processes append while this one drains: every line arrives exactly once, each writer's in
// its own order. (Fewer lines than the list keeps, so the bound cannot drop any.)
TEST_F(CastTraceTest, ConcurrentWritersAndADrainerLoseAndRepeatNothing) {
  // The children get this test's home, so all three processes share one list.
  std::vector<std::string> env{"ULVO_HOME=" + home.path().string()};
  auto a = std::make_unique<test::ChildProcess>(CAST_PEER, std::vector<std::string>{"append", "A", "100"}, env);
  auto b = std::make_unique<test::ChildProcess>(CAST_PEER, std::vector<std::string>{"append", "B", "100"}, env);
  std::vector<std::string> all;
  std::atomic<int> exited{0};
  std::thread waiter([&] {
    a->wait();
    b->wait();
    exited = 1;
  });
  while (true) {
    bool last = exited != 0;  // read before draining: a final pass after both ended
    for (auto& l : CastTrace::drain()) all.push_back(messageOf(l));
    if (last) break;
  }
  waiter.join();
  ASSERT_EQ(all.size(), 200u);
  std::set<std::string> unique(all.begin(), all.end());
  EXPECT_EQ(unique.size(), 200u);
  for (const char* tag : {"A", "B"}) {
    int expect = 0;
    for (const auto& m : all) {
      if (m.rfind(std::string(tag) + " ", 0) == 0) {
        // Lines of the two writers may interleave freely; within one tag the numbers must run from
        // 0 to 99 without a gap.
        EXPECT_EQ(m, std::string(tag) + " " + std::to_string(expect++));
      }
    }
    EXPECT_EQ(expect, 100);
  }
}
