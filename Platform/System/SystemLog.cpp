/*
 * Sends a message to one destination: the test sink if set, else the systemd journal if its socket
 * exists, else syslog.
 */
#include "Platform/System/SystemLog.h"

#include <sys/stat.h>
#include <syslog.h>
#include <systemd/sd-journal.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

namespace tavro {

namespace {

// A static inside a function is built at first use, so logging works even during the start-up of
// other globals.
std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<SystemLog::Sink>& sinkSlot() {
  static std::shared_ptr<SystemLog::Sink> sink;
  return sink;
}

bool journalRuns() {
  // Checked once; the answer then holds for the life of the process.
  static const bool runs = [] {
    struct stat st {};
    return ::stat("/run/systemd/journal/socket", &st) == 0;
  }();
  return runs;
}

}  // namespace

void SystemLog::write(const std::string& subsystem, const std::string& category, Level level,
                      const std::string& message) {
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(sinkMutex());
    // The shared pointer keeps the sink alive after unlocking, so it runs outside the lock and may
    // itself log or be replaced meanwhile.
    sink = sinkSlot();
  }
  if (sink) {
    (*sink)(subsystem, category, level, message);
    return;
  }
  int priority = level == Level::error ? LOG_ERR : LOG_INFO;
  if (journalRuns()) {
    sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%d", priority, "SYSLOG_IDENTIFIER=%s", subsystem.c_str(),
                    "TAVRO_CATEGORY=%s", category.c_str(), nullptr);
    return;
  }
  static std::once_flag opened;
  // openlog keeps the pointer it is given, so the text must be static. The first subsystem to get
  // here names the process in syslog from then on.
  static std::string ident;
  std::call_once(opened, [&] {
    ident = subsystem;
    ::openlog(ident.c_str(), LOG_NDELAY, LOG_USER);
  });
  ::syslog(priority, "%s: %s", category.c_str(), message.c_str());
}

std::string SystemLog::stamp(long long wallMs) {
  std::time_t secs = static_cast<std::time_t>(wallMs / 1000);
  int ms = static_cast<int>(wallMs % 1000);
  // Division rounds toward zero, so times before 1970 need a borrow: -1 gives second 0 and -1 ms,
  // corrected to second -1 and 999 ms.
  if (ms < 0) {
    ms += 1000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d-%02d %02d:%02d:%02d.%03d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                tm.tm_sec, ms);
  return buf;
}

void SystemLog::setSinkForTesting(Sink sink) {
  std::lock_guard lock(sinkMutex());
  // An empty function clears the slot, which brings back the system's log.
  sinkSlot() = sink ? std::make_shared<Sink>(std::move(sink)) : nullptr;
}

}  // namespace tavro
