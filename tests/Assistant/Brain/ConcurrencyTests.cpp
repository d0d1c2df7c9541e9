/*
 * Exercises the pieces that let the assistant's threads work together: a bounded queue that hands
 * items from producers to consumers, a guarded value, and a hold that keeps an app background task
 * open while bodies of work run. Real threads are used, with gates, joins and a virtual clock
 * fixing the order where a result depends on it. The hold tests also rely on the test thread
 * acting as the main thread: background tasks begin and end only when it drains the main queue, so
 * each check of them follows a drain.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Assistant/Brain/BgHold.h"
#include "Assistant/Brain/BoundedQueue.h"
#include "Assistant/Brain/Guarded.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Log/LinkLog.h"
#include "Platform/System/Application.h"
#include "TestClock.h"
#include "TestText.h"

using namespace tavro;
using test::countOf;

namespace {

// Polling does not block, so this ends at the first empty answer. It suits a queue that nobody is
// filling at the same time.
std::vector<std::string> drainAll(BoundedQueue<std::string>& q) {
  std::vector<std::string> out;
  while (auto x = q.poll()) out.push_back(*x);
  return out;
}

// A one-shot gate between two threads.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  // The flag remembers a release that comes before the wait, which a bare notification would lose.
  // It is never set back, so later waits pass at once.
  bool open = false;
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return open; });
  }
};

}  // namespace

TEST(BoundedQueueTest, FullQueueRefusesOrDropsItsOldest) {
  struct Case {
    std::vector<std::string> held;
    bool dropping;
    bool result;
    std::vector<std::string> after;
  };
  // The two calls give their result opposite meanings. A plain offer returns true when the item
  // was accepted, while the dropping one returns true when an older item was lost: with "a" and
  // "b" held it returns true, with only "a" it returns false.
  const Case cases[] = {
      {{"a", "b"}, false, false, {"a", "b"}},
      {{"a", "b"}, true, true, {"b", "c"}},
      {{"a"}, true, false, {"a", "c"}},
      {{"a"}, false, true, {"a", "c"}},
  };
  for (const Case& c : cases) {
    BoundedQueue<std::string> q(2);
    for (const auto& x : c.held) ASSERT_TRUE(q.offer(x));
    EXPECT_EQ(c.dropping ? q.offerDroppingOldest("c") : q.offer("c"), c.result);
    EXPECT_EQ(q.count(), static_cast<std::int64_t>(c.after.size()));
    EXPECT_EQ(drainAll(q), c.after);
  }
}

TEST(BoundedQueueTest, ClosedQueueRefusesEverythingAndIsEmpty) {
  BoundedQueue<std::string> q(4);
  q.offer("a");
  q.offer("b");
  q.close();
  // Closing again must do no harm. The first close already threw away "a" and "b", so the takes
  // below get nothing rather than the leftovers.
  q.close();
  EXPECT_EQ(q.count(), 0);
  EXPECT_FALSE(q.offer("c"));
  // False here means that nothing was displaced, not that "c" was stored.
  EXPECT_FALSE(q.offerDroppingOldest("c"));
  EXPECT_EQ(q.take(), std::nullopt);
  EXPECT_EQ(q.poll(), std::nullopt);
  EXPECT_EQ(q.count(), 0);
}

TEST(BoundedQueueTest, CapacityBelowOneIsRefused) {
  EXPECT_THROW(BoundedQueue<int>(0), std::invalid_argument);
  EXPECT_THROW(BoundedQueue<int>(-3), std::invalid_argument);
}

TEST(BoundedQueueTest, TakeWaitsForAnOfferAndClearDoesNotWakeIt) {
  BoundedQueue<std::string> q(2);
  EXPECT_EQ(q.poll(), std::nullopt);
  std::optional<std::string> got;
  std::thread taker([&] { got = q.take(); });
  // Whether the taker is already waiting or not, clearing must not hand it "none".
  q.clear();
  // The offer must follow the clear. The other way round, the clear could discard "x" and leave
  // the taker blocked, and the join would never return.
  q.offer("x");
  taker.join();
  EXPECT_EQ(got, "x");
}

TEST(BoundedQueueTest, CloseReleasesEveryBlockedTaker) {
  BoundedQueue<int> q(1);
  std::atomic<int> nones{0};
  std::vector<std::thread> takers;
  for (int i = 0; i < 3; ++i) {
    takers.emplace_back([&] {
      // A taker may reach this call before or after the close; both ways it gets nothing and is
      // counted, so the test needs no gate.
      if (!q.take()) ++nones;
    });
  }
  q.close();
  for (auto& t : takers) t.join();
  EXPECT_EQ(nones.load(), 3);
}

TEST(BoundedQueueTest, ProducersAndConsumersLoseOnlyWhatTheyAreToldTheyLost) {
  BoundedQueue<int> q(4);
  constexpr int PRODUCERS = 3, EACH = 2000;
  std::atomic<int> dropped{0}, consumed{0};
  std::vector<std::thread> consumers;
  for (int i = 0; i < 2; ++i) {
    consumers.emplace_back([&] {
      while (q.take()) ++consumed;
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < PRODUCERS; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < EACH; ++i) {
        // Each true result stands for one displaced item, so every number ends up either consumed
        // or dropped, 3 x 2000 = 6000 in total.
        if (q.offerDroppingOldest(p * EACH + i)) ++dropped;
      }
    });
  }
  // With the producers finished the count can only fall, which makes the wait below certain to end
  // once the consumers catch up.
  for (auto& t : producers) t.join();
  // Let the consumers empty the queue before closing it, so nothing is lost to the close.
  while (q.count() > 0) std::this_thread::yield();
  q.close();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(consumed.load() + dropped.load(), PRODUCERS * EACH);
}

TEST(BoundedQueueTest, AWorkerWaitingForItsNextItemDoesNotHoldTheVirtualClock) {
  test::ScopedVirtualClock clock;
  BoundedQueue<int> work(4);
  std::atomic<int> rounds{0};
  // A worker that pauses between items, as the assistant's workers do.
  std::thread worker([&] {
    for (;;) {
      clock->sleepFor(std::chrono::milliseconds(100));
      if (!work.take()) return;
      ++rounds;
    }
  });
  // The clock may move only once the worker sleeps on it; an earlier advance could pass before the
  // sleep begins, and the worker would then wait for time that never comes.
  ASSERT_TRUE(clock->waitForSleepers(1));
  // Real time is measured because the virtual clock cannot show whether the advance itself was
  // held up by a worker blocked on the queue.
  const auto realStart = std::chrono::steady_clock::now();
  clock->advance(std::chrono::milliseconds(100));  // it wakes and waits for work
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(5));
  ASSERT_TRUE(work.offer(1));
  // The worker sleeping again proves that it has finished its first round, so the count can be
  // read without a race.
  ASSERT_TRUE(clock->waitForSleepers(1));
  EXPECT_EQ(rounds, 1);
  work.close();
  // The worker is asleep when the queue closes. This wakes it, its take returns nothing, and the
  // thread can be joined.
  clock->advance(std::chrono::milliseconds(100));
  worker.join();
}

TEST(GuardedTest, ReadsAndWritesFromManyThreadsSeeWholeValues) {
  Guarded<std::string> g(std::string(64, 'a'));
  std::vector<std::thread> threads;
  std::atomic<bool> torn{false};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t % 2) {
          g.set(std::string(64, static_cast<char>('a' + i % 26)));
        } else {
          const std::string v = g.get();
          // Writers store 64 copies of one letter, so a wrong length or a second letter means that
          // a read caught a write halfway.
          if (v.size() != 64 || v.find_first_not_of(v[0]) != std::string::npos) torn = true;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn.load());
  g = std::string("done");
  EXPECT_EQ(*g, "done");
}

class BgHoldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Blocks left on the main queue by earlier work must run before the reset, or they would begin
    // or end tasks in this test's counts.
    DispatchQueue::drainMain();  // this thread is the main thread
    Application::shared().resetForTesting();
    LinkLog::clear();
  }
  void TearDown() override {
    DispatchQueue::drainMain();
    Application::shared().resetForTesting();
  }
  Application& app = Application::shared();
};

TEST_F(BgHoldTest, OverlappingBodiesShareOneTaskNamedByTheFirst) {
  Gate firstInside, secondDone;
  std::thread first([&] {
    BgHold::run("phone-brain segment", [&] {
      firstInside.release();
      secondDone.wait();
    });
  });
  // Once the first body is inside, its hold is counted and its request to begin a task is queued,
  // so the drain that follows is sure to find it.
  firstInside.wait();
  DispatchQueue::drainMain();
  EXPECT_EQ(app.backgroundTasksHeld(), 1);

  std::thread second([&] { BgHold::run("phone-brain answer", [] {}); });
  second.join();
  DispatchQueue::drainMain();
  EXPECT_EQ(app.backgroundTasksHeld(), 1) << "the first body still runs";
  EXPECT_EQ(BgHold::holders(), 1);

  secondDone.release();
  first.join();
  DispatchQueue::drainMain();
  EXPECT_EQ(app.backgroundTasksHeld(), 0);
  // The second body found a task already held, so its own name never appears.
  EXPECT_EQ(app.backgroundTasksBegun(), std::vector<std::string>{"phone-brain segment"});
  EXPECT_EQ(BgHold::holders(), 0);
}

TEST_F(BgHoldTest, BodyOverBeforeTheMainThreadRunsLeavesNoTaskBehind) {
  bool ran = false;
  BgHold::run("phone-brain translate", [&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(app.backgroundTasksBegun().size(), 0u) << "the task is begun on the main thread only";
  DispatchQueue::drainMain();
  EXPECT_EQ(app.backgroundTasksBegun(), std::vector<std::string>{"phone-brain translate"});
  // The begin and the end were both waiting, and the one drain ran them in turn: a task was begun,
  // yet none is held.
  EXPECT_EQ(app.backgroundTasksHeld(), 0);
}

TEST_F(BgHoldTest, HoldEndsWhenTheBodyThrows) {
  // The exception reaches the caller, and the hold must still be given back on the way out;
  // otherwise the count would never return to zero and the task would stay open.
  EXPECT_THROW(BgHold::run("phone-brain warm", [] { throw std::runtime_error("load failed"); }), std::runtime_error);
  DispatchQueue::drainMain();
  EXPECT_EQ(BgHold::holders(), 0);
  EXPECT_EQ(app.backgroundTasksHeld(), 0);
}

TEST_F(BgHoldTest, ExpiryWarnsOnceAndNoNewTaskBeginsUntilTheCountFalls) {
  Gate inside, finish;
  std::thread longBody([&] {
    BgHold::run("phone-brain warm room", [&] {
      inside.release();
      finish.wait();
    });
  });
  inside.wait();
  DispatchQueue::drainMain();
  ASSERT_EQ(app.backgroundTasksHeld(), 1);

  app.expireBackgroundTasksForTesting();
  // Expiry ends the task but not the body, which still waits on its gate and still counts as a
  // holder.
  EXPECT_EQ(app.backgroundTasksHeld(), 0);
  EXPECT_EQ(countOf(LinkLog::text(), "W PhoneBrain: background time ran out during phone-brain warm room"), 1);

  std::thread overlapping([] { BgHold::run("phone-brain answer", [] {}); });
  overlapping.join();
  DispatchQueue::drainMain();
  // The overlapping body came and went while the long one was running, so the count never reached
  // zero and no second task was begun.
  EXPECT_EQ(app.backgroundTasksBegun().size(), 1u);

  finish.release();
  longBody.join();
  DispatchQueue::drainMain();
  EXPECT_EQ(app.backgroundTasksBegun().size(), 1u);

  // The count has been at zero since the long body ended, so this run may begin a task again,
  // under its own name.
  BgHold::run("phone-brain answer", [] {});
  DispatchQueue::drainMain();
  EXPECT_EQ(app.backgroundTasksBegun(), (std::vector<std::string>{"phone-brain warm room", "phone-brain answer"}));
  EXPECT_EQ(countOf(LinkLog::text(), "background time ran out"), 1);
}

TEST_F(BgHoldTest, RefusedTaskStillRunsTheBody) {
  app.setRefusesBackgroundTasksForTesting(true);
  int runs = 0;
  BgHold::run("phone-brain segment", [&] { ++runs; });
  DispatchQueue::drainMain();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(app.backgroundTasksHeld(), 0);
  app.setRefusesBackgroundTasksForTesting(false);
  BgHold::run("phone-brain segment", [&] { ++runs; });
  DispatchQueue::drainMain();
  // The refused attempt is not recorded as begun, and it does not stop the next run from getting a
  // task.
  EXPECT_EQ(app.backgroundTasksBegun().size(), 1u);
  EXPECT_EQ(app.backgroundTasksHeld(), 0);
}

TEST_F(BgHoldTest, BodyThatBeginsBeforeTheLastEndIsHandledKeepsTheTask) {
  BgHold::run("phone-brain segment", [] {});
  DispatchQueue::drainMain();  // begun and given back
  Gate inside, finish;
  {
    Gate firstInside;
    std::thread first([&] { BgHold::run("phone-brain segment", [&] { firstInside.release(); }); });
    firstInside.wait();
    // Joining without draining is the point here: the body is over, but the main thread has not
    // yet handled its end.
    first.join();  // its end block waits on the main queue
  }
  std::thread second([&] {
    BgHold::run("phone-brain answer", [&] {
      inside.release();
      finish.wait();
    });
  });
  inside.wait();
  // By now the second body is counted, so handling the first one's end must not give the task
  // back. The list gains one more "segment" and no "answer".
  DispatchQueue::drainMain();
  EXPECT_EQ(app.backgroundTasksHeld(), 1);
  EXPECT_EQ(app.backgroundTasksBegun(), (std::vector<std::string>{"phone-brain segment", "phone-brain segment"}))
      << "the second body runs under the task the first one began";
  finish.release();
  second.join();
  DispatchQueue::drainMain();
  EXPECT_EQ(app.backgroundTasksHeld(), 0);
}
