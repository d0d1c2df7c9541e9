#include "Platform/Dispatch/VirtualClock.h"

#include <cstdio>
#include <map>
#include <utility>

#include "Platform/Dispatch/DispatchQueue.h"

namespace tavro {

using namespace std::chrono_literals;

namespace {

// How long (in real time) advancing waits for a woken thread that neither sleeps again nor ends,
// for instance one that went on to wait on a lock of the test's: it then goes on with a warning.
constexpr auto WOKEN_PATIENCE = 10s;

}  // namespace

struct VirtualClock::Core {
  // One thread sleeping on the clock; it lives on that thread's stack.
  struct Sleeper {
    bool woken = false;       // woken by advancing, which counts it as running
    std::uint64_t epoch = 0;  // of the count it joined
  };

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  Instant now;
  WallTime wallStart;
  Instant monoStart;
  std::map<std::pair<Instant, TimerId>, std::function<void()>> timers;
  std::map<TimerId, Instant> dueOf;
  std::multimap<Instant, Sleeper*> sleeping;
  TimerId nextId = 1;
  int sleepers = 0;
  // Threads woken by advancing that have not yet slept again, ended or finished their task.
  int running = 0;
  std::uint64_t epoch = 0;  // moves on when advancing stops waiting for the running ones

  // The earliest sleeper advancing has not woken yet.
  std::multimap<Instant, Sleeper*>::iterator firstUnwoken() {
    auto it = sleeping.begin();
    while (it != sleeping.end() && it->second->woken) ++it;
    return it;
  }

  void wakeDue() {
    for (auto& [deadline, sleeper] : sleeping) {
      if (deadline > now) break;
      if (sleeper->woken) continue;
      sleeper->woken = true;
      sleeper->epoch = epoch;
      ++running;
    }
    changed.notify_all();
  }

  // Lets the woken threads run until each sleeps again or ends, serving the queues meanwhile.
  void waitForWoken(std::unique_lock<std::mutex>& lock) {
    const auto giveUpAt = std::chrono::steady_clock::now() + WOKEN_PATIENCE;
    while (running > 0) {
      lock.unlock();
      DispatchQueue::settleAll();
      lock.lock();
      if (changed.wait_for(lock, 1ms, [&] { return running == 0; })) break;
      if (std::chrono::steady_clock::now() > giveUpAt) {
        std::fprintf(stderr, "VirtualClock: %d woken thread(s) neither slept again nor ended within 10 s\n", running);
        ++epoch;
        running = 0;
      }
    }
  }

