/*
 * Posts notifications by folder and name, and waits for handlers that run on another thread. The
 * handlers write atomics, which the tests poll with a time limit before they assert. Dropping an
 * observer is tried from both sides: from outside it blocks until the running handler ends, while
 * from inside the handler it must return without waiting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "Platform/Notify/NotifyCenter.h"
#include "Platform/Storage/Files.h"

using namespace tavro;
using namespace std::chrono_literals;

namespace {

// Polls every 2 ms for up to 5 s. The condition is asked once more at the end, so one that turns
// true during the last sleep still counts.
bool eventually(const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until && !done()) std::this_thread::sleep_for(2ms);
  return done();
}

}  // namespace

TEST(NotifyCenter, DeliversByNameInItsFolder) {
  TempFolder a("notify-a"), b("notify-b");
  std::atomic<int> inA{0}, inB{0}, other{0};
  NotifyCenter::Observer oa(a.path(), "x.changed", [&] { ++inA; });
  NotifyCenter::Observer ob(b.path(), "x.changed", [&] { ++inB; });
  NotifyCenter::Observer oo(a.path(), "x.stop", [&] { ++other; });
  NotifyCenter::post(a.path(), "x.changed");
  ASSERT_TRUE(eventually([&] { return inA == 1; }));
  NotifyCenter::post(a.path(), "x.stop");
  ASSERT_TRUE(eventually([&] { return other == 1; }));
  // Checked after the second post has arrived, which gives a wrong extra delivery time to show.
  EXPECT_EQ(inA, 1);
  EXPECT_EQ(inB, 0);
}

TEST(NotifyCenter, DroppingAnObserverWaitsForItsHandlerInProgress) {
  TempFolder dir("notify");
  std::atomic<bool> entered{false}, finished{false};
  auto observer = std::make_unique<NotifyCenter::Observer>(dir.path(), "n", [&] {
    entered = true;
    std::this_thread::sleep_for(200ms);
    finished = true;
  });
  NotifyCenter::post(dir.path(), "n");
  // The handler must be inside its 200 ms sleep before the reset; dropped earlier, it might not
  // run and finished would stay false.
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  observer.reset();
  EXPECT_TRUE(finished);
}

TEST(NotifyCenter, HandlerMayDropItsOwnObserver) {
  TempFolder dir("notify");
  std::mutex m;  // the post reaches the delivery thread through the kernel, which the race checker cannot see
  std::unique_ptr<NotifyCenter::Observer> observer;
  std::atomic<int> calls{0};
  std::atomic<bool> dropped{false};
  auto made = std::make_unique<NotifyCenter::Observer>(dir.path(), "n", [&] {
    ++calls;
    std::lock_guard lock(m);
    observer.reset();  // on the delivery thread: must not wait for itself
    dropped = true;
  });
  {
    std::lock_guard lock(m);
    observer = std::move(made);
  }
  NotifyCenter::post(dir.path(), "n");
  ASSERT_TRUE(eventually([&] { return dropped.load(); }));
  // Deliveries go on for others after that.
  std::atomic<int> later{0};
  NotifyCenter::Observer probe(dir.path(), "n", [&] { ++later; });
  NotifyCenter::post(dir.path(), "n");
  ASSERT_TRUE(eventually([&] { return later == 1; }));
  EXPECT_EQ(calls, 1);
}
