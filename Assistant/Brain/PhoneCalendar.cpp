/*
 * Turns the events of a calendar store into text lines for a prompt. `upcoming` checks access,
 * works out a window of whole local days, fetches and sorts the events, and has `line` write each
 * one with its fields cleaned and cut. The store sits in one process-wide slot, created on first
 * use, and each caller takes its own shared pointer from it. Access must have been granted before
 * `upcoming` gives any lines; `requestAccess` starts that. `looksRelevant` touches neither the
 * store nor the permission.
 */
#include "Assistant/Brain/PhoneCalendar.h"

#include <unicode/gregocal.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <mutex>

#include "Assistant/Brain/BrainText.h"
#include "Assistant/Brain/PosixDate.h"
#include "Platform/Calendar/IcsEventStore.h"
#include "Platform/Dispatch/Clock.h"
#include "Platform/Log/LinkLog.h"

namespace tavro {

// Matched as substrings of the lower-cased question, so entries must be lower case and also hit
// inside words: "plan" matches "planet". The space in "may " keeps "maybe" from matching.
const std::array<const char*, 41> PhoneCalendar::HINTS = {
    "calendar", "plan",    "schedule",  "meeting",  "appointment",     "event",     "busy",
    "free",     "agenda",  "today",     "tonight",  "tomorrow",        "weekend",   "week",
    "monday",   "tuesday", "wednesday", "thursday", "friday",          "saturday",  "sunday",
    "birthday", "remind",  "when is",   "when's",   "what time is my", "do i have", "anything on",
    "date",     "january", "february",  "march",    "april",           "may ",      "june",
    "july",     "august",  "september", "october",  "november",        "december"};

namespace {

// The mutex guards the pointer only; calls on the store itself run outside it.
struct StoreSlot {
  std::mutex mutex;
  std::shared_ptr<EventStore> store;
};

StoreSlot& slot() {
  static StoreSlot* s = new StoreSlot();  // the answer thread may still read it during exit
  return *s;
}

UDate toUDate(std::chrono::system_clock::time_point t) {
  return static_cast<UDate>(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

// Line breaks of every kind would split one entry over several lines.
bool isControlOrBreak(UChar32 c) {
  const auto type = static_cast<UCharCategory>(u_charType(c));
  return type == U_CONTROL_CHAR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

// Lengths are UTF-16 units. With a limit of 200 and a surrogate pair on units 200 and 201, the cut
// moves back and 199 units remain.
icu::UnicodeString capped(const icu::UnicodeString& s, std::size_t max) {
  if (static_cast<std::size_t>(s.length()) <= max) return s;
  int32_t cut = static_cast<int32_t>(max);
  // Never leave half of a surrogate pair at the end.
  if (cut > 0 && U16_IS_LEAD(s.charAt(cut - 1))) --cut;
  return icu::UnicodeString(s, 0, cut);
}

// The field without control and line-break characters, not yet cut.
icu::UnicodeString withoutBreaks(const std::string& field) {
  const icu::UnicodeString in = icu::UnicodeString::fromUTF8(field);
  icu::UnicodeString kept;
  for (int32_t i = 0; i < in.length(); i = in.moveIndex32(i, 1)) {
    const UChar32 c = in.char32At(i);
    // Dropped characters leave no space behind: "Room 1", a line feed and "Floor 2" become "Room
    // 1Floor 2".
    if (!isControlOrBreak(c)) kept.append(c);
  }
  return kept;
}

// Trimmed before it is cut, so that padding cannot push the place out of its line.
std::string trimmedLocation(const std::string& location) {
  std::string out;
  capped(BrainText::unicodeTrim(withoutBreaks(location)), PhoneCalendar::MAX_FIELD).toUTF8String(out);
  return out;
}

}  // namespace

std::string PhoneCalendar::clean(const std::string& field) {
  std::string out;
  capped(withoutBreaks(field), MAX_FIELD).toUTF8String(out);
  return out;
}

// Returned by value, so a caller's store stays alive even if the slot is given another one
// meanwhile.
std::shared_ptr<EventStore> PhoneCalendar::store() {
  StoreSlot& s = slot();
  std::lock_guard lock(s.mutex);
  if (!s.store) s.store = std::make_shared<IcsEventStore>();
  return s.store;
}

void PhoneCalendar::setStoreForTesting(std::shared_ptr<EventStore> next) {
  StoreSlot& s = slot();
  std::lock_guard lock(s.mutex);
  s.store = std::move(next);
}

bool PhoneCalendar::hasAccess() {
  return store()->authorizationStatus() == CalendarAccess::fullAccess;
}

void PhoneCalendar::requestAccess() {
  // One local pointer keeps the status check and the request on the same store. Once the user has
  // decided, further calls do nothing.
  std::shared_ptr<EventStore> s = store();
  if (s->authorizationStatus() != CalendarAccess::notDetermined) return;
  s->requestFullAccess([](bool granted, const std::optional<std::string>& error) {
    std::string line = std::string("calendar access ") + (granted ? "granted" : "refused");
    if (error) line += " (" + *error + ")";
    LinkLog::note(TAG, line);
  });
}

bool PhoneCalendar::looksRelevant(const std::optional<std::string>& question) {
  if (!question) return false;
  std::string lower;
  // The root locale keeps the result independent of the device: under Turkish rules the "I" of
  // "FRIDAY" would become a dotless letter and miss its hint.
  icu::UnicodeString::fromUTF8(*question).toLower(icu::Locale::getRoot()).toUTF8String(lower);
  return std::any_of(HINTS.begin(), HINTS.end(),
                     [&](const char* hint) { return lower.find(hint) != std::string::npos; });
}

// A timed event reads "Tue 3 Jun 09:00-09:30: Dentist @ Main Street", an all-day one "Tue 3 Jun,
// all day: Holiday". The end shows its time only, even when it falls on another day.
std::string PhoneCalendar::line(const CalendarEvent& event) {
  std::string out = posixDate("EEE d MMM", event.start);
  if (event.allDay) {
    out += ", all day: ";
  } else {
    out += " " + posixDate("HH:mm", event.start) + "-" + posixDate("HH:mm", event.end) + ": ";
  }
  const std::string title = event.title ? clean(*event.title) : std::string();
  out += title.empty() ? "(no title)" : title;
  if (event.location) {
    const std::string where = trimmedLocation(*event.location);
    if (!where.empty()) out += " @ " + where;
  }
  out += '\n';
  return out;
}

// None means no access or a failed date calculation; an empty string means access but no events in
// the window.
std::optional<std::string> PhoneCalendar::upcoming() {
  if (!hasAccess()) {
    LinkLog::note(TAG, "no calendar permission");
    return std::nullopt;
  }
  // ICU calls that receive a failed status return without work, so one check after the last of
  // them covers the whole calculation.
  UErrorCode status = U_ZERO_ERROR;
  icu::GregorianCalendar cal(icu::TimeZone::createDefault(), status);
  cal.setTime(toUDate(Clock::shared().wallNow()), status);
  cal.set(UCAL_HOUR_OF_DAY, 0);
  cal.set(UCAL_MINUTE, 0);
  cal.set(UCAL_SECOND, 0);
  cal.set(UCAL_MILLISECOND, 0);
  const UDate dayStart = cal.getTime(status);
  // Adding calendar days rather than 14 times 24 hours keeps the end at local midnight when the
  // clocks change inside the window.
  cal.add(UCAL_DATE, DAYS, status);
  const UDate windowEnd = cal.getTime(status);
  if (U_FAILURE(status)) return std::nullopt;
  auto toPoint = [](UDate ms) {
    const auto whole = static_cast<std::int64_t>(std::clamp(ms, -1e15, 1e15));
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(whole));
  };

  std::vector<CalendarEvent> events = store()->events(toPoint(dayStart), toPoint(windowEnd));
  // Sorting comes before the cap, so the earliest MAX_EVENTS are the ones kept. Events with equal
  // starts stay in the store's order.
  std::stable_sort(events.begin(), events.end(),
                   [](const CalendarEvent& a, const CalendarEvent& b) { return a.start < b.start; });
  std::string lines;
  int count = 0;
  for (const CalendarEvent& e : events) {
    if (count >= MAX_EVENTS) break;
    lines += line(e);
    ++count;
  }
  LinkLog::note(TAG, std::to_string(count) + " event(s) in the next " + std::to_string(DAYS) + " days");
  return lines;
}

}  // namespace tavro
