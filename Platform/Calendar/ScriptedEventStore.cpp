/*
 * Plays back a scripted calendar and counts the requests and fetches made of it. One mutex guards
 * all the state, so a test can change the script while other threads use the store.
 */
#include "Platform/Calendar/ScriptedEventStore.h"

#include "Platform/Dispatch/DispatchQueue.h"

namespace tavro {

ScriptedEventStore::ScriptedEventStore(CalendarAccess access) : access_(access) {}

void ScriptedEventStore::setAccess(CalendarAccess access) {
  std::lock_guard lock(mutex_);
  access_ = access;
}

void ScriptedEventStore::setAnswer(Answer answer) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(answer);
}

void ScriptedEventStore::setEvents(std::vector<CalendarEvent> events) {
  std::lock_guard lock(mutex_);
  events_ = std::move(events);
}

int ScriptedEventStore::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

int ScriptedEventStore::fetches() const {
  std::lock_guard lock(mutex_);
  return fetches_;
}

CalendarAccess ScriptedEventStore::authorizationStatus() {
  std::lock_guard lock(mutex_);
  return access_;
}

// An undecided access state takes on the scripted answer before this returns; one already decided
// stays as it is, though the callback still gets the scripted answer.
void ScriptedEventStore::requestFullAccess(AccessAnswer done) {
  Answer answer;
  {
    std::lock_guard lock(mutex_);
    ++requests_;
    // Copied under the lock, so a later setAnswer does not alter this reply. The callback runs
    // without the mutex and may call the store again.
    answer = answer_;
    if (access_ == CalendarAccess::notDetermined) {
      access_ = answer.granted ? CalendarAccess::fullAccess : CalendarAccess::denied;
    }
  }
  DispatchQueue::global([answer, done = std::move(done)] {
    if (done) done(answer.granted, answer.error);
  });
}

std::vector<CalendarEvent> ScriptedEventStore::events(std::chrono::system_clock::time_point start,
                                                      std::chrono::system_clock::time_point end) {
  std::lock_guard lock(mutex_);
  ++fetches_;
  std::vector<CalendarEvent> out;
  for (const CalendarEvent& e : events_) {
    if (overlaps(e, start, end)) out.push_back(e);
  }
  return out;
}

}  // namespace tavro
