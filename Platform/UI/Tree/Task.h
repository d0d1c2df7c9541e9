#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>

#include "Platform/Dispatch/Clock.h"
#include "Platform/Dispatch/DispatchQueue.h"

namespace tavro::ui {

class Node;
struct TaskState;

// Asynchronous work of a view on the main queue, written as a coroutine:
//
//   .task([this]() -> Task {
//     for (;;) { co_await sleep(std::chrono::seconds(1)); choose(); }
//   })
//
// A task runs until it returns or is cancelled. A cancelled task is never resumed again: its
// frame is destroyed where it waits, so it cannot touch state whose view has gone. Tasks that a
// view starts (with `.task`, or with `spawn` from one of its handlers) are cancelled when the
// view leaves the tree.
class Task {
 public:
  struct promise_type {
    std::shared_ptr<TaskState> state;
    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct FinalAwaiter {
      bool await_ready() noexcept { return false; }
      void await_suspend(std::coroutine_handle<promise_type> h) noexcept;
      void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception();
  };

  Task(Task&& other) noexcept : handle_(other.handle_) { other.handle_ = {}; }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  Task& operator=(Task&&) = delete;
  // A task that was never started is destroyed with its object.
  ~Task();

  std::coroutine_handle<promise_type> release() {
    auto h = handle_;
    handle_ = {};
    return h;
  }

 private:
  explicit Task(std::coroutine_handle<promise_type> h) : handle_(h) {}
  std::coroutine_handle<promise_type> handle_;
};

// A handle that can cancel a task. Dropping it leaves the task running.
class TaskHandle {
 public:
  struct Status {
    bool cancelled = false;
    bool finished = false;
  };
  TaskHandle() = default;
  TaskHandle(std::weak_ptr<TaskState> state, std::shared_ptr<Status> status)
      : state_(std::move(state)), status_(std::move(status)) {}
  void cancel() const;
  // True while the task has neither finished nor been cancelled.
  bool isRunning() const;
  bool isCancelled() const;
  friend bool operator==(const TaskHandle& a, const TaskHandle& b) { return a.status_ == b.status_; }

 private:
  std::weak_ptr<TaskState> state_;
  std::shared_ptr<Status> status_;
};

// Waits `d` on the shared clock, on the main queue.
struct SleepAwaiter {
  Duration duration;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<Task::promise_type> h);
  void await_resume() const noexcept {}
};
inline SleepAwaiter sleep(Duration d) {
  return SleepAwaiter{d};
}

// Lets the main queue run what is waiting, then goes on.
inline SleepAwaiter yield() {
  return SleepAwaiter{Duration::zero()};
}

// Starts `body` on the main queue. The closure is kept alive for as long as the task runs, so
// the coroutine may use what it captured. Started from a view's handler, the task belongs to
// that view and ends with it; otherwise it runs until it returns.
TaskHandle spawn(std::function<Task()> body);
// Starts a task that belongs to `owner` (null: to nobody).
TaskHandle spawn(std::function<Task()> body, Node* owner);

// The number of tasks started and not yet finished or cancelled (tests).
int runningTaskCount();

}  // namespace tavro::ui
