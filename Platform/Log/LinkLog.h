#pragma once

#include <string>

namespace tavro {

// The one log of the app. Each line goes to standard output, to the system log (the message
// alone, the tag as its category) and into a ring of the last 2000 lines that the logs and
// diagnostics screens read back.
class LinkLog {
 public:
  static constexpr const char* subsystem = "com.kestrova.vezidive";
  static constexpr std::size_t max = 2000;

  static void note(const std::string& tag, const std::string& message);
  static void warn(const std::string& tag, const std::string& message);
  static void error(const std::string& tag, const std::string& message);

  // The ring's lines joined with "\n" (none after the last).
  static std::string text();
  static void clear();

  // The stamp of a line: "MM-dd HH:mm:ss.SSS" in the local time zone.
  static std::string stamp(long long wallMs);
};

}  // namespace tavro
