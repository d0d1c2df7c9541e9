#pragma once

#include <map>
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
  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  // Ordered by due time, then by the order of adding.
  std::map<std::pair<Instant, TimerId>, std::function<void()>> timers_;
  std::map<TimerId, Instant> dueOf_;
  TimerId nextId_ = 1;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tavro
