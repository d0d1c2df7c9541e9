#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Calendar/EventStore.h"

namespace tavro {

// The wearer's upcoming events for the language model: asks once for calendar access, tells
// whether a question looks calendar-related, and renders the next DAYS days as one short line per
// occurrence. Titles and locations come from third parties and go into a prompt, so control
// characters are taken out of them and each is cut to MAX_FIELD UTF-16 units.
class PhoneCalendar final {
 public:
  static constexpr const char* TAG = "PhoneCalendar";
  static constexpr int DAYS = 14;
  static constexpr int MAX_EVENTS = 40;
  static constexpr std::size_t MAX_FIELD = 200;
  static const std::array<const char*, 41> HINTS;

  PhoneCalendar() = delete;

  // Full read access, read anew on every call.
  static bool hasAccess();
  // Asks for full access when the user has not decided yet; the answer is only logged.
  static void requestAccess();
  static bool looksRelevant(const std::optional<std::string>& question);
  // The lines of the next DAYS days from the start of today, or none without access.
  static std::optional<std::string> upcoming();

  // One event line, with its line feed (in the device's time zone).
  static std::string line(const CalendarEvent& event);
  // A title or location made safe for the one-event-per-line layout.
  static std::string clean(const std::string& field);

  // The store used from now on (tests); none goes back to the iCalendar folder.
  static void setStoreForTesting(std::shared_ptr<EventStore> store);

 private:
  static std::shared_ptr<EventStore> store();
};

}  // namespace tavro
