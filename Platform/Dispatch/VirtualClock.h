#pragma once

#include <memory>

#include "Platform/Dispatch/Clock.h"

namespace tavro {

// A clock for tests: time stands still until the test advances it. Advancing fires every timer
// that falls due, one at a time in due order, and after each one lets the dispatch queues run
// until they are idle (the main queue is drained on the advancing thread), so a test observes
// each timer's effects before the next one fires. Threads that sleep on this clock wake when the
// time reaches their deadline, and time waits for each of them to sleep again, end, or finish
// its queue task before it moves on, so a thread that sleeps in a loop wakes once per period, as
// deterministically as a timer. A timer and a sleeper due at the same instant: the timer first.
class VirtualClock final : public Clock {
 public:
  // Starts at an arbitrary monotonic instant and at the given wall time (default 2026-01-15 09:00 UTC).
  explicit VirtualClock(WallTime wallStart = defaultWallStart());

  Instant now() const override;
  WallTime wallNow() const override;
  void sleepFor(Duration d) override;
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                 const std::function<bool()>& ready) override;
  TimerId addTimer(Instant due, std::function<void()> fire) override;
  void cancelTimer(TimerId id) override;

  // Moves time forward by `d`, firing what falls due on the way.
  void advance(Duration d);
  void advanceTo(Instant target);
  // Runs what is due now and lets every queue go idle, without moving time.
  void settle();
  // Sets the wall clock, as a user or the network may, backwards too; monotonic time and the
  // timers on it are untouched.
  void setWallTime(WallTime t);

  // The number of threads sleeping on this clock right now.
  int sleepers() const;
  // Waits (in real time, up to `realTimeout`) until at least `n` threads sleep on this clock.
  bool waitForSleepers(int n, std::chrono::milliseconds realTimeout = std::chrono::milliseconds(5000)) const;
  // Number of timers not yet fired.
  std::size_t pendingTimers() const;

  static WallTime defaultWallStart();

  // The clock's state, shared with the threads it woke (they may end after the clock).
  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tavro
