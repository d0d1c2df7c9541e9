#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Observe/Subject.h"

namespace tavro {

enum class AppState { active, inactive, background };
enum class ScenePhase { active, inactive, background };

const char* toString(AppState state);
const char* toString(ScenePhase phase);

// The application's state as the system sees it, and the system's background time. The window
// feeds focus and minimise in; tests set the state directly.
class Application {
 public:
  using BackgroundTaskId = std::int64_t;
  static constexpr BackgroundTaskId invalidTask = 0;

  static Application& shared();

  // Readable from any thread.
  AppState state() const;
  ScenePhase scenePhase() const;
  // Main thread. Announces the change on the subject (on the calling thread) when it differs.
  void setState(AppState state);
  void setScenePhase(ScenePhase phase);
  Subject<AppState>& stateChanged() { return stateChanged_; }
  Subject<ScenePhase>& scenePhaseChanged() { return scenePhaseChanged_; }
  // Whether the app was started in the background (for example to finish transfers).
  bool launchedInBackground() const;
  void setLaunchedInBackground(bool value);

  // Main thread. Asks for running time in the background; `invalidTask` when refused. On Linux
  // nothing suspends the process, so a task only counts; `onExpiry` runs (on the main thread)
  // when the time is declared over, which only tests do.
  BackgroundTaskId beginBackgroundTask(const std::string& name, std::function<void()> onExpiry);
  void endBackgroundTask(BackgroundTaskId id);

  // The address that stands for the app's page in the system settings: opening it through
  // `UrlOpener` (or a view's openURL) comes to `openAppSettings`.
  static constexpr const char* OPEN_SETTINGS_URL = "app-settings:";

  // Opens the app's page in the system settings. A Linux desktop has no such page, so the request
  // only goes to the system log; it is counted for tests.
  void openAppSettings();
  int appSettingsOpened() const;

  // Tests: the names of tasks begun while recording, in order; the tasks still held; refuse new
  // tasks; declare the background time of every held task over (their expiry handlers run now).
  // The names are kept only while a test records them (from `resetForTesting` on), never
  // through a whole run of the app.
  std::vector<std::string> backgroundTasksBegun() const;
  void recordBackgroundTasksForTesting(bool on);
  int backgroundTasksHeld() const;
  void setRefusesBackgroundTasksForTesting(bool refuses);
  void expireBackgroundTasksForTesting();
  void resetForTesting();

 private:
  Application() = default;

  mutable std::mutex mutex_;
  AppState state_ = AppState::active;
  ScenePhase phase_ = ScenePhase::active;
  bool launchedInBackground_ = false;
  bool refuses_ = false;
  int settingsOpened_ = 0;
  bool recording_ = false;
  BackgroundTaskId nextTask_ = 1;
  std::map<BackgroundTaskId, std::function<void()>> held_;
  std::vector<std::string> begun_;
  Subject<AppState> stateChanged_;
  Subject<ScenePhase> scenePhaseChanged_;
};

}  // namespace tavro
