/*
 * Names the calendar access states and tests whether an event touches a time range.
 */
#include "Platform/Calendar/EventStore.h"

namespace tavro {

const char* toString(CalendarAccess access) {
  switch (access) {
    case CalendarAccess::notDetermined: return "notDetermined";
    case CalendarAccess::restricted: return "restricted";
    case CalendarAccess::denied: return "denied";
    case CalendarAccess::fullAccess: return "fullAccess";
    case CalendarAccess::writeOnly: return "writeOnly";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

bool overlaps(const CalendarEvent& event, std::chrono::system_clock::time_point from,
              std::chrono::system_clock::time_point to) {
  if (event.start >= to) return false;
  // An event without length counts from its start, even exactly at from. A 10:00 to 11:00 event
  // misses a range starting at 11:00.
  if (event.end <= event.start) return event.start >= from;
  return event.end > from;
}

}  // namespace tavro
