/*
 * Writes UI messages to both stderr and the system log, with a variant that drops a text it has
 * already logged in this process.
 */
#include "Platform/UI/UiLog.h"

#include <cstdio>
#include <mutex>
#include <set>

#include "Platform/System/SystemLog.h"

namespace tavro::ui {

namespace {
constexpr const char* SUBSYSTEM = "com.kestrova.vezidive";
}

void uiLog(LogLevel level, const std::string& message) {
  const char* letter = level == LogLevel::info ? "I" : level == LogLevel::warning ? "W" : "E";
  std::fprintf(stderr, "%s UI: %s\n", letter, message.c_str());
  // Warnings reach the system log as errors; only the stderr letter tells them apart.
  SystemLog::write(SUBSYSTEM, "UI", level == LogLevel::info ? SystemLog::Level::info : SystemLog::Level::error,
                   message);
}

void uiLogOnce(LogLevel level, const std::string& message) {
  static std::mutex mutex;
  static std::set<std::string> seen;
  {
    std::lock_guard lock(mutex);
    if (!seen.insert(message).second) return;
  }
  uiLog(level, message);
}

}  // namespace tavro::ui
