#include "Platform/Calendar/IcsEventStore.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include "Platform/Calendar/IcsTime.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Storage/AppPaths.h"
#include "Platform/Storage/Files.h"
#include "Platform/Storage/UserDefaults.h"

namespace tavro {

namespace {

using ics::DAY;
using ics::Seconds;
using TimePoint = std::chrono::system_clock::time_point;

void keepLibicalFromAborting() {
  static std::once_flag once;
  std::call_once(once, [] { icalerror_set_errors_are_fatal(0); });
}

Seconds toSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
// The clock counts nanoseconds in 64 bits (years 1678 to 2262); calendar files may name any year.
TimePoint fromSeconds(Seconds s) {
  constexpr Seconds LIMIT = 9'000'000'000;
  return TimePoint(std::chrono::seconds(std::clamp(s, -LIMIT, LIMIT)));
}

// A TZID names a VTIMEZONE of the calendar, else a zone of the time-zone database.
icaltimetype zoned(icaltimetype t, icalcomponent* calendar, icalproperty* prop) {
  if (t.is_date || icaltime_is_utc(t)) return t;
  const char* tzid = icalproperty_get_parameter_as_string(prop, "TZID");
  if (!tzid) return t;
  icaltimezone* zone = calendar ? icalcomponent_get_timezone(calendar, tzid) : nullptr;
  if (!zone) zone = icaltimezone_get_builtin_timezone(tzid);
  if (!zone) zone = icaltimezone_get_builtin_timezone_from_tzid(tzid);
  if (zone) t.zone = zone;
  return t;
}

struct Instants {
  std::set<Seconds> times;
  std::set<std::int64_t> days;  // DATE values match a whole day

