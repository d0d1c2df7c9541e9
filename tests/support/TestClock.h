#pragma once

#include <memory>

#include "Platform/Dispatch/Clock.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Dispatch/VirtualClock.h"

namespace tavro::test {

// Installs a virtual clock as the shared clock for the life of the object; the main queue is
// drained on the test's thread whenever the clock advances.
class ScopedVirtualClock {
 public:
  explicit ScopedVirtualClock(WallTime start = VirtualClock::defaultWallStart())
      : clock_(std::make_shared<VirtualClock>(start)), previous_(Clock::sharedPtr()) {
    Clock::setShared(clock_);
    DispatchQueue::drainMain();  // this thread is the main thread from here on
  }
  ~ScopedVirtualClock() {
    DispatchQueue::settleAll();
    Clock::setShared(previous_);
  }
  ScopedVirtualClock(const ScopedVirtualClock&) = delete;
  ScopedVirtualClock& operator=(const ScopedVirtualClock&) = delete;

  VirtualClock& operator*() { return *clock_; }
  VirtualClock* operator->() { return clock_.get(); }
  VirtualClock& clock() { return *clock_; }

 private:
  std::shared_ptr<VirtualClock> clock_;
  std::shared_ptr<Clock> previous_;
};

}  // namespace tavro::test
