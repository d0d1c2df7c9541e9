#include "Platform/Dispatch/DispatchQueue.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace tavro {

namespace {

thread_local std::string tlsThreadName;
thread_local DispatchQueue* tlsCurrentQueue = nullptr;

// Counts every task posted to any queue. settleAll looks at the queues one after another, so a
// task that a queue already looked at receives from one not yet looked at would go unseen; a
// count that moved during the pass says to look again.
std::atomic<std::uint64_t> tasksPosted{0};

}  // namespace

void setCurrentThreadName(const std::string& name) {
  tlsThreadName = name;
  // Linux keeps at most 15 characters and a terminator.
  std::string shortName = name.substr(0, 15);
  pthread_setname_np(pthread_self(), shortName.c_str());
}

std::string currentThreadName() {
  if (!tlsThreadName.empty()) return tlsThreadName;
  char buf[32] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) == 0) return buf;
  return {};
}

std::thread startNamedThread(const std::string& name, std::function<void()> body) {
  return std::thread([name, body = std::move(body)] {
    setCurrentThreadName(name);
    body();
  });
}

// The shared state of a queue. Timers and posted work hold it weakly, so a queue that is gone
// simply drops what arrives for it.
struct DispatchQueue::Core {
  std::string label;
  std::shared_ptr<Clock> clock;  // null for the main queue, which uses the shared clock of the moment
  DispatchQueue* owner = nullptr;
  int workers = 0;  // 0: drained by hand (the main queue)

  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  std::deque<Task> tasks;
  int running = 0;
  bool stopping = false;
  std::vector<std::thread> threads;
  std::vector<std::thread::id> threadIds;

  void post(Task task) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      tasks.push_back(std::move(task));
      tasksPosted.fetch_add(1);
    }
    wake.notify_one();
  }

  bool isIdleLocked() const { return tasks.empty() && running == 0; }

  void workerLoop() {
    tlsCurrentQueue = owner;
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !tasks.empty(); });
      if (stopping) break;
      Task task = std::move(tasks.front());
      tasks.pop_front();
      ++running;
      lock.unlock();
      task();
      task = nullptr;  // release what the task captured before reporting idle
      Clock::releaseWakeHold();
      lock.lock();
      --running;
      if (isIdleLocked()) idle.notify_all();
    }
  }
};

namespace {

// Every live threaded queue, for settleAll. Never destroyed: a queue owned by an object that
// lives until the process ends (a service's single instance) leaves the registry from its
// destructor during the exit, which may come after a static registry would have gone.
std::mutex& registryMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::set<std::shared_ptr<DispatchQueue::Core>>& registry() {
  static auto* r = new std::set<std::shared_ptr<DispatchQueue::Core>>;
  return *r;
}

// Atomic: worker threads ask isMainThread() while the main thread drains.
std::atomic<std::thread::id>& mainThreadId() {
  static std::atomic<std::thread::id> id{std::this_thread::get_id()};
  return id;
}

void startWorkers(const std::shared_ptr<DispatchQueue::Core>& core, int count) {
  core->workers = count;
  for (int i = 0; i < count; ++i) {
    // The thread holds the state it runs on, so a queue destroyed from its own task (its
    // thread then detached) leaves the state alive until that thread has finished with it.
    core->threads.push_back(startNamedThread(core->label, [core] { core->workerLoop(); }));
    core->threadIds.push_back(core->threads.back().get_id());
  }
  std::lock_guard lock(registryMutex());
  registry().insert(core);
}

void stopWorkers(const std::shared_ptr<DispatchQueue::Core>& core) {
  {
    std::lock_guard lock(registryMutex());
    registry().erase(core);
  }
  {
    std::lock_guard lock(core->mutex);
    core->stopping = true;
    core->tasks.clear();
  }
  core->wake.notify_all();
  for (auto& t : core->threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // a queue destroyed from its own task: let the thread end by itself
    } else if (t.joinable()) {
      t.join();
    }
  }
}

}  // namespace

// ---- Timer

struct Timer::State {
  std::mutex mutex;
  bool cancelled = false;
  bool started = false;
  Duration interval{};  // zero for a one-shot timer
  std::weak_ptr<DispatchQueue::Core> queue;
  std::shared_ptr<DispatchQueue::Task> task;
  // The clock's timer for the next firing, forgotten by the clock when the timer is cancelled.
  std::weak_ptr<Clock> clock;
  Clock::TimerId armed = 0;
};

