#pragma once

#include <string>
#include <vector>

namespace tavro {

// The extension's log. Each line goes to the system log (the message alone, the tag as its
// category) and into the list "cast.log" of the app group, which keeps the newest 200 lines;
// the app drains that list into its own log. Lines have the app log's form:
// "MM-dd HH:mm:ss.SSS L Tag: message". Nothing is printed.
namespace CastTrace {

inline constexpr std::size_t MAX_LINES = 200;

void note(const std::string& tag, const std::string& message);
void warn(const std::string& tag, const std::string& message);
// Takes every line out of the shared list, oldest first; the list is gone afterwards. Append and
// drain are one step each under the preferences' file lock, also across the two processes, so no
// line is lost or returned twice.
std::vector<std::string> drain();

}  // namespace CastTrace

}  // namespace tavro