  void add(const icaltimetype& t, const ics::Zones& zones) {
    if (t.is_date) {
      days.insert(ics::civilDays(t.year, t.month, t.day));
    } else {
      times.insert(zones.instant(t));
    }
  }
  bool has(const icaltimetype& t, Seconds at) const {
    return times.count(at) > 0 || days.count(ics::civilDays(t.year, t.month, t.day)) > 0;
  }
};

struct Vevent {
  icalcomponent* comp = nullptr;
  icaltimetype start{};
  bool allDay = false;
  // The length: exact seconds from DTEND (or DURATION's hours, minutes and seconds), and the
  // nominal days of DURATION, which keep the wall-clock time across a change of offset.
  Seconds lengthSecs = 0;
  int lengthDays = 0;
  std::optional<std::string> title, location;
  std::optional<icaltimetype> recurrenceId;
};

std::optional<std::string> text(const char* value) {
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<Vevent> readVevent(icalcomponent* calendar, icalcomponent* comp, const ics::Zones& zones) {
  icalproperty* startProp = icalcomponent_get_first_property(comp, ICAL_DTSTART_PROPERTY);
  if (!startProp) return std::nullopt;
  Vevent ev;
  ev.comp = comp;
  ev.start = zoned(icalproperty_get_dtstart(startProp), calendar, startProp);
  if (icaltime_is_null_time(ev.start) || !icaltime_is_valid_time(ev.start)) return std::nullopt;
  ev.allDay = ev.start.is_date != 0;
  const Seconds startAt = zones.instant(ev.start);
  bool lengthGiven = false;

  if (icalproperty* endProp = icalcomponent_get_first_property(comp, ICAL_DTEND_PROPERTY)) {
    const icaltimetype end = zoned(icalproperty_get_dtend(endProp), calendar, endProp);
    if (!icaltime_is_null_time(end)) {
      lengthGiven = true;
      if (ev.allDay && end.is_date) {
        const std::int64_t days =
            ics::civilDays(end.year, end.month, end.day) - ics::civilDays(ev.start.year, ev.start.month, ev.start.day);
        ev.lengthDays = static_cast<int>(std::clamp<std::int64_t>(days, 0, 100000));
      } else if (ev.allDay) {
        ev.lengthDays = static_cast<int>(std::clamp<Seconds>((zones.instant(end) - startAt) / DAY, 0, 100000));
      } else {
        ev.lengthSecs = std::max<Seconds>(0, zones.instant(end) - startAt);
      }
    }
  } else if (icalproperty* durProp = icalcomponent_get_first_property(comp, ICAL_DURATION_PROPERTY)) {
    const icaldurationtype dur = icalproperty_get_duration(durProp);
    lengthGiven = true;
    if (!dur.is_neg) {
      const auto days = static_cast<Seconds>(dur.weeks) * 7 + dur.days;
      const Seconds exact = static_cast<Seconds>(dur.hours) * 3600 + dur.minutes * 60 + dur.seconds;
      if (ev.allDay) {
        ev.lengthDays = static_cast<int>(std::clamp<Seconds>(days + exact / DAY, 0, 100000));
      } else {
        ev.lengthDays = static_cast<int>(std::clamp<Seconds>(days, 0, 100000));
        ev.lengthSecs = exact;
      }
    }
  }
  // RFC 5545: a date without an end or a duration takes the one day.
  if (ev.allDay && !lengthGiven) ev.lengthDays = 1;

  if (icalproperty* rid = icalcomponent_get_first_property(comp, ICAL_RECURRENCEID_PROPERTY)) {
    const icaltimetype t = zoned(icalproperty_get_recurrenceid(rid), calendar, rid);
    if (!icaltime_is_null_time(t)) ev.recurrenceId = t;
  }
  ev.title = text(icalcomponent_get_summary(comp));
  ev.location = text(icalcomponent_get_location(comp));
  return ev;
}

// An occurrence starting at the wall-clock fields `at` (in the event's zone).
CalendarEvent occurrence(const Vevent& ev, const icaltimetype& at, const ics::Zones& zones) {
  CalendarEvent out;
  out.allDay = ev.allDay;
  out.title = ev.title;
  out.location = ev.location;
  const Seconds start = zones.instant(at);
  out.start = fromSeconds(start);
  if (ev.allDay) {
    out.end = fromSeconds(zones.instant(ics::fromWallSeconds(ics::wallSeconds(at) + ev.lengthDays * DAY, true)));
  } else if (ev.lengthDays > 0) {
    icaltimetype end = ics::fromWallSeconds(ics::wallSeconds(at) + ev.lengthDays * DAY, false);
    end.zone = at.zone;
    out.end = fromSeconds(zones.instant(end) + ev.lengthSecs);
  } else {
    out.end = fromSeconds(start + ev.lengthSecs);
  }
  return out;
}

// How far an occurrence can reach past its start, generously: whole days for the nominal ones
// and one more day for any change of offset.
Seconds reachOf(const Vevent& ev) {
  return (ev.lengthDays + 1) * DAY + ev.lengthSecs;
}

// The rule's period in wall-clock seconds, for the frequencies whose periods are of one length.
std::optional<Seconds> fixedPeriod(const icalrecurrencetype& rule) {
  const Seconds n = std::max<short>(rule.interval, 1);
  switch (rule.freq) {
    case ICAL_SECONDLY_RECURRENCE: return n;
    case ICAL_MINUTELY_RECURRENCE: return n * 60;
    case ICAL_HOURLY_RECURRENCE: return n * 3600;
    case ICAL_DAILY_RECURRENCE: return n * DAY;
    case ICAL_WEEKLY_RECURRENCE: return n * 7 * DAY;
    default: return std::nullopt;
  }
}

// The rule's start moved forward by whole periods, by arithmetic on its phase, to at least one
// period before `target` (both wall-clock fields of the event's zone): every occurrence from
// the target on is one of the rule as started from there, whatever the distance. The start
// itself when it is not far enough behind or cannot move (a 29 February or a 31st that the
// moved year or month lacks stays in place).
icaltimetype movedStart(const icalrecurrencetype& rule, const icaltimetype& start, const icaltimetype& target) {
  const Seconds startWall = ics::wallSeconds(start);
  const Seconds targetWall = ics::wallSeconds(target);
  if (targetWall <= startWall) return start;
  if (auto period = fixedPeriod(rule)) {
    const Seconds periods = (targetWall - startWall) / *period - 1;
    if (periods <= 0) return start;
    icaltimetype moved = ics::fromWallSeconds(startWall + periods * *period, start.is_date != 0);
    moved.zone = start.zone;
    return moved;
  }
  const std::int64_t interval = std::max<short>(rule.interval, 1);
  std::int64_t months;
  if (rule.freq == ICAL_MONTHLY_RECURRENCE) {
    months = interval;
  } else if (rule.freq == ICAL_YEARLY_RECURRENCE) {
    months = 12 * interval;
  } else {
    return start;
  }
  const std::int64_t between =
      (std::int64_t{target.year} * 12 + target.month) - (std::int64_t{start.year} * 12 + start.month);
  for (std::int64_t periods = between / months - 1; periods > 0 && periods > between / months - 9; --periods) {
    const std::int64_t index = std::int64_t{start.year} * 12 + (start.month - 1) + periods * months;
    const std::int64_t year = index >= 0 ? index / 12 : (index - 11) / 12;
    const int month = static_cast<int>(index - year * 12) + 1;
    if (start.day > icaltime_days_in_month(month, static_cast<int>(year))) continue;
    icaltimetype moved = start;
    moved.year = static_cast<int>(year);
    moved.month = month;
    return moved;
  }
  return start;
}

// The starts of a recurring event that can touch [from, to): DTSTART, every RRULE instance and
// every RDATE. A rule steps on wall-clock fields (so an occurrence keeps its time of day across a
// change of offset); each instance is then read in the event's zone. A rule without COUNT starts
// at most a period or so before the range (see movedStart), so any distance costs the same.
std::vector<icaltimetype> starts(icalcomponent* calendar, const Vevent& ev, Seconds from, Seconds to,
                                 const ics::Zones& zones) {
  std::vector<icaltimetype> out{ev.start};
  const Seconds reach = reachOf(ev);
  icaltimetype wall = ev.start;
  wall.zone = nullptr;  // floating: libical steps the fields alone
  for (icalproperty* p = icalcomponent_get_first_property(ev.comp, ICAL_RRULE_PROPERTY); p;
       p = icalcomponent_get_next_property(ev.comp, ICAL_RRULE_PROPERTY)) {
    icalrecurrencetype rule = icalproperty_get_rrule(p);
    if (!icaltime_is_null_time(rule.until) && !rule.until.is_date && icaltime_is_utc(rule.until)) {
      // UNTIL in UTC bounds instants: compare it on the same wall-clock scale as the steps.
      icaltimetype until = zones.fields(zones.instant(rule.until), ev.start);
      until.zone = nullptr;
      rule.until = until;
    }
    icaltimetype first = wall;
    if (rule.count == 0) first = movedStart(rule, wall, zones.fields(from - reach, ev.start));
    icalrecur_iterator* it = icalrecur_iterator_new(rule, first);
    if (!it) continue;
    int taken = 0;
    for (int step = 0; step < IcsEventStore::MAX_RULE_STEPS; ++step) {
      icaltimetype t = icalrecur_iterator_next(it);
      if (icaltime_is_null_time(t)) break;
      if (!t.is_date) t.zone = ev.start.zone;
      const Seconds at = zones.instant(t);
      if (at >= to) break;
      if (at + reach < from) continue;
      out.push_back(t);
      if (++taken >= IcsEventStore::MAX_OCCURRENCES_PER_EVENT) break;
    }
    icalrecur_iterator_free(it);
  }
  for (icalproperty* p = icalcomponent_get_first_property(ev.comp, ICAL_RDATE_PROPERTY); p;
       p = icalcomponent_get_next_property(ev.comp, ICAL_RDATE_PROPERTY)) {
    const icaldatetimeperiodtype rdate = icalproperty_get_rdate(p);
    const icaltimetype t = !icaltime_is_null_time(rdate.time) ? rdate.time : rdate.period.start;
    if (!icaltime_is_null_time(t)) out.push_back(zoned(t, calendar, p));
  }
  return out;
}

bool recurs(icalcomponent* comp) {
  return icalcomponent_get_first_property(comp, ICAL_RRULE_PROPERTY) ||
         icalcomponent_get_first_property(comp, ICAL_RDATE_PROPERTY);
}

void collect(icalcomponent* calendar, Seconds from, Seconds to, const ics::Zones& zones,
             std::vector<CalendarEvent>& out) {
  std::vector<Vevent> events;
  for (icalcomponent* c = icalcomponent_get_first_component(calendar, ICAL_VEVENT_COMPONENT); c;
       c = icalcomponent_get_next_component(calendar, ICAL_VEVENT_COMPONENT)) {
    if (auto ev = readVevent(calendar, c, zones)) events.push_back(std::move(*ev));
  }
  // Occurrences moved or changed one by one replace the instance their RECURRENCE-ID names.
  std::map<std::string, Instants> moved;
  for (const Vevent& ev : events) {
    if (!ev.recurrenceId) continue;
    const char* uid = icalcomponent_get_uid(ev.comp);
    moved[uid ? uid : ""].add(*ev.recurrenceId, zones);
  }

  const TimePoint fromT = fromSeconds(from), toT = fromSeconds(to);
  for (const Vevent& ev : events) {
    if (ev.recurrenceId || !recurs(ev.comp)) {
      CalendarEvent one = occurrence(ev, ev.start, zones);
      if (overlaps(one, fromT, toT)) out.push_back(std::move(one));
      continue;
    }
    Instants excluded;
    for (icalproperty* p = icalcomponent_get_first_property(ev.comp, ICAL_EXDATE_PROPERTY); p;
         p = icalcomponent_get_next_property(ev.comp, ICAL_EXDATE_PROPERTY)) {
      excluded.add(zoned(icalproperty_get_exdate(p), calendar, p), zones);
    }
    const char* uid = icalcomponent_get_uid(ev.comp);
    const auto replaced = moved.find(uid ? uid : "");
    std::set<Seconds> seen;
    int kept = 0;
    for (const icaltimetype& t : starts(calendar, ev, from, to, zones)) {
      const Seconds at = zones.instant(t);
      if (!seen.insert(at).second || excluded.has(t, at)) continue;
      if (replaced != moved.end() && replaced->second.has(t, at)) continue;
      CalendarEvent one = occurrence(ev, t, zones);
      if (!overlaps(one, fromT, toT)) continue;
      out.push_back(std::move(one));
      if (++kept >= IcsEventStore::MAX_OCCURRENCES_PER_EVENT) break;
    }
  }
}

void collectAll(icalcomponent* root, Seconds from, Seconds to, const ics::Zones& zones,
                std::vector<CalendarEvent>& out) {
  switch (icalcomponent_isa(root)) {
    case ICAL_VCALENDAR_COMPONENT: collect(root, from, to, zones, out); break;
    case ICAL_XROOT_COMPONENT:
      for (icalcomponent* c = icalcomponent_get_first_component(root, ICAL_VCALENDAR_COMPONENT); c;
           c = icalcomponent_get_next_component(root, ICAL_VCALENDAR_COMPONENT)) {
        collect(c, from, to, zones, out);
      }
      break;
    case ICAL_VEVENT_COMPONENT: {
      // A bare event outside any calendar: give it a calendar so it reads like the rest.
      icalcomponent* wrapper = icalcomponent_new(ICAL_VCALENDAR_COMPONENT);
      icalcomponent_add_component(wrapper, icalcomponent_new_clone(root));
      collect(wrapper, from, to, zones, out);
      icalcomponent_free(wrapper);
      break;
    }
    default: break;
  }
}

bool isIcs(const std::filesystem::path& p) {
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".ics";
}

}  // namespace

IcsEventStore::IcsEventStore() {
  keepLibicalFromAborting();
}

IcsEventStore::IcsEventStore(std::filesystem::path folder) : folder_(std::move(folder)) {
  keepLibicalFromAborting();
}

std::filesystem::path IcsEventStore::folder() const {
  return folder_ ? *folder_ : defaultFolder();
}

std::filesystem::path IcsEventStore::defaultFolder() {
  if (auto chosen = UserDefaults::standard().string(FOLDER_KEY); chosen && !chosen->empty()) return *chosen;
  return AppPaths::applicationSupport() / "calendar";
}

CalendarAccess IcsEventStore::authorizationStatus() {
  return accessTo(folder());
}

CalendarAccess IcsEventStore::accessTo(const std::filesystem::path& folder) {
  std::error_code ec;
  const auto st = std::filesystem::status(folder, ec);
  if (ec || !std::filesystem::exists(st)) return CalendarAccess::notDetermined;
  if (!std::filesystem::is_directory(st)) return CalendarAccess::restricted;
  if (::access(folder.c_str(), R_OK | X_OK) == 0) return CalendarAccess::fullAccess;
  if (::access(folder.c_str(), W_OK | X_OK) == 0) return CalendarAccess::writeOnly;
  return CalendarAccess::denied;
}

void IcsEventStore::requestFullAccess(AccessAnswer done) {
  const std::filesystem::path dir = folder();
  std::optional<std::string> error;
  if (accessTo(dir) == CalendarAccess::notDetermined) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!ec) {
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
    }
    if (ec) error = ec.message();
  }
  const bool granted = accessTo(dir) == CalendarAccess::fullAccess;
  DispatchQueue::global([done = std::move(done), granted, error] {
    if (done) done(granted, error);
  });
}

std::vector<CalendarEvent> IcsEventStore::eventsInText(const std::string& ics, TimePoint start, TimePoint end) {
  keepLibicalFromAborting();
  std::vector<CalendarEvent> out;
  icalcomponent* root = icalparser_parse_string(ics.c_str());
  if (!root) return out;
  const ics::Zones zones;  // one device zone for the whole expansion
  collectAll(root, toSeconds(start), toSeconds(end), zones, out);
  icalcomponent_free(root);
  return out;
}

std::vector<CalendarEvent> IcsEventStore::events(TimePoint start, TimePoint end) {
  std::vector<CalendarEvent> out;
  const std::filesystem::path dir = folder();
  if (accessTo(dir) != CalendarAccess::fullAccess) return out;
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (std::filesystem::directory_iterator it(dir, ec), last; !ec && it != last; it.increment(ec)) {
    std::error_code fileEc;
    if (it->is_regular_file(fileEc) && isIcs(it->path())) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    auto bytes = readWholeFile(file, MAX_FILE_BYTES);
    if (!bytes) continue;
    std::vector<CalendarEvent> found = eventsInText(toText(*bytes), start, end);
    out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  return out;
}

}  // namespace tavro
