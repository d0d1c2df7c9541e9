/*
 * Keeps one process-wide record of the app's state, scene phase and background tasks, guarded by a
 * single mutex. The setters store a new value under the lock and announce it through a subject
 * once the lock is released. A background task is an entry in a map from id to expiry handler,
 * held from its begin until its end or a reset.
 */
#include "Platform/System/Application.h"

#include "Platform/System/SystemLog.h"

namespace tavro {

const char* toString(AppState s) {
  switch (s) {
    case AppState::active: return "active";
    case AppState::inactive: return "inactive";
    case AppState::background: return "background";
  }
  return "?";
}

const char* toString(ScenePhase p) {
  switch (p) {
    case ScenePhase::active: return "active";
    case ScenePhase::inactive: return "inactive";
    case ScenePhase::background: return "background";
  }
  return "?";
}

Application& Application::shared() {
  static Application* app = new Application();  // lives for the process
  return *app;
}

AppState Application::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

ScenePhase Application::scenePhase() const {
  std::lock_guard lock(mutex_);
  return phase_;
}

void Application::setState(AppState s) {
  {
    std::lock_guard lock(mutex_);
    // Setting the current value again returns here, so observers hear only real changes.
    if (state_ == s) return;
    state_ = s;
  }
  // Sent after unlocking because the mutex is not recursive: an observer calling `state()` on this
  // thread would otherwise deadlock.
  stateChanged_.send(s);
}

void Application::setScenePhase(ScenePhase p) {
  {
    std::lock_guard lock(mutex_);
    if (phase_ == p) return;
    phase_ = p;
  }
  scenePhaseChanged_.send(p);
}

bool Application::launchedInBackground() const {
  std::lock_guard lock(mutex_);
  return launchedInBackground_;
}

void Application::setLaunchedInBackground(bool v) {
  std::lock_guard lock(mutex_);
  launchedInBackground_ = v;
}

Application::BackgroundTaskId Application::beginBackgroundTask(const std::string& name,
                                                               std::function<void()> onExpiry) {
  std::lock_guard lock(mutex_);
  if (refuses_) return invalidTask;
  // Ids count up from 1, so none equals `invalidTask` (0); a refused request uses up no id and
  // records no name.
  BackgroundTaskId id = nextTask_++;
  held_[id] = std::move(onExpiry);
  if (recording_) begun_.push_back(name);
  return id;
}

void Application::endBackgroundTask(BackgroundTaskId id) {
  // Declared before the lock so that it is destroyed after it: whatever the handler captured is
  // released with the mutex free.
  std::function<void()> dropped;
  std::lock_guard lock(mutex_);
  auto it = held_.find(id);
  // An unknown id, `invalidTask` or a second end changes nothing.
  if (it == held_.end()) return;
  dropped = std::move(it->second);
  held_.erase(it);
}

void Application::openAppSettings() {
  {
    std::lock_guard lock(mutex_);
    ++settingsOpened_;
  }
  SystemLog::write("com.kestrova.vezidive", "Application", SystemLog::Level::info,
                   "asked to open the app's system settings page; this system has none");
}

int Application::appSettingsOpened() const {
  std::lock_guard lock(mutex_);
  return settingsOpened_;
}

std::vector<std::string> Application::backgroundTasksBegun() const {
  std::lock_guard lock(mutex_);
  return begun_;
}

void Application::recordBackgroundTasksForTesting(bool on) {
  std::lock_guard lock(mutex_);
  recording_ = on;
}

int Application::backgroundTasksHeld() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(held_.size());
}

void Application::setRefusesBackgroundTasksForTesting(bool r) {
  std::lock_guard lock(mutex_);
  refuses_ = r;
}

void Application::expireBackgroundTasksForTesting() {
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard lock(mutex_);
    // Copied because a handler that calls `endBackgroundTask` takes this mutex and erases its own
    // entry. A handler in the copy still runs if an earlier one ended its task.
    for (auto& [_, h] : held_) handlers.push_back(h);
  }
  // The handlers end their tasks themselves, as the system expects.
  for (auto& h : handlers) {
    if (h) h();
  }
}

// Observers are not told of the reset. `nextTask_` keeps counting: after tasks 1 and 2 the next is
// 3, so a late end of 2 cannot hit a new task.
void Application::resetForTesting() {
  std::lock_guard lock(mutex_);
  state_ = AppState::active;
  phase_ = ScenePhase::active;
  launchedInBackground_ = false;
  refuses_ = false;
  settingsOpened_ = 0;
  recording_ = true;
  held_.clear();
  begun_.clear();
}

}  // namespace tavro
