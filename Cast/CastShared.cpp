/*
 * Chooses where the two processes meet and judges the time stamps they leave there. defaults() and
 * notifyFolder() both ask groupUsable() on each call, so preferences and notifications follow the
 * same test of the group folder.
 */
#include "Cast/CastShared.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>

#include "Platform/Dispatch/Clock.h"
#include "Platform/Storage/AppPaths.h"
#include "Platform/System/SystemLog.h"

namespace tavro::CastShared {

namespace fs = std::filesystem;

namespace {

// A folder we made for ourselves: a real folder (not a link), owned by us, closed to others.
bool privateToUs(const fs::path& dir) {
  struct stat st {};
  // lstat looks at a link itself, not its target, so a link to a good folder is refused; so is a
  // missing folder.
  if (::lstat(dir.c_str(), &st) != 0) return false;
  // No permission bit for group or others may be set: 0700 passes, 0750 leaves 050 and fails.
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

void warnOnce(const fs::path& dir) {
  static std::mutex m;
  static std::set<fs::path> warned;
  std::lock_guard lock(m);
  // insert() reports false for a folder already in the set, which keeps repeated checks from
  // filling the log.
  if (!warned.insert(dir).second) return;
  std::string msg =
      "app group folder " + dir.string() + " is not ours or is open to others — using this process's own preferences";
  SystemLog::write("com.kestrova.vezidive", "CastShared", SystemLog::Level::error, msg);
  std::fprintf(stderr, "W CastShared: %s\n", msg.c_str());
}

}  // namespace

bool groupUsable() {
  fs::path dir = AppPaths::appGroup(appGroup);
  if (privateToUs(dir)) return true;
  warnOnce(dir);
  return false;
}

UserDefaults& defaults() {
  return groupUsable() ? UserDefaults::suite(appGroup) : UserDefaults::standard();
}

fs::path notifyFolder() {
  if (groupUsable()) return AppPaths::appGroup(appGroup);
  fs::path own = AppPaths::preferences() / "notify";
  std::error_code ec;
  fs::create_directories(own, ec);
  return own;
}

double now() {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::shared().wallNow().time_since_epoch());
  return static_cast<double>(us.count()) / 1e6;
}

bool beatFresh(double beat, double at) {
  // With a beat at 100, 105.9 is fresh and 106 is not. A beat later than `at` gives a negative age
  // and counts as fresh.
  return at - beat < FRESH_S;
}

bool hostUsable(double hostAt, double startedAt) {
  // For a start at 1000, an address written at 910 is refused and one at 910.5 accepted, as is one
  // written after the start.
  return hostAt > startedAt - HOST_WINDOW_S;
}

}  // namespace tavro::CastShared
