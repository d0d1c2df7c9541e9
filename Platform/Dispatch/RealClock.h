#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "Platform/Dispatch/Clock.h"

namespace tavro {

// The machine's clocks, with one timer thread that hands due timers on in order.
class RealClock final : public Clock {
 public:
  RealClock();
  ~RealClock() override;
  RealClock(const RealClock&) = delete;
  RealClock& operator=(const RealClock&) = delete;

  Instant now() const override;
  WallTime wallNow() const override;
  void sleepFor(Duration d) override;
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                 const std::function<bool()>& ready) override;
  TimerId addTimer(Instant due, std::function<void()> fire) override;
  void cancelTimer(TimerId id) override;

 private:
  // What the timer thread works on. The thread shares it, so that a timer whose task lets go of
  // the last owner of the clock (a queue that held it, say) destroys the clock on that thread
  // without pulling the timers and their lock from under the loop.
  struct Timers {
    std::mutex mutex;
    std::condition_variable changed;
    // Ordered by due time, then by the order of adding.
    std::map<std::pair<Instant, TimerId>, std::function<void()>> due;
    std::map<TimerId, Instant> dueOf;
    TimerId nextId = 1;
    bool stopping = false;
  };
  static void run(const std::shared_ptr<Timers>& timers);

  std::shared_ptr<Timers> timers_ = std::make_shared<Timers>();
  std::thread thread_;
};

}  // namespace tavro
