#pragma once

#include <mutex>

#include "Platform/Calendar/EventStore.h"

namespace tavro {

// A calendar for tests: a given access state, a scripted answer to the access request (given on
// the global queue, as the system answers on a thread of its own), and a fixed list of
// occurrences returned in the order given.
class ScriptedEventStore final : public EventStore {
 public:
  struct Answer {
    bool granted = true;
    std::optional<std::string> error;
  };

  explicit ScriptedEventStore(CalendarAccess access = CalendarAccess::fullAccess);

  void setAccess(CalendarAccess access);
  void setAnswer(Answer answer);
  void setEvents(std::vector<CalendarEvent> events);
  int requests() const;
  int fetches() const;

  CalendarAccess authorizationStatus() override;
  void requestFullAccess(AccessAnswer done) override;
  std::vector<CalendarEvent> events(std::chrono::system_clock::time_point start,
                                    std::chrono::system_clock::time_point end) override;

 private:
  mutable std::mutex mutex_;
  CalendarAccess access_;
  Answer answer_;
  std::vector<CalendarEvent> events_;
  int requests_ = 0;
  int fetches_ = 0;
};

}  // namespace tavro
