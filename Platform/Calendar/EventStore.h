#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavro {

enum class CalendarAccess { notDetermined, restricted, denied, fullAccess, writeOnly };

const char* toString(CalendarAccess access);

// One occurrence of an event: a recurring event appears once per occurrence.
struct CalendarEvent {
  bool allDay = false;
  std::chrono::system_clock::time_point start;
  std::chrono::system_clock::time_point end;
  std::optional<std::string> title;     // UTF-8, as the calendar holds it
  std::optional<std::string> location;  // UTF-8, as the calendar holds it
};

// The user's calendars as the assistant reads them: the access decision, the request for full
// access, and the occurrences of a date range.
class EventStore {
 public:
  using AccessAnswer = std::function<void(bool granted, const std::optional<std::string>& error)>;

  virtual ~EventStore() = default;

  // Read anew on every call.
  virtual CalendarAccess authorizationStatus() = 0;
  // Asks for full read access; `done` comes later, on a thread of the store's choosing.
  virtual void requestFullAccess(AccessAnswer done) = 0;
  // The occurrences that overlap [start, end), in all calendars, in no particular order; an
  // occurrence without length counts when it starts inside the range.
  virtual std::vector<CalendarEvent> events(std::chrono::system_clock::time_point start,
                                            std::chrono::system_clock::time_point end) = 0;
};

// Whether an occurrence [start, end) belongs to the range [from, to).
bool overlaps(const CalendarEvent& event, std::chrono::system_clock::time_point from,
              std::chrono::system_clock::time_point to);

}  // namespace tavro
