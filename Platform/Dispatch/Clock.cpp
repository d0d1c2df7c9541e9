/*
 * Keeps the process-wide clock behind a mutex, and one wake hold per thread. A hold is a callback
 * that runs when it is released or replaced or when the thread ends, unless takeWakeHold hands it
 * to the caller first.
 */
#include "Platform/Dispatch/Clock.h"

#include "Platform/Dispatch/RealClock.h"

#include <utility>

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

// Runs the hold's release when the thread ends, if nothing released it before.
struct WakeHold {
  std::function<void()> release;
  ~WakeHold() {
    if (release) release();
  }
};

thread_local WakeHold tlsWakeHold;

}  // namespace

void Clock::releaseWakeHold() {
  if (auto release = takeWakeHold()) release();
}

std::function<void()> Clock::takeWakeHold() {
  // Empties the slot before the release can run, so neither a nested call nor the thread's end
  // runs it twice.
  return std::exchange(tlsWakeHold.release, nullptr);
}

void Clock::setWakeHold(std::function<void()> release) {
  releaseWakeHold();
  tlsWakeHold.release = std::move(release);
}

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
  // A null clock installs a new real one, so the slot is never left empty.
  sharedSlot() = clock ? std::move(clock) : std::make_shared<RealClock>();
}

}  // namespace tavro
