/*
 * Keeps a short log as a JSON list in the shared preferences. note() and warn() go through
 * write(), which appends one line and trims the list inside a single modify() call; drain()
 * empties the list the same way. One mutex covers both paths within the process.
 */
#include "Cast/CastTrace.h"

#include <mutex>

#include "Cast/CastShared.h"
#include "Platform/Dispatch/Clock.h"
#include "Platform/System/SystemLog.h"

namespace tavro::CastTrace {

namespace {

// A local static is built at its first use, so logging works even while other statics are still
// being set up.
std::mutex& lock() {
  static std::mutex m;
  return m;
}

std::vector<std::string> linesOf(const std::optional<UserDefaults::Json>& v) {
  std::vector<std::string> out;
  if (!v || !v->is_array()) return out;
  for (const auto& item : *v) {
    // One item of another type discards the whole list, including texts already collected.
    if (!item.is_string()) return {};  // not a list of texts: counts as empty
    out.push_back(item.get<std::string>());
  }
  return out;
}

void write(char level, const std::string& tag, const std::string& msg) {
  SystemLog::write("com.kestrova.vezidive", tag, level == 'W' ? SystemLog::Level::error : SystemLog::Level::info, msg);
  std::string line = SystemLog::stamp(Clock::shared().wallMs()) + " " + level + " " + tag + ": " + msg;
  std::lock_guard guard(lock());
  CastShared::defaults().modify(CastShared::Key::log, [&](std::optional<UserDefaults::Json>& v) {
    std::vector<std::string> lines = linesOf(v);
    lines.push_back(line);
    // Trimming comes after the append, so the new line stays and the oldest go: 201 lines lose the
    // first one.
    if (lines.size() > MAX_LINES) lines.erase(lines.begin(), lines.end() - MAX_LINES);
    v = UserDefaults::Json(lines);
  });
}

}  // namespace

void note(const std::string& tag, const std::string& message) {
  write('I', tag, message);
}

void warn(const std::string& tag, const std::string& message) {
  write('W', tag, message);
}

std::vector<std::string> drain() {
  std::vector<std::string> out;
  std::lock_guard guard(lock());
  CastShared::defaults().modify(CastShared::Key::log, [&](std::optional<UserDefaults::Json>& v) {
    out = linesOf(v);
    // The copy is taken before the reset, within the same modify() call, so an append falls either
    // wholly before or wholly after the drain.
    v.reset();
  });
  return out;
}

}  // namespace tavro::CastTrace