  // The sleeper returns from its wait: when advancing woke it, it holds time until it sleeps
  // again or ends.
  static void afterSleep(const std::shared_ptr<Core>& core, const Sleeper& me) {
    if (!me.woken) return;
    Clock::setWakeHold([weak = std::weak_ptr<Core>(core), epoch = me.epoch] {
      auto c = weak.lock();
      if (!c) return;
      std::lock_guard lock(c->mutex);
      if (c->epoch == epoch && c->running > 0) --c->running;
      c->changed.notify_all();
    });
  }
};

WallTime VirtualClock::defaultWallStart() {
  // 2026-01-15 09:00:00 UTC
  return WallTime(std::chrono::seconds(1768467600));
}

VirtualClock::VirtualClock(WallTime wallStart) : core_(std::make_shared<Core>()) {
  core_->now = Instant(std::chrono::hours(1000));
  core_->wallStart = wallStart;
  core_->monoStart = core_->now;
}

Instant VirtualClock::now() const {
  std::lock_guard lock(core_->mutex);
  return core_->now;
}

WallTime VirtualClock::wallNow() const {
  std::lock_guard lock(core_->mutex);
  return core_->wallStart + std::chrono::duration_cast<WallTime::duration>(core_->now - core_->monoStart);
}

void VirtualClock::setWallTime(WallTime t) {
  std::lock_guard lock(core_->mutex);
  core_->wallStart = t - std::chrono::duration_cast<WallTime::duration>(core_->now - core_->monoStart);
}

void VirtualClock::sleepFor(Duration d) {
  // Sleeping again ends the run it was woken for, once the new sleep is there for time to see.
  std::function<void()> hold = Clock::takeWakeHold();
  std::shared_ptr<Core> core = core_;
  Core::Sleeper me;
  {
    std::unique_lock lock(core->mutex);
    const Instant deadline = core->now + d;
    auto it = core->sleeping.emplace(deadline, &me);
    ++core->sleepers;
    core->changed.notify_all();
    if (hold) {
      lock.unlock();
      hold();
      lock.lock();
    }
    core->changed.wait(lock, [&] { return core->now >= deadline; });
    core->sleeping.erase(it);
    --core->sleepers;
    core->changed.notify_all();
  }
  Core::afterSleep(core, me);
}

bool VirtualClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                             const std::function<bool()>& ready) {
  std::function<void()> hold = Clock::takeWakeHold();
  std::shared_ptr<Core> core = core_;
  Core::Sleeper me;
  std::multimap<Instant, Core::Sleeper*>::iterator mark;
  {
    std::lock_guard g(core->mutex);
    mark = core->sleeping.emplace(deadline, &me);
    ++core->sleepers;
    core->changed.notify_all();
  }
  if (hold) hold();
  // The caller's condition variable belongs to the caller's mutex, so the clock cannot signal it
  // directly; poll briefly in real time instead, re-reading the virtual time each round.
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
  {
    std::lock_guard g(core->mutex);
    core->sleeping.erase(mark);
    --core->sleepers;
    core->changed.notify_all();
  }
  Core::afterSleep(core, me);
  return result;
}

Clock::TimerId VirtualClock::addTimer(Instant due, std::function<void()> fire) {
  std::lock_guard lock(core_->mutex);
  TimerId id = core_->nextId++;
  core_->timers.emplace(std::make_pair(due, id), std::move(fire));
  core_->dueOf[id] = due;
  return id;
}

void VirtualClock::cancelTimer(TimerId id) {
  std::function<void()> dropped;  // released after the lock
  std::lock_guard lock(core_->mutex);
  auto it = core_->dueOf.find(id);
  if (it == core_->dueOf.end()) return;
  auto t = core_->timers.find({it->second, id});
  if (t != core_->timers.end()) {
    dropped = std::move(t->second);
    core_->timers.erase(t);
  }
  core_->dueOf.erase(it);
}

void VirtualClock::advance(Duration d) {
  advanceTo(now() + d);
}

void VirtualClock::advanceTo(Instant target) {
  Core& c = *core_;
  DispatchQueue::settleAll();
  for (;;) {
    std::function<void()> fire;
    {
      std::unique_lock lock(c.mutex);
      const auto sleeper = c.firstUnwoken();
      const bool sleeperDue = sleeper != c.sleeping.end() && sleeper->first <= target;
      const bool timerDue = !c.timers.empty() && c.timers.begin()->first.first <= target;
      const Instant timerAt = timerDue ? std::max(c.now, c.timers.begin()->first.first) : target;
      if (sleeperDue && (!timerDue || sleeper->first < timerAt)) {
        c.now = std::max(c.now, sleeper->first);
        c.wakeDue();
        c.waitForWoken(lock);
        continue;
      }
      if (!timerDue) {
        c.now = std::max(c.now, target);
        c.changed.notify_all();
        break;
      }
      c.now = timerAt;
      c.changed.notify_all();
      auto first = c.timers.begin();
      fire = std::move(first->second);
      c.dueOf.erase(first->first.second);
      c.timers.erase(first);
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
  std::lock_guard lock(core_->mutex);
  return core_->sleepers;
}

bool VirtualClock::waitForSleepers(int n, std::chrono::milliseconds realTimeout) const {
  std::unique_lock lock(core_->mutex);
  return core_->changed.wait_for(lock, realTimeout, [&] { return core_->sleepers >= n; });
}

std::size_t VirtualClock::pendingTimers() const {
  std::lock_guard lock(core_->mutex);
  return core_->timers.size();
}

}  // namespace tavro
