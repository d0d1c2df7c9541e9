/*
 * Runs coroutines for views on the main queue and manages the life of their frames. spawn()
 * creates a suspended coroutine, ties its promise to a shared TaskState and resumes it; each sleep
 * then arms a timer that resumes it again. The promise owns the state and the state points back at
 * the frame, so both last until the frame is destroyed: at its end, by a cancel while it waits, or
 * at the first wait after a cancel.
 */
#include "Platform/UI/Tree/Task.h"

#include <atomic>

#include "Platform/UI/Hosts/UiLog.h"
#include "Platform/UI/Tree/Environment.h"
#include "Platform/UI/Tree/Node.h"

namespace tavro::ui {

struct TaskState {
  TaskState() { ++count(); }
  ~TaskState() { --count(); }
  static std::atomic<int>& count() {
    static std::atomic<int> c{0};
    return c;
  }

  std::function<Task()> body;
  std::coroutine_handle<Task::promise_type> handle;
  Timer timer;
  Node* owner = nullptr;
  std::shared_ptr<TaskHandle::Status> status = std::make_shared<TaskHandle::Status>();
  bool running = false;
};

namespace {

void destroyFrame(TaskState& st) {
  auto h = st.handle;
  // Cleared before destroying, because destructors in the frame may run code that comes back to
  // this task.
  st.handle = {};
  if (h) h.destroy();
}

void resumeTask(const std::shared_ptr<TaskState>& st) {
  if (st->status->cancelled || st->status->finished || !st->handle) return;
  // Tells cancel() that the coroutine is executing, so its frame must not be destroyed under it.
  st->running = true;
  {
    NodeScope scope(st->owner);
    st->handle.resume();
  }
  st->running = false;
}

}  // namespace

Task::~Task() {
  if (handle_) handle_.destroy();
}

void Task::promise_type::FinalAwaiter::await_suspend(std::coroutine_handle<promise_type> h) noexcept {
  auto st = h.promise().state;  // keeps the state while the frame goes
  if (st) {
    st->status->finished = true;
    st->timer.cancel();
    st->handle = {};
  }
  h.destroy();
}

void Task::promise_type::unhandled_exception() {
  try {
    throw;
  } catch (const std::exception& e) {
    uiLog(LogLevel::error, std::string("a task ended with an exception: ") + e.what());
  } catch (...) {
    uiLog(LogLevel::error, "a task ended with an exception");
  }
}

void SleepAwaiter::await_suspend(std::coroutine_handle<Task::promise_type> h) {
  std::shared_ptr<TaskState> st = h.promise().state;
  if (!st || st->status->cancelled) {
    // Cancelled while it ran: it goes here, at its first wait, and never comes back.
    if (st) {
      destroyFrame(*st);
    } else {
      h.destroy();
    }
    return;
  }
  // The timer is stored in the state, so a strong capture would make the state own itself.
  std::weak_ptr<TaskState> weak = st;
  st->timer = DispatchQueue::main().timer(duration, [weak] {
    if (auto s = weak.lock()) resumeTask(s);
  });
}

void TaskHandle::cancel() const {
  auto st = state_.lock();
  if (!st || st->status->cancelled || st->status->finished) return;
  st->status->cancelled = true;
  st->timer.cancel();
  // A task that cancels itself keeps its frame until its next sleep or its end.
  if (!st->running) destroyFrame(*st);
}

bool TaskHandle::isRunning() const {
  return status_ && !status_->cancelled && !status_->finished && !state_.expired();
}

bool TaskHandle::isCancelled() const {
  return status_ && status_->cancelled;
}

TaskHandle spawn(std::function<Task()> body) {
  return spawn(std::move(body), currentNode());
}

TaskHandle spawn(std::function<Task()> body, Node* owner) {
  auto st = std::make_shared<TaskState>();
  st->body = std::move(body);
  st->owner = owner;
  Task task = st->body();
  auto h = task.release();
  if (!h) return {};
  h.promise().state = st;
  st->handle = h;
  TaskHandle handle(st, st->status);
  // Handed over before the first step, which may already finish the task.
  if (owner) owner->adoptTask(handle);
  resumeTask(st);
  return handle;
}

int runningTaskCount() {
  return TaskState::count().load();
}

}  // namespace tavro::ui
