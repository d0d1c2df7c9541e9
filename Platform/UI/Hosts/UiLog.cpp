/*
 * Sends interface messages to the app's log, mapping each level to its own call; the once-only
 * form first checks a set of texts shared by the whole process.
 */
#include "Platform/UI/Hosts/UiLog.h"

#include <mutex>
#include <set>

#include "Platform/Log/LinkLog.h"

namespace tavro::ui {

namespace {
constexpr const char* TAG = "UI";
}

void uiLog(LogLevel level, const std::string& message) {
  switch (level) {
    case LogLevel::info: LinkLog::note(TAG, message); break;
    case LogLevel::warning: LinkLog::warn(TAG, message); break;
    case LogLevel::error: LinkLog::error(TAG, message); break;
  }
}

void uiLogOnce(LogLevel level, const std::string& message) {
  static std::mutex mutex;
  static std::set<std::string> seen;
  {
    std::lock_guard lock(mutex);
    // The level is not part of the key, so the same text at another level stays silent.
    if (!seen.insert(message).second) return;
  }
  uiLog(level, message);
}

}  // namespace tavro::ui
