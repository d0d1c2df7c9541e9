#include "Platform/Dispatch/RealClock.h"

#include "Platform/Dispatch/DispatchQueue.h"

namespace tavro {

RealClock::RealClock() {
  thread_ = startNamedThread("clock-timers", [this] { run(); });
}

RealClock::~RealClock() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) {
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
  TimerId id;
  bool first;
  {
    std::lock_guard lock(mutex_);
    id = nextId_++;
    timers_.emplace(std::make_pair(due, id), std::move(fire));
    dueOf_[id] = due;
    first = timers_.begin()->first.second == id;
  }
  if (first) changed_.notify_all();
  return id;
}

void RealClock::cancelTimer(TimerId id) {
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

void RealClock::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (timers_.empty()) {
      changed_.wait(lock);
      continue;
    }
    auto first = timers_.begin();
    Instant due = first->first.first;
    if (std::chrono::steady_clock::now() < due) {
      changed_.wait_until(lock, due);
      continue;
    }
    auto fire = std::move(first->second);
    dueOf_.erase(first->first.second);
    timers_.erase(first);
    lock.unlock();
    fire();
    fire = nullptr;
    lock.lock();
  }
}

}  // namespace tavro