Timer::Timer(std::shared_ptr<State> state) : state_(std::move(state)) {}
Timer::~Timer() {
  cancel();
}
Timer::Timer(Timer&& other) noexcept : state_(std::move(other.state_)) {}
Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Timer::cancel() {
  if (!state_) return;
  std::shared_ptr<DispatchQueue::Task> dropped;
  std::shared_ptr<Clock> clock;
  Clock::TimerId armed = 0;
  {
    std::lock_guard lock(state_->mutex);
    state_->cancelled = true;
    dropped = std::move(state_->task);  // released outside the lock
    clock = state_->clock.lock();
    armed = std::exchange(state_->armed, 0);
  }
  if (clock && armed) clock->cancelTimer(armed);
  state_.reset();
}

bool Timer::active() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return !state_->cancelled && (state_->interval != Duration::zero() || !state_->started);
}

namespace {

void armTimer(const std::shared_ptr<Clock>& clock, const std::shared_ptr<Timer::State>& state, Instant due) {
  std::weak_ptr<Timer::State> weak = state;
  std::weak_ptr<Clock> weakClock = clock;
  const Clock::TimerId id = clock->addTimer(due, [weak, due, weakClock] {
    auto st = weak.lock();
    if (!st) return;
    std::shared_ptr<DispatchQueue::Task> task;
    std::shared_ptr<DispatchQueue::Core> core;
    {
      std::lock_guard lock(st->mutex);
      if (st->cancelled) return;
      st->armed = 0;
      task = st->task;
      core = st->queue.lock();
      if (st->interval == Duration::zero()) st->started = true;
    }
    if (!core) return;
    if (st->interval != Duration::zero()) {
      if (auto c = weakClock.lock()) armTimer(c, st, due + st->interval);
    }
    core->post([weak, task] {
      auto s = weak.lock();
      if (!s) return;
      {
        std::lock_guard lock(s->mutex);
        if (s->cancelled) return;
      }
      (*task)();
    });
  });
  bool cancelled;
  {
    std::lock_guard lock(state->mutex);
    cancelled = state->cancelled;
    if (!cancelled) {
      state->clock = clock;
      state->armed = id;
    }
  }
  // Cancelled while it was being armed: nothing else will take it out of the clock.
  if (cancelled) clock->cancelTimer(id);
}

}  // namespace

// ---- DispatchQueue

DispatchQueue::DispatchQueue(std::string label, std::shared_ptr<Clock> clock) : core_(std::make_shared<Core>()) {
  core_->label = std::move(label);
  core_->clock = clock ? std::move(clock) : Clock::sharedPtr();
  core_->owner = this;
  startWorkers(core_, 1);
}

DispatchQueue::DispatchQueue(std::string label, Clock& clock)
    : DispatchQueue(std::move(label), clock.shared_from_this()) {}

DispatchQueue::DispatchQueue(MainTag, std::string label) : core_(std::make_shared<Core>()) {
  core_->label = std::move(label);
  core_->clock = nullptr;  // the main queue reads Clock::shared() at each use
  core_->owner = this;
}

DispatchQueue::~DispatchQueue() {
  if (core_->workers > 0) stopWorkers(core_);
}

const std::string& DispatchQueue::label() const {
  return core_->label;
}

Clock& DispatchQueue::clock() const {
  return core_->clock ? *core_->clock : Clock::shared();
}

namespace {

std::shared_ptr<Clock> clockOf(const DispatchQueue::Core& core) {
  return core.clock ? core.clock : Clock::sharedPtr();
}

}  // namespace

void DispatchQueue::async(Task task) {
  core_->post(std::move(task));
}

void DispatchQueue::sync(const Task& task) {
  if (isCurrent()) {
    task();
    return;
  }
  if (core_->workers == 0) {
    // The main queue: only its own thread may run it, so post and drain when we are that thread.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    async([&] {
      task();
      std::lock_guard lock(m);
      done = true;
      cv.notify_all();
    });
    if (isMainThread()) {
      drainMain();
      return;
    }
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
    return;
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  async([&] {
    task();
    std::lock_guard lock(m);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return done; });
}

void DispatchQueue::asyncAfter(Duration delay, Task task) {
  std::weak_ptr<Core> weak = core_;
  const std::shared_ptr<Clock> c = clockOf(*core_);
  c->addTimer(c->now() + std::max(delay, Duration::zero()), [weak, task = std::move(task)]() mutable {
    if (auto core = weak.lock()) core->post(std::move(task));
  });
}

