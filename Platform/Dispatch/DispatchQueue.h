#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "Platform/Dispatch/Clock.h"

namespace tavro {

class DispatchQueue;

// A cancellable timer handle. Cancels on destruction, so a timer kept by an object never
// outlives it; use DispatchQueue::asyncAfter for fire-and-forget work.
class [[nodiscard]] Timer {
 public:
  Timer() = default;
  ~Timer();
  Timer(Timer&& other) noexcept;
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Stops the timer: a task that has not started will not run, and the clock forgets it at once.
  // Safe to call from any thread, also from the timer's own task.
  void cancel();
  // True until the timer is cancelled or a one-shot timer has started its task.
  bool active() const;

  struct State;
  explicit Timer(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

// A serial queue: tasks run one at a time in the order posted. Every queue but the main queue
// has its own thread, named after the queue (cut to the 15 characters Linux allows); the main
// queue runs on the thread that drains it (the window loop in the app, the test in tests).
class DispatchQueue {
 public:
  using Task = std::function<void()>;

  // A queue with its own thread. Its timers use `clock`, which the queue keeps alive.
  explicit DispatchQueue(std::string label, std::shared_ptr<Clock> clock = Clock::sharedPtr());
  // The same, for a clock owned by a shared pointer elsewhere (the queue shares that ownership).
  DispatchQueue(std::string label, Clock& clock);
  // Pending tasks are dropped; a task that is running is waited for.
  ~DispatchQueue();
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  const std::string& label() const;
  Clock& clock() const;

  void async(Task task);
  // Runs `task` on the queue and waits for it; runs it at once when called on this queue.
  void sync(const Task& task);
  // Posts `task` once `delay` has passed on the queue's clock.
  void asyncAfter(Duration delay, Task task);
  // A one-shot timer that can be cancelled.
  Timer timer(Duration delay, Task task);
  // A repeating timer: first after `interval`, then every `interval` until cancelled.
  Timer repeating(Duration interval, Task task);

  bool isCurrent() const;
  // Number of tasks waiting or running.
  std::size_t pending() const;

  // The main queue. Its tasks run only when a driver drains it.
  static DispatchQueue& main();
  // Runs the main queue's pending tasks on the calling thread, which becomes the main thread;
  // tasks posted meanwhile run too. Returns the number of tasks run.
  static std::size_t drainMain();
  // Waits in real time up to `timeout` for a task on the main queue, then drains it.
  static std::size_t drainMainWaiting(std::chrono::milliseconds timeout);
  // Drains the main queue until `done()` holds or `timeout` (real time) passes.
  static bool runMainUntil(const std::function<bool()>& done,
                           std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  static bool isMainThread();

  // A shared pool for work that has no queue of its own ("a global queue").
  static void global(Task task);

  // Waits until every threaded queue and the pool are idle and the main queue is empty,
  // draining the main queue on the calling thread meanwhile. Used by the virtual clock.
  static void settleAll();

  // The queue whose task is running on this thread, or null.
  static DispatchQueue* current();

  struct Core;

 private:
  struct MainTag {};
  DispatchQueue(MainTag, std::string label);

  std::shared_ptr<Core> core_;
};

// Starts a thread named `name` (cut to 15 characters for the system).
std::thread startNamedThread(const std::string& name, std::function<void()> body);
// Sets the calling thread's system name, cut to 15 characters.
void setCurrentThreadName(const std::string& name);
std::string currentThreadName();

}  // namespace tavro
