/*
 * Turns iCalendar wall-clock fields into instants and back. The free functions map dates to day
 * counts and fields to seconds by arithmetic alone, with no zone applied; Zones then applies an
 * offset, taken from libical for a calendar's zone and from ICU for the device's. Since wall-clock
 * fields alone do not fix the offset, instant() tries two candidates and checks each.
 */
#include "Platform/Calendar/IcsTime.h"

#include <unicode/timezone.h>

#include <algorithm>
#include <cmath>

namespace tavro::ics {

// Years are counted from 1 March, so the leap day comes last and one formula gives the month
// starts. January and February belong to the year before: 1970-01-01 is day 306, counted from 0,
// of 1969, and subtracting 719468 makes it 0.
std::int64_t civilDays(std::int64_t y, int m, int d) {
  y -= m <= 2;
  // Rounds down for negative years too, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate civilDate(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

Seconds wallSeconds(const icaltimetype& t) {
  Seconds s = civilDays(t.year, t.month, t.day) * DAY;
  if (!t.is_date) s += t.hour * 3600 + t.minute * 60 + t.second;
  return s;
}

icaltimetype fromWallSeconds(Seconds wall, bool isDate) {
  icaltimetype t = icaltime_null_time();
  // Integer division rounds toward zero, so negative times are shifted first: -1 gives day -1 with
  // 86399 seconds left, which is 23:59:59 on 1969-12-31.
  const std::int64_t days = wall >= 0 ? wall / DAY : (wall - DAY + 1) / DAY;
  const Seconds inDay = wall - days * DAY;
  const CivilDate date = civilDate(days);
  // libical keeps years in an int; nothing a calendar may hold comes near its end.
  t.year = static_cast<int>(std::clamp<std::int64_t>(date.year, -100000, 100000));
  t.month = date.month;
  t.day = date.day;
  if (!isDate) {
    t.hour = static_cast<int>(inDay / 3600);
    t.minute = static_cast<int>(inDay / 60 % 60);
    t.second = static_cast<int>(inDay % 60);
  }
  t.is_date = isDate ? 1 : 0;
  return t;
}

Zones::Zones() : device_(icu::TimeZone::createDefault()) {}
Zones::~Zones() = default;

Seconds Zones::offsetAt(Seconds at, const icaltimezone* zone) const {
  if (zone) {
    icaltimetype utc = icaltime_from_timet_with_zone(static_cast<time_t>(at), 0, icaltimezone_get_utc_timezone());
    int daylight = 0;
    return icaltimezone_get_utc_offset_of_utc_time(const_cast<icaltimezone*>(zone), &utc, &daylight);
  }
  if (!device_) return 0;
  UErrorCode status = U_ZERO_ERROR;
  int32_t raw = 0, dst = 0;
  device_->getOffset(static_cast<UDate>(at) * 1000.0, false, raw, dst, status);
  return U_SUCCESS(status) ? (raw + dst) / 1000 : 0;
}

Seconds Zones::instant(const icaltimetype& t) const {
  const Seconds wall = wallSeconds(t);
  if (!t.is_date && icaltime_is_utc(t)) return wall;
  const icaltimezone* zone = t.is_date ? nullptr : t.zone;
  // A zone changes its offset at most once within a day of any time: the offsets a day before
  // and a day after are the two candidates.
  const Seconds before = offsetAt(wall - DAY, zone);
  const Seconds after = offsetAt(wall + DAY, zone);
  const Seconds early = wall - before, late = wall - after;
  // A candidate holds when the offset it was built from is in force at that instant. Where -5 h
  // changes to -4 h at 07:00 UTC, 02:30 gives 07:30 and 06:30 UTC; neither holds, and the result
  // is 07:30 UTC, which reads as 03:30.
  const bool earlyHolds = offsetAt(early, zone) == before;
  const bool lateHolds = offsetAt(late, zone) == after;
  if (earlyHolds && lateHolds) return std::min(early, late);
  if (earlyHolds) return early;
  if (lateHolds) return late;
  return early;  // in a gap: the offset before it
}

icaltimetype Zones::fields(Seconds at, const icaltimetype& like) const {
  if (like.is_date) return fromWallSeconds(at + offsetAt(at, nullptr), true);
  if (icaltime_is_utc(like)) {
    icaltimetype t = fromWallSeconds(at, false);
    t.zone = icaltimezone_get_utc_timezone();
    return t;
  }
  icaltimetype t = fromWallSeconds(at + offsetAt(at, like.zone), false);
  t.zone = like.zone;
  return t;
}

}  // namespace tavro::ics