Timer DispatchQueue::timer(Duration delay, Task task) {
  auto state = std::make_shared<Timer::State>();
  state->queue = core_;
  state->task = std::make_shared<Task>(std::move(task));
  const std::shared_ptr<Clock> c = clockOf(*core_);
  armTimer(c, state, c->now() + std::max(delay, Duration::zero()));
  return Timer(state);
}

Timer DispatchQueue::repeating(Duration interval, Task task) {
  auto state = std::make_shared<Timer::State>();
  state->queue = core_;
  state->interval = std::max(interval, Duration(std::chrono::milliseconds(1)));
  state->task = std::make_shared<Task>(std::move(task));
  const std::shared_ptr<Clock> c = clockOf(*core_);
  armTimer(c, state, c->now() + state->interval);
  return Timer(state);
}

bool DispatchQueue::isCurrent() const {
  if (core_->workers == 0) return isMainThread();
  return tlsCurrentQueue == this;
}

std::size_t DispatchQueue::pending() const {
  std::lock_guard lock(core_->mutex);
  return core_->tasks.size() + static_cast<std::size_t>(core_->running);
}

DispatchQueue* DispatchQueue::current() {
  if (tlsCurrentQueue) return tlsCurrentQueue;
  return isMainThread() ? &main() : nullptr;
}

DispatchQueue& DispatchQueue::main() {
  static DispatchQueue* queue = new DispatchQueue(MainTag{}, "main");  // lives for the process
  (void)mainThreadId();
  return *queue;
}

bool DispatchQueue::isMainThread() {
  return std::this_thread::get_id() == mainThreadId().load();
}

std::size_t DispatchQueue::drainMain() {
  Core& core = *main().core_;
  mainThreadId().store(std::this_thread::get_id());
  std::size_t count = 0;
  for (;;) {
    Task task;
    {
      std::lock_guard lock(core.mutex);
      if (core.tasks.empty()) break;
      task = std::move(core.tasks.front());
      core.tasks.pop_front();
      ++core.running;
    }
    task();
    task = nullptr;
    ++count;
    std::lock_guard lock(core.mutex);
    --core.running;
  }
  return count;
}

std::size_t DispatchQueue::drainMainWaiting(std::chrono::milliseconds timeout) {
  Core& core = *main().core_;
  {
    std::unique_lock lock(core.mutex);
    core.wake.wait_for(lock, timeout, [&] { return !core.tasks.empty(); });
  }
  return drainMain();
}

bool DispatchQueue::runMainUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    drainMain();
    if (done()) return true;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) return false;
    drainMainWaiting(
        std::min(std::chrono::duration_cast<std::chrono::milliseconds>(left), std::chrono::milliseconds(5)));
  }
}

void DispatchQueue::global(Task task) {
  // Lives for the process: its threads are never joined.
  static std::shared_ptr<Core>* pool = [] {
    auto core = std::make_shared<Core>();
    core->label = "global-utility";
    startWorkers(core, 4);
    return new std::shared_ptr<Core>(core);
  }();
  (*pool)->post(std::move(task));
}

void DispatchQueue::settleAll() {
  using namespace std::chrono_literals;
  auto warnAt = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    const std::uint64_t postedBefore = tasksPosted.load();
    bool quiet = drainMain() == 0;
    std::vector<std::shared_ptr<Core>> cores;
    {
      std::lock_guard lock(registryMutex());
      cores.assign(registry().begin(), registry().end());
    }
    for (auto& core : cores) {
      bool isSelf = std::find(core->threadIds.begin(), core->threadIds.end(), std::this_thread::get_id()) !=
                    core->threadIds.end();
      if (isSelf) continue;
      std::unique_lock lock(core->mutex);
      while (!core->isIdleLocked() && !core->stopping) {
        quiet = false;
        // Drain the main queue while waiting, in case the busy task waits for it.
        lock.unlock();
        drainMain();
        lock.lock();
        core->idle.wait_for(lock, 1ms, [&] { return core->isIdleLocked() || core->stopping; });
        if (std::chrono::steady_clock::now() > warnAt) {
          std::fprintf(stderr, "settleAll: queue \"%s\" still busy after 10 s\n", core->label.c_str());
          warnAt = std::chrono::steady_clock::now() + 10s;
        }
      }
    }
    if (quiet && main().pending() == 0 && tasksPosted.load() == postedBefore) return;
  }
}

}  // namespace tavro
