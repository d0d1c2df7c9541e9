#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace tavro {

using Duration = std::chrono::steady_clock::duration;
using Instant = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// The source of time for everything that waits: timers of the dispatch queues, worker threads
// that poll, time stamps. The real clock follows the machine; the virtual clock moves only when a
// test advances it, so nothing in a test sleeps to wait for time.
class Clock : public std::enable_shared_from_this<Clock> {
 public:
  using TimerId = std::uint64_t;

  virtual ~Clock() = default;

  // Monotonic time, for intervals and deadlines.
  virtual Instant now() const = 0;
  // Wall-clock time, for stamps and calendar arithmetic.
  virtual WallTime wallNow() const = 0;
  // Wall-clock milliseconds since 1970.
  std::int64_t wallMs() const;

  // Blocks the calling thread for `d` of this clock's time. For worker threads only.
  virtual void sleepFor(Duration d) = 0;

  // Waits on `cv` (whose mutex `lock` holds) until `ready()` is true or this clock reaches
  // `deadline`. Returns whether `ready()` became true. For worker threads only.
  virtual bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                         const std::function<bool()>& ready) = 0;

  // Calls `fire` once when the clock reaches `due`. `fire` runs on the clock's own timer context
  // and must only hand work on (the dispatch queues post their task from it).
  virtual TimerId addTimer(Instant due, std::function<void()> fire) = 0;
  // Forgets a timer that has not fired yet; harmless for one that has.
  virtual void cancelTimer(TimerId id) = 0;

  // A thread that a virtual clock woke counts as busy, and time waits for it, until it sleeps on
  // the clock again, ends, or finishes the queue task it ran. A thread about to wait on something
  // else (a queue's next item, a lock) says so here, so that time moves on meanwhile.
  static void releaseWakeHold();
  // For clocks: the hold a clock put on this thread (`release` runs once, at the first of the
  // moments above), and taking it back to release it at a moment of the clock's choosing.
  static void setWakeHold(std::function<void()> release);
  static std::function<void()> takeWakeHold();

  // The process-wide clock: the real one unless a test installed another.
  static Clock& shared();
  static std::shared_ptr<Clock> sharedPtr();
  static void setShared(std::shared_ptr<Clock> clock);
};

// Milliseconds of a duration, for log lines and JSON fields.
inline std::int64_t toMs(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace tavro
