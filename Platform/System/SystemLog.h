#pragma once

#include <functional>
#include <string>

namespace tavro {

// The system log: the journal where one runs, syslog(3) otherwise.
class SystemLog {
 public:
  enum class Level { info, error };

  // Writes `message` under `subsystem` (the journal's SYSLOG_IDENTIFIER) with `category` in a
  // field of its own (TAVRO_CATEGORY).
  static void write(const std::string& subsystem, const std::string& category, Level level, const std::string& message);

  // The stamp in front of a log line of ours: "MM-dd HH:mm:ss.SSS" in the local time zone.
  static std::string stamp(long long wallMs);

  // Tests: every write goes to `sink` instead of the system (null restores the system).
  using Sink = std::function<void(const std::string& subsystem, const std::string& category, Level level,
                                  const std::string& message)>;
  static void setSinkForTesting(Sink sink);
};

}  // namespace tavro
