/*
 * Checks the order, timing and lifetime of queue tasks, timers and sleeping threads. Under the
 * virtual clock a test schedules work and then calls advance, which steps through the due times
 * and lets the work triggered at one finish before moving to the next; results can therefore be
 * read as soon as it returns, often without a lock. Threads that sleep on that clock must be known
 * to it before time moves, hence the calls to waitForSleepers. The tests with a real clock, and
 * those where an object goes away inside its own task, poll an atomic flag under a deadline
 * instead.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Dispatch/RealClock.h"
#include "TestClock.h"

using namespace tavro;
using namespace std::chrono_literals;

namespace {

// Records (label of the queue the event ran on, event) pairs from any thread.
struct Trace {
  // Guards events, which queue workers and plain threads append to.
  std::mutex m;
  std::vector<std::string> events;
  void add(const std::string& e) {
    std::lock_guard lock(m);
    // Null on a thread that belongs to no queue, such as a sleeping std::thread; its events are
    // labelled with a question mark.
    DispatchQueue* q = DispatchQueue::current();
    events.push_back((q ? q->label() : std::string("?")) + ":" + e);
  }
  std::vector<std::string> get() {
    std::lock_guard lock(m);
    return events;
  }
};

}  // namespace

// Timers are scheduled out of order on three queues and must fire by due time. The second advance
// ends at exactly 3 s and still runs the timer due then, so the limit is inclusive. The hour-long
// timer shows that virtual time costs no real waiting.
TEST(VirtualClockTest, TimersOnTwoQueuesFireInDueOrderWithoutSleeping) {
  test::ScopedVirtualClock clock;
  DispatchQueue a("ulvolink-ble");
  DispatchQueue b("phone-brain-idle");
  Trace trace;
  auto realStart = std::chrono::steady_clock::now();

  b.asyncAfter(2s, [&] { trace.add("b2"); });
  a.asyncAfter(1500ms, [&] { trace.add("a1.5"); });
  a.asyncAfter(3s, [&] { trace.add("a3"); });
  b.asyncAfter(1h, [&] { trace.add("b3600"); });
  DispatchQueue::main().asyncAfter(2500ms, [&] { trace.add("main2.5"); });

  clock->advance(1s);
  EXPECT_TRUE(trace.get().empty());
  clock->advance(2s);
  EXPECT_EQ(trace.get(),
            (std::vector<std::string>{"ulvolink-ble:a1.5", "phone-brain-idle:b2", "main:main2.5", "ulvolink-ble:a3"}));
  clock->advance(2h);
  EXPECT_EQ(trace.get().back(), "phone-brain-idle:b3600");
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, 5s);
}

TEST(VirtualClockTest, EachTimersEffectsAreVisibleBeforeTheNextFires) {
  test::ScopedVirtualClock clock;
  DispatchQueue q("worker");
  std::vector<int> seen;
  std::atomic<int> value{0};
  // A timer that schedules work elsewhere: the main-queue hop completes before the 2 s timer.
  q.asyncAfter(1s, [&] { DispatchQueue::main().async([&] { value = 1; }); });
  // Reads 1 only if the task posted to the main queue at 1 s has run by now; a clock that fired
  // both timers in one go could leave it at 0.
  q.asyncAfter(2s, [&] { seen.push_back(value.load()); });
  clock->advance(5s);
  EXPECT_EQ(seen, std::vector<int>{1});
}

// Equal due times are settled by the order of scheduling. The loop index is captured by value,
// because the tasks run after the loop has ended.
TEST(VirtualClockTest, TimersDueAtTheSameInstantRunInTheOrderScheduled) {
  test::ScopedVirtualClock clock;
  DispatchQueue q("q");
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) q.asyncAfter(1s, [&, i] { order.push_back(i); });
  clock->advance(1s);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// The three timers add 1, 10 and 100, so the total shows which of them ran: 11 would mean that the
// one destroyed at the end of its block still fired. A one-shot timer is no longer active once it
// has fired.
TEST(VirtualClockTest, CancelledAndDestroyedTimersNeverRun) {
  test::ScopedVirtualClock clock;
  DispatchQueue q("q");
  std::atomic<int> ran{0};
  Timer kept = q.timer(1s, [&] { ran += 1; });
  {
    Timer dropped = q.timer(1s, [&] { ran += 10; });
  }
  Timer cancelled = q.timer(1s, [&] { ran += 100; });
  cancelled.cancel();
  EXPECT_TRUE(kept.active());
  EXPECT_FALSE(cancelled.active());
  clock->advance(2s);
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(kept.active());
}

// Stopping a timer must remove its entry from the clock at once, and not leave it there until it
// falls due. That holds for cancel, for the end of the handle's scope and for assigning an empty
// Timer over it.
TEST(VirtualClockTest, CancelledTimersLeaveTheClockAtOnce) {
  test::ScopedVirtualClock clock;
  DispatchQueue q("q");
  Timer once = q.timer(1h, [] {});
  Timer repeating = q.repeating(1s, [] {});
  {
    Timer dropped = q.timer(2h, [] {});
  }
  // The one-shot and the repeating timer; the dropped one has already gone.
  EXPECT_EQ(clock->pendingTimers(), 2u);
  once.cancel();
  EXPECT_EQ(clock->pendingTimers(), 1u);
  clock->advance(3s);  // the repeating timer re-arms itself at each firing
  EXPECT_EQ(clock->pendingTimers(), 1u);
  repeating = Timer();
  EXPECT_EQ(clock->pendingTimers(), 0u);
}

TEST(VirtualClockTest, AQueueKeepsTheClockItWasGiven) {
  auto own = std::make_shared<VirtualClock>();
  std::weak_ptr<VirtualClock> watch = own;
  DispatchQueue q("own-clock", own);
  // From here on the queue is the sole owner of the clock, and the weak pointer shows whether it
  // is still alive.
  own.reset();
  ASSERT_FALSE(watch.expired()) << "the queue holds its clock";
  std::atomic<int> ran{0};
  // The handle has to be kept: destroying it would cancel the timer.
  Timer t = q.timer(2s, [&] { ran++; });
  // The cast to a reference throws if the queue runs on some other kind of clock, so the test
  // cannot go on with the wrong one.
  auto& clock = dynamic_cast<VirtualClock&>(q.clock());
  clock.advance(1s);
  EXPECT_EQ(ran, 0);
  clock.advance(1s);
  EXPECT_EQ(ran, 1);
}

// The task records the time it sees, which must be its own due time and not the 7 s the clock is
// heading for. The next firing would be at 8 s, so three are expected.
TEST(VirtualClockTest, RepeatingTimerFiresEveryIntervalUntilCancelled) {
  test::ScopedVirtualClock clock;
  DispatchQueue q("poll");
  std::vector<long long> at;
  Instant start = clock->now();
  Timer t = q.repeating(2s, [&] { at.push_back(toMs(clock->now() - start)); });
  clock->advance(7s);
  EXPECT_EQ(at, (std::vector<long long>{2000, 4000, 6000}));
  t.cancel();
  clock->advance(10s);
  EXPECT_EQ(at.size(), 3u);
}

TEST(VirtualClockTest, TimerCancelledFromItsOwnTaskStops) {
  test::ScopedVirtualClock clock;
  DispatchQueue q("q");
  int runs = 0;
  // Declared before it is assigned so that the task can refer to the handle that controls it.
  Timer t;
  t = q.repeating(1s, [&] {
    if (++runs == 2) t.cancel();
  });
  clock->advance(10s);
  EXPECT_EQ(runs, 2);
}

// The thread wakes when time reaches its deadline exactly: 100 ms is too early, 20 ms more is
// enough.
TEST(VirtualClockTest, SleepersWakeWhenTimePassesTheirDeadline) {
  test::ScopedVirtualClock clock;
  std::atomic<bool> woke{false};
  std::thread worker([&] {
    clock->sleepFor(120ms);
    woke = true;
  });
  // Time must not move before the thread is asleep; otherwise its 120 ms would be counted from a
  // later moment and the second advance would fall short of the deadline.
  ASSERT_TRUE(clock->waitForSleepers(1));
  clock->advance(100ms);
  EXPECT_FALSE(woke);
  clock->advance(20ms);
  worker.join();
  EXPECT_TRUE(woke);
}

// One long advance must not swallow the periods of a thread that sleeps in a loop. The clock stops
// at each deadline and waits until the thread sleeps again, so ten periods of 100 ms in one second
// give ten separate wake times.
TEST(VirtualClockTest, ASleeperInALoopWakesOncePerPeriod) {
  test::ScopedVirtualClock clock;
  std::mutex m;
  std::vector<long long> wokeAt;
  const Instant start = clock->now();
  std::thread poller([&] {
    for (int i = 0; i < 15; ++i) {
      clock->sleepFor(100ms);
      std::lock_guard lock(m);
      wokeAt.push_back(toMs(clock->now() - start));
    }
  });
  ASSERT_TRUE(clock->waitForSleepers(1));
  clock->advance(1s);
  {
    std::lock_guard lock(m);
    EXPECT_EQ(wokeAt, (std::vector<long long>{100, 200, 300, 400, 500, 600, 700, 800, 900, 1000}));
  }
  EXPECT_EQ(clock->sleepers(), 1) << "it sleeps again before advance returns";
  // The five periods left bring the total to fifteen. After the last one the thread ends instead
  // of sleeping again, and advance has to cope with that as well.
  clock->advance(500ms);
  poller.join();  // it ended after its fifteenth period
  std::lock_guard lock(m);
  EXPECT_EQ(wokeAt.size(), 15u);
  EXPECT_EQ(wokeAt.back(), 1500);
}

// Timers fall due at 100, 200 and 300 ms and the sleeper at 120, 240 and 360 ms, so the two
// alternate. The time is read when the event is recorded, so a sleeper that woke late would show a
// later number.
TEST(VirtualClockTest, SleepersAndTimersTakeTurnsInTimeOrder) {
  test::ScopedVirtualClock clock;
  DispatchQueue q("q");
  Trace trace;
  const Instant start = clock->now();
  auto at = [&] { return std::to_string(toMs(clock->now() - start)); };
  std::thread looping([&] {
    for (int i = 0; i < 3; ++i) {
      clock->sleepFor(120ms);
      trace.add("sleeper@" + at());
    }
  });
  ASSERT_TRUE(clock->waitForSleepers(1));
  Timer t = q.repeating(100ms, [&] { trace.add("timer@" + at()); });
  clock->advance(360ms);
  // Joined before the trace is read, so that the last entry at 360 ms is in it.
  looping.join();
  EXPECT_EQ(trace.get(), (std::vector<std::string>{"q:timer@100", "?:sleeper@120", "q:timer@200", "?:sleeper@240",
                                                   "q:timer@300", "?:sleeper@360"}));
}

// The first wait ends by reaching its deadline and returns false. The second ends by notification
// with no time passing and returns true. The initial -1 stands for a wait that has not returned.
TEST(VirtualClockTest, WaitUntilTimesOutOnVirtualTimeOrReturnsWhenReady) {
  test::ScopedVirtualClock clock;
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  std::atomic<int> result{-1};
  std::thread worker([&] {
    std::unique_lock lock(m);
    result = clock->waitUntil(lock, cv, clock->now() + 6s, [&] { return ready; }) ? 1 : 0;
  });
  ASSERT_TRUE(clock->waitForSleepers(1));
  clock->advance(6s);
  worker.join();
  EXPECT_EQ(result, 0);

  std::thread worker2([&] {
    std::unique_lock lock(m);
    result = clock->waitUntil(lock, cv, clock->now() + 6s, [&] { return ready; }) ? 1 : 0;
  });
  ASSERT_TRUE(clock->waitForSleepers(1));
  {
    // The flag changes under the mutex the waiter checks it with, so the change cannot slip in
    // between the check and the wait and be missed.
    std::lock_guard lock(m);
    ready = true;
  }
  cv.notify_all();
  worker2.join();
  EXPECT_EQ(result, 1);
}

TEST(VirtualClockTest, WallTimeMovesWithTheClock) {
  test::ScopedVirtualClock clock;
  auto w0 = clock->wallMs();
  clock->advance(1500ms);
  EXPECT_EQ(clock->wallMs() - w0, 1500);
  // The virtual wall clock starts from a fixed value, not from the machine's time, so runs are
  // repeatable.
  EXPECT_EQ(w0, 1768467600000LL);
}

TEST(DispatchQueueTest, TasksRunInOrderOnTheQueuesOwnNamedThread) {
  DispatchQueue q("phone-brain-partial-long-name");
  std::vector<int> order;
  std::string threadName;
  for (int i = 0; i < 100; ++i) q.async([&, i] { order.push_back(i); });
  // Queued behind the hundred tasks, so its return means that they have finished and that order
  // may be read without a lock.
  q.sync([&] {
    threadName = currentThreadName();
    EXPECT_TRUE(q.isCurrent());
    EXPECT_EQ(DispatchQueue::current(), &q);
  });
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  // The full label is available through currentThreadName, although the system's own thread name
  // is shorter.
  EXPECT_EQ(threadName, "phone-brain-partial-long-name");
  EXPECT_EQ(q.label(), "phone-brain-partial-long-name");
  EXPECT_FALSE(q.isCurrent());
}

// Linux allows 16 bytes for a thread name, including the terminator, and refuses a longer one
// outright. The name therefore has to be cut before it is set.
TEST(DispatchQueueTest, SystemThreadNameIsCutTo15Characters) {
  std::string systemName;
  auto t = startNamedThread("phone-brain-partial", [&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    systemName = buf;
  });
  t.join();
  EXPECT_EQ(systemName, "phone-brain-par");
}

// Queuing the inner task and waiting for it would block for good, since the worker would be
// waiting for itself.
TEST(DispatchQueueTest, SyncFromTheQueueItselfRunsInline) {
  DispatchQueue q("q");
  bool inner = false;
  q.sync([&] { q.sync([&] { inner = true; }); });
  EXPECT_TRUE(inner);
}

// The clock outlives the queue here, so the due time is reached with nobody left to run the task.
TEST(DispatchQueueTest, DestroyingAQueueDropsWhatArrivesForIt) {
  test::ScopedVirtualClock clock;
  std::atomic<int> ran{0};
  {
    DispatchQueue q("short-lived");
    q.asyncAfter(1s, [&] { ran++; });
  }
  clock->advance(2s);
  EXPECT_EQ(ran, 0);
}

TEST(DispatchQueueTest, RealClockTimerFires) {
  auto real = std::make_shared<RealClock>();
  DispatchQueue q("real", real);
  std::atomic<bool> fired{false};
  q.asyncAfter(10ms, [&] { fired = true; });
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!fired && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(fired);
}

TEST(DispatchQueueTest, AClockLetGoByItsOwnTimerStaysSafe) {
  // The last queue holding a real clock goes inside one of that clock's timers (a delayed task
  // that held the last reference to its queue): the timer thread must not touch the freed clock
  // afterwards. ASan reports it if it does.
  for (int i = 0; i < 10; ++i) {
    // The queue holds the only lasting reference to this clock, so destroying the queue destroys
    // the clock too.
    auto q = std::make_shared<DispatchQueue>("clock-owner", std::make_shared<RealClock>());
    std::atomic<bool> ran{false}, gone{false};
    // A plain pointer is needed because q is moved into the task in the same statement that calls
    // through the queue.
    DispatchQueue* raw = q.get();
    raw->asyncAfter(1ms, [&ran] { ran = true; });
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!ran && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(ran) << "the clock's timers reach the queue";
    // Only now: a queue that goes while a task is on its way drops the task.
    raw->clock().addTimer(raw->clock().now() + 5ms, [q = std::move(q), &gone]() mutable {
      // Runs on the clock's own timer thread, so the clock is freed from within one of its
      // callbacks.
      q.reset();
      gone = true;
    });
    while (!gone && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(gone);
  }
  std::this_thread::sleep_for(50ms);  // let the detached timer threads end
}

// Work posted to the main queue waits until the main thread asks for it. The poster has been
// joined by the time ran is checked, so the task is certainly queued and the 0 is not a matter of
// timing.
TEST(DispatchQueueTest, MainQueueRunsOnlyWhenDrained) {
  std::atomic<int> ran{0};
  std::thread poster([&] { DispatchQueue::main().async([&] { ran++; }); });
  poster.join();
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(DispatchQueue::runMainUntil([&] { return ran == 1; }));
  EXPECT_TRUE(DispatchQueue::isMainThread());
}

TEST(DispatchQueueTest, GlobalPoolRunsWork) {
  std::atomic<int> ran{0};
  for (int i = 0; i < 16; ++i) DispatchQueue::global([&] { ran++; });
  // Waits for the pool to finish; the tasks may run at the same time on several threads, hence the
  // atomic counter.
  DispatchQueue::settleAll();
  EXPECT_EQ(ran, 16);
}

TEST(DispatchQueueTest, AQueueDestroyedFromItsOwnTaskStaysSafe) {
  // The queue's owner goes away inside one of its tasks (a late callback dropping the last
  // reference): the worker must not touch freed state afterwards. ASan reports it if it does.
  for (int i = 0; i < 20; ++i) {
    auto q = std::make_shared<DispatchQueue>("self-destroying");
    std::promise<void> go;
    // A shared future can be copied into the task, which a plain one cannot.
    std::shared_future<void> started = go.get_future().share();
    std::atomic<bool> done{false};
    DispatchQueue* raw = q.get();
    // Hold the queue until the posting call below has returned: only then may its task run.
    raw->async([started] { started.wait(); });
    raw->async([q = std::move(q), &done]() mutable {
      q.reset();
      // Written after the queue is gone, through a reference stored in the task itself, so the
      // task object has to outlive the queue it ran on.
      done = true;
    });
    // Opens the gate: the first task returns, and the second may now destroy the queue.
    go.set_value();
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(done);
  }
  std::this_thread::sleep_for(20ms);  // let the detached workers run to their end
}
