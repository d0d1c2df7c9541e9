#include "Platform/Dispatch/VirtualClock.h"

#include <thread>

#include "Platform/Dispatch/DispatchQueue.h"

namespace tavro {

using namespace std::chrono_literals;

WallTime VirtualClock::defaultWallStart() {
  // 2026-01-15 09:00:00 UTC
  return WallTime(std::chrono::seconds(1768467600));
}

VirtualClock::VirtualClock(WallTime wallStart)
    : now_(Instant(std::chrono::hours(1000))), wallStart_(wallStart), monoStart_(now_) {}

Instant VirtualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

WallTime VirtualClock::wallNow() const {
  std::lock_guard lock(mutex_);
  return wallStart_ + std::chrono::duration_cast<WallTime::duration>(now_ - monoStart_);
}

void VirtualClock::sleepFor(Duration d) {
  std::unique_lock lock(mutex_);
  Instant deadline = now_ + d;
  auto it = sleeping_.emplace(deadline, 0);
  ++sleepers_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return now_ >= deadline; });
  sleeping_.erase(it);
  --sleepers_;
  changed_.notify_all();
}

bool VirtualClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                             const std::function<bool()>& ready) {
  // The caller's condition variable belongs to the caller's mutex, so the clock cannot signal it
  // directly; poll briefly in real time instead, re-reading the virtual time each round.
  std::multimap<Instant, int>::iterator mark;
  {
    std::lock_guard g(mutex_);
    mark = sleeping_.emplace(deadline, 0);
    ++sleepers_;
    changed_.notify_all();
  }
  bool result;
  for (;;) {
    if (ready()) {
      result = true;
      break;
    }
    if (now() >= deadline) {
      result = false;
      break;
    }
    cv.wait_for(lock, 1ms);
  }
  std::lock_guard g(mutex_);
  sleeping_.erase(mark);
  --sleepers_;
  changed_.notify_all();
  return result;
}

Clock::TimerId VirtualClock::addTimer(Instant due, std::function<void()> fire) {
  std::lock_guard lock(mutex_);
  TimerId id = nextId_++;
  timers_.emplace(std::make_pair(due, id), std::move(fire));
  dueOf_[id] = due;
  return id;
}

void VirtualClock::cancelTimer(TimerId id) {
  std::function<void()> dropped;
  std::lock_guard lock(mutex_);
  auto it = dueOf_.find(id);
  if (it == dueOf_.end()) return;
  auto t = timers_.find({it->second, id});
  if (t != timers_.end()) {
    dropped = std::move(t->second);
    timers_.erase(t);
  }
  dueOf_.erase(it);
}

void VirtualClock::advance(Duration d) {
  advanceTo(now() + d);
}

void VirtualClock::advanceTo(Instant target) {
  DispatchQueue::settleAll();
  for (;;) {
    std::function<void()> fire;
    {
      std::unique_lock lock(mutex_);
      // The next event: the earliest timer, or the earliest sleeper still ahead of now.
      Instant next = target;
      bool haveTimer = !timers_.empty() && timers_.begin()->first.first <= target;
      if (haveTimer) next = std::max(now_, timers_.begin()->first.first);
      auto sl = sleeping_.upper_bound(now_);
      if (sl != sleeping_.end() && sl->first < next) {
        // A sleeper wakes before the next timer: move time there and let it run.
        now_ = sl->first;
        changed_.notify_all();
        lock.unlock();
        std::this_thread::yield();
        DispatchQueue::settleAll();
        continue;
      }
      if (!haveTimer) {
        if (now_ < target) now_ = target;
        changed_.notify_all();
        break;
      }
      now_ = next;
      changed_.notify_all();
      auto first = timers_.begin();
      fire = std::move(first->second);
      dueOf_.erase(first->first.second);
      timers_.erase(first);
    }
    fire();
    fire = nullptr;
    DispatchQueue::settleAll();
  }
  DispatchQueue::settleAll();
}

void VirtualClock::settle() {
  advanceTo(now());
}

int VirtualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

bool VirtualClock::waitForSleepers(int n, std::chrono::milliseconds realTimeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, realTimeout, [&] { return sleepers_ >= n; });
}

std::size_t VirtualClock::pendingTimers() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

}  // namespace tavro
