/*
 * Keeps one system background task open while at least one body runs. Callers only change a count
 * under the lock; the first begin and the last end post the real work to the main queue. The count
 * may have changed again by the time a post runs, so each post checks the state anew.
 */
#include "Assistant/Brain/BgHold.h"

#include <mutex>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Log/LinkLog.h"
#include "Platform/System/Application.h"

namespace tavro {

namespace {

struct HoldState {
  std::mutex lock;
  std::int64_t holders = 0;                                       // under `lock`
  Application::BackgroundTaskId task = Application::invalidTask;  // main thread only
};

HoldState& state() {
  static HoldState* s = new HoldState();  // worker threads may still end holds during exit
  return *s;
}

}  // namespace

std::int64_t BgHold::holders() {
  HoldState& s = state();
  std::lock_guard guard(s.lock);
  return s.holders;
}

void BgHold::begin(const std::string& name) {
  HoldState& s = state();
  bool first;
  {
    std::lock_guard guard(s.lock);
    first = ++s.holders == 1;
  }
  if (!first) return;
  DispatchQueue::main().async([name] {
    HoldState& st = state();
    // If the count goes 1, 0, 1 before the main queue runs, the posted end sees a holder and keeps
    // the task, and this post finds it still set.
    if (st.task != Application::invalidTask) return;
    st.task = Application::shared().beginBackgroundTask(name, [name] {
      // The count is left alone, as the bodies are still running; the last end() then finds no
      // task to give back.
      HoldState& expiring = state();
      LinkLog::warn("PhoneBrain", "background time ran out during " + name);
      Application::shared().endBackgroundTask(expiring.task);
      expiring.task = Application::invalidTask;
    });
  });
}

void BgHold::end() {
  HoldState& s = state();
  bool last;
  {
    std::lock_guard guard(s.lock);
    last = --s.holders == 0;
  }
  if (!last) return;
  DispatchQueue::main().async([] {
    HoldState& st = state();
    {
      std::lock_guard guard(st.lock);
      if (st.holders > 0) return;  // a new body began meanwhile and keeps the task
    }
    if (st.task == Application::invalidTask) return;
    Application::shared().endBackgroundTask(st.task);
    st.task = Application::invalidTask;
  });
}

void BgHold::run(const std::string& name, const std::function<void()>& body) {
  begin(name);
  // A destructor also runs when `body` throws; a missed end() would keep the count above 0 and the
  // task would not be given back.
  struct EndOnExit {
    ~EndOnExit() { BgHold::end(); }
  } guard;
  body();
}

}  // namespace tavro
