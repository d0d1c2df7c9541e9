/*
 * Reads time from the steady and system clocks and fires timers on one background thread. Adding
 * and cancelling edit two maps under one mutex, one ordered by due time and one that finds that
 * time from an id. The thread waits for the earliest entry, removes it from both maps and calls it
 * unlocked, so a callback may itself add or cancel timers.
 */
#include "Platform/Dispatch/RealClock.h"

#include "Platform/Dispatch/DispatchQueue.h"

namespace tavro {

RealClock::RealClock() {
  thread_ = startNamedThread("clock-timers", [timers = timers_] { run(timers); });
}

RealClock::~RealClock() {
  {
    std::lock_guard lock(timers_->mutex);
    timers_->stopping = true;
  }
  timers_->changed.notify_all();
  if (thread_.joinable()) {
    // A callback may run this destructor on the timer thread, which cannot join itself; detached,
    // it sees stopping and ends.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

Instant RealClock::now() const {
  return std::chrono::steady_clock::now();
}

WallTime RealClock::wallNow() const {
  return std::chrono::system_clock::now();
}

void RealClock::sleepFor(Duration d) {
  std::this_thread::sleep_for(d);
}

bool RealClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                          const std::function<bool()>& ready) {
  return cv.wait_until(lock, deadline, ready);
}

Clock::TimerId RealClock::addTimer(Instant due, std::function<void()> fire) {
  Timers& t = *timers_;
  // Told under the lock: once it is let go, the new timer may run and let go of the clock.
  std::lock_guard lock(t.mutex);
  const TimerId id = t.nextId++;
  t.due.emplace(std::make_pair(due, id), std::move(fire));
  t.dueOf[id] = due;
  // Only a new earliest timer shortens the wait: with one due at 10, adding 15 wakes nobody,
  // adding 5 does.
  if (t.due.begin()->first.second == id) t.changed.notify_all();
  return id;
}

void RealClock::cancelTimer(TimerId id) {
  Timers& t = *timers_;
  // Declared before the lock, so destroyed after it: captured objects may call the clock as they
  // go, and the mutex is not recursive.
  std::function<void()> dropped;
  std::lock_guard lock(t.mutex);
  auto it = t.dueOf.find(id);
  // Already fired or cancelled; a callback under way is not waited for.
  if (it == t.dueOf.end()) return;
  auto found = t.due.find({it->second, id});
  if (found != t.due.end()) {
    dropped = std::move(found->second);
    t.due.erase(found);
  }
  t.dueOf.erase(it);
}

void RealClock::run(const std::shared_ptr<Timers>& timers) {
  Timers& t = *timers;
  std::unique_lock lock(t.mutex);
  while (!t.stopping) {
    if (t.due.empty()) {
      t.changed.wait(lock);
      continue;
    }
    auto first = t.due.begin();
    Instant due = first->first.first;
    if (std::chrono::steady_clock::now() < due) {
      t.changed.wait_until(lock, due);
      // Look again: an earlier timer or a stop may have ended the wait.
      continue;
    }
    auto fire = std::move(first->second);
    t.dueOf.erase(first->first.second);
    t.due.erase(first);
    lock.unlock();
    fire();
    fire = nullptr;  // may destroy the clock: the timers stay while this thread holds them
    lock.lock();
  }
}

}  // namespace tavro
