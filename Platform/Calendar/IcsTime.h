#pragma once

// Times of iCalendar files as instants: the zones they are read in and the wall-clock arithmetic
// the recurrences step with. Shared by the files of IcsEventStore; not for use outside it.

extern "C" {
#include <libical/ical.h>
}

#include <unicode/uversion.h>

#include <cstdint>
#include <memory>

U_NAMESPACE_BEGIN
class TimeZone;
U_NAMESPACE_END

namespace tavro::ics {

using Seconds = std::int64_t;
constexpr Seconds DAY = 86400;

// Days since 1970-01-01 of a civil date (proleptic Gregorian), and back.
std::int64_t civilDays(std::int64_t y, int m, int d);
struct CivilDate {
  std::int64_t year;
  int month, day;
};
CivilDate civilDate(std::int64_t days);

// Wall-clock fields counted as seconds since 1970, as if they were UTC (no zone applied), and
// back: the scale on which wall-clock times are stepped.
Seconds wallSeconds(const icaltimetype& t);
icaltimetype fromWallSeconds(Seconds wall, bool isDate);

// The zones of one expansion: the device's (taken once, for every floating time and date of it),
// UTC, and the zones a calendar names.
class Zones {
 public:
  Zones();
  ~Zones();
  Zones(const Zones&) = delete;
  Zones& operator=(const Zones&) = delete;

  // The instant of the wall-clock fields of `t` in its zone, as RFC 5545 reads them: a time that
  // occurs twice is the first of the two; one that a change skips takes the offset in force
  // before the change.
  Seconds instant(const icaltimetype& t) const;
  // The wall-clock fields of an instant in the zone of `like` (a date when `like` is one).
  icaltimetype fields(Seconds at, const icaltimetype& like) const;

 private:
  // Offset from UTC in seconds at an instant, in a calendar's zone or (null) the device's.
  Seconds offsetAt(Seconds at, const icaltimezone* zone) const;

  std::unique_ptr<icu::TimeZone> device_;
};

}  // namespace tavro::ics
