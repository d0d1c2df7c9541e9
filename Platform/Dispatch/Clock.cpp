#include "Platform/Dispatch/Clock.h"

#include "Platform/Dispatch/RealClock.h"

namespace tavro {

namespace {

std::mutex& sharedMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<Clock>& sharedSlot() {
  static std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

}  // namespace

std::int64_t Clock::wallMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(wallNow().time_since_epoch()).count();
}

Clock& Clock::shared() {
  return *sharedPtr();
}

std::shared_ptr<Clock> Clock::sharedPtr() {
  std::lock_guard lock(sharedMutex());
  return sharedSlot();
}

void Clock::setShared(std::shared_ptr<Clock> clock) {
  std::lock_guard lock(sharedMutex());
  sharedSlot() = clock ? std::move(clock) : std::make_shared<RealClock>();
}

}  // namespace tavro
