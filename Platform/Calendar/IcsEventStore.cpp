#include "Platform/Calendar/IcsEventStore.h"

#include <unicode/gregocal.h>
#include <unicode/timezone.h>
#include <unistd.h>

extern "C" {
#include <libical/ical.h>
}

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Storage/AppPaths.h"
#include "Platform/Storage/Files.h"
#include "Platform/Storage/UserDefaults.h"

namespace tavro {

namespace {

using Seconds = std::int64_t;
using TimePoint = std::chrono::system_clock::time_point;
constexpr Seconds DAY = 86400;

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

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t civilDays(int y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Wall-clock fields read in the device's time zone, as the phone reads floating times and dates.
Seconds localToEpoch(int y, int mo, int d, int h, int mi, int s) {
  UErrorCode status = U_ZERO_ERROR;
  icu::GregorianCalendar cal(icu::TimeZone::createDefault(), status);
  if (U_FAILURE(status)) return civilDays(y, mo, d) * DAY + h * 3600 + mi * 60 + s;
  cal.clear();
  cal.set(y, mo - 1, d, h, mi, s);
  const UDate ms = cal.getTime(status);
  if (U_FAILURE(status) || !std::isfinite(ms)) return civilDays(y, mo, d) * DAY + h * 3600 + mi * 60 + s;
  return static_cast<Seconds>(std::floor(std::clamp(ms / 1000.0, -1e15, 1e15)));
}

icaltimetype epochToLocal(Seconds secs, bool isDate) {
  icaltimetype t = icaltime_null_time();
  UErrorCode status = U_ZERO_ERROR;
  icu::GregorianCalendar cal(icu::TimeZone::createDefault(), status);
  cal.setTime(static_cast<UDate>(secs) * 1000.0, status);
  t.year = cal.get(UCAL_YEAR, status);
  t.month = cal.get(UCAL_MONTH, status) + 1;
  t.day = cal.get(UCAL_DATE, status);
  if (!isDate) {
    t.hour = cal.get(UCAL_HOUR_OF_DAY, status);
    t.minute = cal.get(UCAL_MINUTE, status);
    t.second = cal.get(UCAL_SECOND, status);
  }
  t.is_date = isDate ? 1 : 0;
  return t;
}

Seconds toEpoch(const icaltimetype& t) {
  if (t.is_date) return localToEpoch(t.year, t.month, t.day, 0, 0, 0);
  if (icaltime_is_utc(t)) return icaltime_as_timet_with_zone(t, icaltimezone_get_utc_timezone());
  if (t.zone) return icaltime_as_timet_with_zone(t, t.zone);
  return localToEpoch(t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// The same instant written like `like`: a date, UTC, in its zone, or floating.
icaltimetype epochLike(Seconds secs, const icaltimetype& like) {
  if (like.is_date) return epochToLocal(secs, true);
  if (icaltime_is_utc(like)) return icaltime_from_timet_with_zone(secs, 0, icaltimezone_get_utc_timezone());
  if (like.zone) return icaltime_from_timet_with_zone(secs, 0, const_cast<icaltimezone*>(like.zone));
  return epochToLocal(secs, false);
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

  void add(const icaltimetype& t) {
    if (t.is_date) {
      days.insert(civilDays(t.year, t.month, t.day));
    } else {
      times.insert(toEpoch(t));
    }
  }
  bool has(const icaltimetype& t, Seconds at) const {
    return times.count(at) > 0 || days.count(civilDays(t.year, t.month, t.day)) > 0;
  }
};

struct Vevent {
  icalcomponent* comp = nullptr;
  icaltimetype start{};
  bool allDay = false;
  Seconds lengthSecs = 0;  // timed events
  int lengthDays = 0;      // all-day events
  std::optional<std::string> title, location;
  std::optional<icaltimetype> recurrenceId;
};

std::optional<std::string> text(const char* value) {
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<Vevent> readVevent(icalcomponent* calendar, icalcomponent* comp) {
  icalproperty* startProp = icalcomponent_get_first_property(comp, ICAL_DTSTART_PROPERTY);
  if (!startProp) return std::nullopt;
  Vevent ev;
  ev.comp = comp;
  ev.start = zoned(icalproperty_get_dtstart(startProp), calendar, startProp);
  if (icaltime_is_null_time(ev.start) || !icaltime_is_valid_time(ev.start)) return std::nullopt;
  ev.allDay = ev.start.is_date != 0;
  const Seconds startAt = toEpoch(ev.start);

  if (icalproperty* endProp = icalcomponent_get_first_property(comp, ICAL_DTEND_PROPERTY)) {
    const icaltimetype end = zoned(icalproperty_get_dtend(endProp), calendar, endProp);
    if (!icaltime_is_null_time(end)) {
      if (ev.allDay && end.is_date) {
        const std::int64_t days =
            civilDays(end.year, end.month, end.day) - civilDays(ev.start.year, ev.start.month, ev.start.day);
        ev.lengthDays = static_cast<int>(std::clamp<std::int64_t>(days, 0, 100000));
      } else if (ev.allDay) {
        ev.lengthDays = static_cast<int>(std::clamp<Seconds>((toEpoch(end) - startAt) / DAY, 0, 100000));
      } else {
        ev.lengthSecs = std::max<Seconds>(0, toEpoch(end) - startAt);
      }
    }
  } else if (icalproperty* durProp = icalcomponent_get_first_property(comp, ICAL_DURATION_PROPERTY)) {
    const icaldurationtype dur = icalproperty_get_duration(durProp);
    const Seconds secs = dur.is_neg ? 0 : icaldurationtype_as_int(dur);
    if (ev.allDay) {
      ev.lengthDays = static_cast<int>(std::clamp<Seconds>(secs / DAY, 0, 100000));
    } else {
      ev.lengthSecs = std::max<Seconds>(0, secs);
    }
  }

  if (icalproperty* rid = icalcomponent_get_first_property(comp, ICAL_RECURRENCEID_PROPERTY)) {
    const icaltimetype t = zoned(icalproperty_get_recurrenceid(rid), calendar, rid);
    if (!icaltime_is_null_time(t)) ev.recurrenceId = t;
  }
  ev.title = text(icalcomponent_get_summary(comp));
  ev.location = text(icalcomponent_get_location(comp));
  return ev;
}

CalendarEvent occurrence(const Vevent& ev, const icaltimetype& at) {
  CalendarEvent out;
  out.allDay = ev.allDay;
  out.title = ev.title;
  out.location = ev.location;
  if (ev.allDay) {
    out.start = fromSeconds(localToEpoch(at.year, at.month, at.day, 0, 0, 0));
    out.end = fromSeconds(localToEpoch(at.year, at.month, at.day + ev.lengthDays, 0, 0, 0));
  } else {
    const Seconds s = toEpoch(at);
    out.start = fromSeconds(s);
    out.end = fromSeconds(s + ev.lengthSecs);
  }
  return out;
}

Seconds lengthOf(const Vevent& ev) {
  return ev.allDay ? (ev.lengthDays + 1) * DAY : ev.lengthSecs;
}

// The starts of a recurring event that can touch [from, to): DTSTART, every RRULE instance and
// every RDATE. A rule without COUNT is started just before the range where libical can, so an
// event that began years ago does not walk through all its past.
std::vector<icaltimetype> starts(icalcomponent* calendar, const Vevent& ev, Seconds from, Seconds to) {
  std::vector<icaltimetype> out{ev.start};
  const Seconds reach = lengthOf(ev) + DAY;
  for (icalproperty* p = icalcomponent_get_first_property(ev.comp, ICAL_RRULE_PROPERTY); p;
       p = icalcomponent_get_next_property(ev.comp, ICAL_RRULE_PROPERTY)) {
    const icalrecurrencetype rule = icalproperty_get_rrule(p);
    icalrecur_iterator* it = icalrecur_iterator_new(rule, ev.start);
    if (!it) continue;
    // libical loses the phase of a sub-daily INTERVAL when started late, so such rules walk
    // from their start (bounded by MAX_RULE_STEPS).
    const bool keepsPhase = rule.interval <= 1 || rule.freq >= ICAL_DAILY_RECURRENCE;
    if (rule.count == 0 && keepsPhase && toEpoch(ev.start) < from - reach) {
      icalrecur_iterator_set_start(it, epochLike(from - reach, ev.start));
    }
    int taken = 0;
    for (int step = 0; step < IcsEventStore::MAX_RULE_STEPS; ++step) {
      icaltimetype t = icalrecur_iterator_next(it);
      if (icaltime_is_null_time(t)) break;
      if (!t.is_date) t.zone = ev.start.zone;
      const Seconds at = toEpoch(t);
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

void collect(icalcomponent* calendar, Seconds from, Seconds to, std::vector<CalendarEvent>& out) {
  std::vector<Vevent> events;
  for (icalcomponent* c = icalcomponent_get_first_component(calendar, ICAL_VEVENT_COMPONENT); c;
       c = icalcomponent_get_next_component(calendar, ICAL_VEVENT_COMPONENT)) {
    if (auto ev = readVevent(calendar, c)) events.push_back(std::move(*ev));
  }
  // Occurrences moved or changed one by one replace the instance their RECURRENCE-ID names.
  std::map<std::string, Instants> moved;
  for (const Vevent& ev : events) {
    if (!ev.recurrenceId) continue;
    const char* uid = icalcomponent_get_uid(ev.comp);
    moved[uid ? uid : ""].add(*ev.recurrenceId);
  }

  const TimePoint fromT = fromSeconds(from), toT = fromSeconds(to);
  for (const Vevent& ev : events) {
    if (ev.recurrenceId || !recurs(ev.comp)) {
      CalendarEvent one = occurrence(ev, ev.start);
      if (overlaps(one, fromT, toT)) out.push_back(std::move(one));
      continue;
    }
    Instants excluded;
    for (icalproperty* p = icalcomponent_get_first_property(ev.comp, ICAL_EXDATE_PROPERTY); p;
         p = icalcomponent_get_next_property(ev.comp, ICAL_EXDATE_PROPERTY)) {
      excluded.add(zoned(icalproperty_get_exdate(p), calendar, p));
    }
    const char* uid = icalcomponent_get_uid(ev.comp);
    const auto replaced = moved.find(uid ? uid : "");
    std::set<Seconds> seen;
    int kept = 0;
    for (const icaltimetype& t : starts(calendar, ev, from, to)) {
      const Seconds at = toEpoch(t);
      if (!seen.insert(at).second || excluded.has(t, at)) continue;
      if (replaced != moved.end() && replaced->second.has(t, at)) continue;
      CalendarEvent one = occurrence(ev, t);
      if (!overlaps(one, fromT, toT)) continue;
      out.push_back(std::move(one));
      if (++kept >= IcsEventStore::MAX_OCCURRENCES_PER_EVENT) break;
    }
  }
}

void collectAll(icalcomponent* root, Seconds from, Seconds to, std::vector<CalendarEvent>& out) {
  switch (icalcomponent_isa(root)) {
    case ICAL_VCALENDAR_COMPONENT: collect(root, from, to, out); break;
    case ICAL_XROOT_COMPONENT:
      for (icalcomponent* c = icalcomponent_get_first_component(root, ICAL_VCALENDAR_COMPONENT); c;
           c = icalcomponent_get_next_component(root, ICAL_VCALENDAR_COMPONENT)) {
        collect(c, from, to, out);
      }
      break;
    case ICAL_VEVENT_COMPONENT: {
      // A bare event outside any calendar: give it a calendar so it reads like the rest.
      icalcomponent* wrapper = icalcomponent_new(ICAL_VCALENDAR_COMPONENT);
      icalcomponent_add_component(wrapper, icalcomponent_new_clone(root));
      collect(wrapper, from, to, out);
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

IcsEventStore::IcsEventStore(std::filesystem::path folder) : folder_(std::move(folder)) {
  keepLibicalFromAborting();
}

std::filesystem::path IcsEventStore::defaultFolder() {
  if (auto chosen = UserDefaults::standard().string(FOLDER_KEY); chosen && !chosen->empty()) return *chosen;
  return AppPaths::applicationSupport() / "calendar";
}

CalendarAccess IcsEventStore::authorizationStatus() {
  std::error_code ec;
  const auto st = std::filesystem::status(folder_, ec);
  if (ec || !std::filesystem::exists(st)) return CalendarAccess::notDetermined;
  if (!std::filesystem::is_directory(st)) return CalendarAccess::restricted;
  if (::access(folder_.c_str(), R_OK | X_OK) == 0) return CalendarAccess::fullAccess;
  if (::access(folder_.c_str(), W_OK | X_OK) == 0) return CalendarAccess::writeOnly;
  return CalendarAccess::denied;
}

void IcsEventStore::requestFullAccess(AccessAnswer done) {
  std::optional<std::string> error;
  if (authorizationStatus() == CalendarAccess::notDetermined) {
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    if (!ec) {
      std::filesystem::permissions(folder_, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                                   ec);
    }
    if (ec) error = ec.message();
  }
  const bool granted = authorizationStatus() == CalendarAccess::fullAccess;
  DispatchQueue::global([done = std::move(done), granted, error] {
    if (done) done(granted, error);
  });
}

std::vector<CalendarEvent> IcsEventStore::eventsInText(const std::string& ics, TimePoint start, TimePoint end) {
  keepLibicalFromAborting();
  std::vector<CalendarEvent> out;
  icalcomponent* root = icalparser_parse_string(ics.c_str());
  if (!root) return out;
  collectAll(root, toSeconds(start), toSeconds(end), out);
  icalcomponent_free(root);
  return out;
}

std::vector<CalendarEvent> IcsEventStore::events(TimePoint start, TimePoint end) {
  std::vector<CalendarEvent> out;
  if (authorizationStatus() != CalendarAccess::fullAccess) return out;
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (std::filesystem::directory_iterator it(folder_, ec), last; !ec && it != last; it.increment(ec)) {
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
