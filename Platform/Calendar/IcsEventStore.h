#pragma once

#include <filesystem>
#include <optional>

#include "Platform/Calendar/EventStore.h"

namespace tavro {

// The user's calendars as iCalendar files (*.ics, read with libical) in one folder the user
// chooses: the folder under the preference FOLDER_KEY, else `calendar/` in the app's data folder
// (read at every use, so a change of the preference counts at once).
// Access is granted while the folder exists and can be read; asking for access makes the folder
// (private to the user) when it does not exist yet. Like a phone's calendar store it returns
// occurrences: recurring events (RRULE, RDATE, EXDATE, and occurrences moved with RECURRENCE-ID)
// are expanded inside the range, as RFC 5545 reads them: rules step on wall-clock fields, a time
// that occurs twice is the first, one in a gap takes the offset before it, and a DURATION's days
// are days of the calendar. An event without DTEND ends after its DURATION, or at its start (an
// all-day one after its day). Times without a zone, and all-day dates, are read in the device's
// time zone.
class IcsEventStore final : public EventStore {
 public:
  static constexpr const char* FOLDER_KEY = "calendar_folder";
  // Bounds on what one calendar file can make us do.
  static constexpr std::uintmax_t MAX_FILE_BYTES = 16u << 20;
  static constexpr int MAX_OCCURRENCES_PER_EVENT = 5000;
  // Steps of one rule inside one expansion; a rule without COUNT starts near the range, so only
  // a rule that counts from long ago walks this far.
  static constexpr int MAX_RULE_STEPS = 200000;

  // The folder the preference names, at each use.
  IcsEventStore();
  // Always this folder.
  explicit IcsEventStore(std::filesystem::path folder);

  static std::filesystem::path defaultFolder();
  std::filesystem::path folder() const;

  CalendarAccess authorizationStatus() override;
  // Answers on the global queue.
  void requestFullAccess(AccessAnswer done) override;
  std::vector<CalendarEvent> events(std::chrono::system_clock::time_point start,
                                    std::chrono::system_clock::time_point end) override;

  // The occurrences in one calendar text (tests and the file reader).
  static std::vector<CalendarEvent> eventsInText(const std::string& ics, std::chrono::system_clock::time_point start,
                                                 std::chrono::system_clock::time_point end);

 private:
  static CalendarAccess accessTo(const std::filesystem::path& folder);

  std::optional<std::filesystem::path> folder_;
};

}  // namespace tavro
