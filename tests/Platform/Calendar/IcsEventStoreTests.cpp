/*
 * Feeds small hand-written calendars to IcsEventStore and checks the occurrences that come back.
 * The fixture pins the device zone to Berlin and supplies a two-week window; calendar and event
 * wrap the property lines a case needs, and many results pass through sorted and utc, so that
 * their order does not matter and failures are readable. The earlier tests parse text in memory
 * through eventsInText, from single events to recurrence rules and malformed input. The last three
 * use a store on a real folder, where permissions and the folder preference decide what can be
 * read.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Calendar/IcsEventStore.h"
#include "Platform/Storage/Files.h"
#include "TestClock.h"
#include "TestHome.h"
#include "TestTimeZone.h"
#include "UnknownUser.h"

using namespace tavro;
using namespace std::chrono_literals;
using test::localTime;
using TimePoint = std::chrono::system_clock::time_point;

namespace {

// The body goes in unchecked, so it must consist of complete components with CRLF line ends.
// Several events are joined with + before the call.
std::string calendar(const std::string& body) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n" + body + "END:VCALENDAR\r\n";
}

// Fields are property lines that bring their own CRLF. Without the last one, END:VEVENT would be
// glued to the final property and the event would not be closed.
std::string event(const std::string& fields) {
  return "BEGIN:VEVENT\r\n" + fields + "END:VEVENT\r\n";
}

// The window of the assistant: Monday 3 March 2025 and the 13 days after it, in Berlin.
struct Window {
  // Berlin is at UTC+1 for the whole window, which therefore runs from 2025-03-02 23:00 to
  // 2025-03-16 23:00 UTC. The clock change of 30 March lies outside it.
  TimePoint from = localTime(2025, 3, 3);
  // The end is exclusive: an event that starts at this midnight is already out of range.
  TimePoint to = localTime(2025, 3, 17);
};

// Works on its own copy, so a caller's vector keeps its order. Events with equal starts may come
// out either way round, because std::sort is not stable.
std::vector<CalendarEvent> sorted(std::vector<CalendarEvent> events) {
  std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  return events;
}

// UTC text, so a failure shows readable times.
std::string utc(TimePoint t) {
  // Fractions of a second are lost here, so two times less than a second apart can print alike.
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Keeps the order it is given, so a comparison of two such lists also checks the sequence.
std::vector<std::string> utc(const std::vector<TimePoint>& times) {
  std::vector<std::string> out;
  for (TimePoint t : times) out.push_back(utc(t));
  return out;
}

// Sorting first frees the tests from the order in which the store returns events. Duplicates stay
// in the list, so an occurrence reported twice still fails a comparison.
std::vector<std::string> startsOf(const std::vector<CalendarEvent>& events) {
  std::vector<TimePoint> out;
  for (const auto& e : sorted(events)) out.push_back(e.start);
  return utc(out);
}

class IcsEventStoreTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared. The zone has to come before w, whose default
  // values are local times and would otherwise be computed in the machine's own zone.
  test::ScopedTimeZone zone{"Europe/Berlin"};
  Window w;
};

}  // namespace

// Covers the forms a start and an end can take. On 4 March Berlin is at UTC+1 and New York at
// UTC-5, so 08:00 in New York is 13:00 UTC and 14:00 in Berlin, and ninety minutes later is 15:30.
// An end before the start is pulled up to the start, giving an event of no length.
TEST_F(IcsEventStoreTest, TimesReadInTheirZonesAndEndsFromDtendOrDuration) {
  struct Case {
    const char* what;
    std::string fields;
    bool allDay;
    TimePoint start, end;
  };
  // A zone name that the system database does not have, so its offset can come only from this
  // definition. 13:00 at +05:00 is 08:00 UTC, or 09:00 in Berlin.
  const std::string vtimezone =
      "BEGIN:VTIMEZONE\r\nTZID:Custom/Plus5\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
      "TZOFFSETFROM:+0500\r\nTZOFFSETTO:+0500\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  const Case cases[] = {
      {"UTC", "DTSTART:20250304T080000Z\r\nDTEND:20250304T090000Z\r\n", false, localTime(2025, 3, 4, 9),
       localTime(2025, 3, 4, 10)},
      {"floating: the device's zone", "DTSTART:20250304T080000\r\nDTEND:20250304T083000\r\n", false,
       localTime(2025, 3, 4, 8), localTime(2025, 3, 4, 8, 30)},
      {"zone of the database", "DTSTART;TZID=America/New_York:20250304T080000\r\nDURATION:PT1H30M\r\n", false,
       localTime(2025, 3, 4, 14), localTime(2025, 3, 4, 15, 30)},
      {"zone of the calendar",
       "DTSTART;TZID=Custom/Plus5:20250304T130000\r\nDTEND;TZID=Custom/Plus5:20250304T140000\r\n", false,
       localTime(2025, 3, 4, 9), localTime(2025, 3, 4, 10)},
      {"no end: ends at its start", "DTSTART:20250305T120000Z\r\n", false, localTime(2025, 3, 5, 13),
       localTime(2025, 3, 5, 13)},
      // RFC 5545: a date without an end or a duration lasts the one day.
      {"all day without end", "DTSTART;VALUE=DATE:20250306\r\n", true, localTime(2025, 3, 6), localTime(2025, 3, 7)},
      {"all day, two days", "DTSTART;VALUE=DATE:20250306\r\nDTEND;VALUE=DATE:20250308\r\n", true, localTime(2025, 3, 6),
       localTime(2025, 3, 8)},
      {"all day by duration", "DTSTART;VALUE=DATE:20250306\r\nDURATION:P1D\r\n", true, localTime(2025, 3, 6),
       localTime(2025, 3, 7)},
      {"end before start", "DTSTART:20250304T100000Z\r\nDTEND:20250304T090000Z\r\n", false, localTime(2025, 3, 4, 11),
       localTime(2025, 3, 4, 11)},
  };
  for (const Case& c : cases) {
    // The custom zone goes into the calendar of each case, including those that do not refer to
    // it, and must not show up as an event of its own.
    const auto found =
        IcsEventStore::eventsInText(calendar(vtimezone + event("UID:x\r\nSUMMARY:S\r\n" + c.fields)), w.from, w.to);
    // A fatal check, since the lines below index the first element.
    ASSERT_EQ(found.size(), 1u) << c.what;
    EXPECT_EQ(found[0].allDay, c.allDay) << c.what;
    EXPECT_EQ(found[0].start, c.start) << c.what;
    EXPECT_EQ(found[0].end, c.end) << c.what;
  }
}

// The doubled backslashes are C++ escapes: the calendar text itself holds a backslash before the
// comma and before the n, which must come back as a plain comma and a line break. The two UTF-8
// bytes of the accented letter pass through unchanged. A missing property gives nullopt, not an
// empty string.
TEST_F(IcsEventStoreTest, TitleAndLocationComeUnescapedOrAbsent) {
  auto found = IcsEventStore::eventsInText(
      calendar(
          event("UID:a\r\nDTSTART:20250304T080000Z\r\nSUMMARY:Lunch\\, then\\nwalk\r\nLOCATION:Caf\xC3\xA9 Ost\r\n") +
          event("UID:b\r\nDTSTART:20250304T090000Z\r\n")),
      w.from, w.to);
  ASSERT_EQ(found.size(), 2u);
  // The assertions below rely on event a, an hour earlier than b, being first.
  found = sorted(found);
  EXPECT_EQ(found[0].title, "Lunch, then\nwalk");
  EXPECT_EQ(found[0].location, "Caf\xC3\xA9 Ost");
  EXPECT_EQ(found[1].title, std::nullopt);
  EXPECT_EQ(found[1].location, std::nullopt);
}

// An event counts if it overlaps the half-open window, or if it has no length and lies on the
// window's start. Event 2 keeps its real start of 23:00 on 2 March and is not clipped to midnight.
// Event 5 is an all-day event whose exclusive end equals the window's start, so it stays out.
TEST_F(IcsEventStoreTest, OnlyOccurrencesThatTouchTheRangeCount) {
  const std::string ics = calendar(event("UID:1\r\nDTSTART:20250302T220000\r\nDTEND:20250302T233000\r\n") +  // before
                                   event("UID:2\r\nDTSTART:20250302T230000\r\nDTEND:20250303T010000\r\n") +  // across
                                   event("UID:3\r\nDTSTART:20250303T000000\r\n") +  // a point at the start
                                   event("UID:4\r\nDTSTART:20250317T000000\r\nDTEND:20250317T010000\r\n") +  // after
                                   event("UID:5\r\nDTSTART;VALUE=DATE:20250302\r\nDTEND;VALUE=DATE:20250303\r\n"));
  EXPECT_EQ(startsOf(IcsEventStore::eventsInText(ics, w.from, w.to)),
            utc({localTime(2025, 3, 2, 23), localTime(2025, 3, 3)}));
}

// Each rule, except where its own start is inside the window, has to be carried forward from years
// earlier. An EXDATE removes the occurrence whose start it matches, while an event with the same
// UID and a RECURRENCE-ID replaces one: the occurrence of 10 March at 09:00 disappears and 11
// March at 15:00 takes its place.
TEST_F(IcsEventStoreTest, RecurringEventsExpandInsideTheRange) {
  struct Case {
    const char* what;
    std::string ics;
    std::vector<TimePoint> starts;
  };
  // Day, hour and minute in March 2025, Berlin time. The count case starts at 18:00 UTC, so its
  // three occurrences are expected at 19:00 here.
  auto at = [](int d, int h, int m = 0) { return localTime(2025, 3, d, h, m); };
  const Case cases[] = {
      {"weekly since 2019",
       calendar(
           event("UID:w\r\nDTSTART:20190107T090000\r\nDTEND:20190107T093000\r\nRRULE:FREQ=WEEKLY;BYDAY=MO,WE\r\n")),
       {at(3, 9), at(5, 9), at(10, 9), at(12, 9)}},
      {"an excluded date",
       calendar(event("UID:w\r\nDTSTART:20190107T090000\r\nDTEND:20190107T093000\r\nRRULE:FREQ=WEEKLY;BYDAY=MO,WE\r\n"
                      "EXDATE:20250305T090000\r\n")),
       {at(3, 9), at(10, 9), at(12, 9)}},
      {"one occurrence moved",
       calendar(
           event("UID:w\r\nDTSTART:20190107T090000\r\nDTEND:20190107T093000\r\nRRULE:FREQ=WEEKLY;BYDAY=MO,WE\r\n") +
           event("UID:w\r\nRECURRENCE-ID:20250310T090000\r\nDTSTART:20250311T150000\r\nDTEND:20250311T160000\r\n"
                 "SUMMARY:moved\r\n")),
       {at(3, 9), at(5, 9), at(11, 15), at(12, 9)}},
      {"a count that ends inside",
       calendar(event("UID:c\r\nDTSTART:20250304T180000Z\r\nRRULE:FREQ=DAILY;COUNT=3\r\n")),
       {at(4, 19), at(5, 19), at(6, 19)}},
      {"an added date",
       calendar(event("UID:r\r\nDTSTART:20250303T070000Z\r\nRDATE:20250314T070000Z\r\n")),
       {at(3, 8), at(14, 8)}},
      {"daily in a zone across its DST change",
       calendar(event(
           "UID:d\r\nDTSTART;TZID=America/New_York:20250101T090000\r\nRRULE:FREQ=DAILY;UNTIL=20250311T235959Z\r\n")),
       // 09:00 in New York is 15:00 in Berlin until New York moves its clocks on 9 March.
       {at(3, 15), at(4, 15), at(5, 15), at(6, 15), at(7, 15), at(8, 15), at(9, 14), at(10, 14), at(11, 14)}},
      {"yearly all-day birthday",
       calendar(event("UID:b\r\nDTSTART;VALUE=DATE:19800312\r\nDTEND;VALUE=DATE:19800313\r\nRRULE:FREQ=YEARLY\r\n")),
       {localTime(2025, 3, 12)}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(startsOf(IcsEventStore::eventsInText(c.ics, w.from, w.to)), utc(c.starts)) << c.what;
}

// Compares the store with a brute-force check that walks the window hour by hour and asks of each
// hour whether the rule hits it. An hourly step is fine enough because the twelve rules land on
// full hours: 300 minutes are five hours, and the others start from 10:00.
TEST_F(IcsEventStoreTest, RulesThatBeganLongAgoKeepTheirPhase) {
  // Walking every occurrence since 1990 and jumping to the range must agree.
  for (const char* rule :
       {"FREQ=DAILY", "FREQ=WEEKLY;BYDAY=TU,FR", "FREQ=MONTHLY;BYMONTHDAY=5,15", "FREQ=DAILY;INTERVAL=3",
        "FREQ=HOURLY;INTERVAL=7", "FREQ=HOURLY", "FREQ=MINUTELY;INTERVAL=300", "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO",
        "FREQ=MONTHLY;INTERVAL=2;BYMONTHDAY=5", "FREQ=YEARLY;BYMONTH=3;BYMONTHDAY=10",
        "FREQ=YEARLY;INTERVAL=5;BYMONTH=3;BYMONTHDAY=5,12", "FREQ=YEARLY;INTERVAL=2;BYMONTH=3;BYMONTHDAY=7"}) {
    const std::string ics =
        calendar(event(std::string("UID:x\r\nDTSTART:19900101T100000Z\r\nDURATION:PT30M\r\nRRULE:") + rule + "\r\n"));
    const auto found = startsOf(IcsEventStore::eventsInText(ics, w.from, w.to));
    // The same rule counted from 2025 on (its phase over the years worked out by hand).
    std::vector<TimePoint> expected;
    // 1 January 1990 was a Monday, so whole weeks counted from here are also calendar weeks
    // starting on Monday. The two-week rule below depends on that.
    const TimePoint origin = std::chrono::sys_days(std::chrono::year(1990) / 1 / 1) + 10h;
    const std::string r = rule;
    // Starts a day early to catch events already running when the window opens; the overlap test
    // at the end of the loop drops those that are over by then.
    for (TimePoint t = w.from - 24h; t < w.to; t += 1h) {
      // Hours since the first occurrence. At 10:00 UTC this is a multiple of 24, so dividing by 24
      // gives exact days.
      const auto since = std::chrono::duration_cast<std::chrono::hours>(t - origin).count();
      const auto day = std::chrono::floor<std::chrono::days>(t);
      const std::chrono::year_month_day ymd{day};
      const std::chrono::weekday wd{day};
      const bool at10 = (t - day) == 10h;
      bool hit = false;
      if (r == "FREQ=DAILY") hit = at10;
      if (r == "FREQ=WEEKLY;BYDAY=TU,FR") hit = at10 && (wd == std::chrono::Tuesday || wd == std::chrono::Friday);
      if (r == "FREQ=MONTHLY;BYMONTHDAY=5,15")
        hit = at10 && (ymd.day() == std::chrono::day(5) || ymd.day() == std::chrono::day(15));
      // 3 March 2025 is day 12845 after the origin, which leaves 2 when divided by 3. The first
      // hit in the window is therefore 4 March.
      if (r == "FREQ=DAILY;INTERVAL=3") hit = at10 && (since / 24) % 3 == 0;
      if (r == "FREQ=HOURLY;INTERVAL=7") hit = since % 7 == 0;
      if (r == "FREQ=HOURLY") hit = true;
      // The interval of 300 minutes is tested as five hours, because since counts hours.
      if (r == "FREQ=MINUTELY;INTERVAL=300") hit = since % 5 == 0;
      // 3 March is 1835 whole weeks after the origin, an odd number, so it is skipped. 10 March,
      // at 1836 weeks, is the one hit.
      if (r == "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO") hit = at10 && wd == std::chrono::Monday && (since / 24 / 7) % 2 == 0;
      // Months are numbered through from year 0, so parity holds across year ends. March 2025 is
      // 2025 * 12 + 2 = 24302 and January 1990 is 23880; both are even, so 5 March is a hit.
      if (r == "FREQ=MONTHLY;INTERVAL=2;BYMONTHDAY=5") {
        hit = at10 && ymd.day() == std::chrono::day(5) &&
              (int(ymd.year()) * 12 + int(unsigned(ymd.month())) - 1) % 2 == (1990 * 12) % 2;
      }
      const bool inMarch = ymd.month() == std::chrono::March;
      const int years = int(ymd.year()) - 1990;
      if (r == "FREQ=YEARLY;BYMONTH=3;BYMONTHDAY=10") hit = at10 && inMarch && ymd.day() == std::chrono::day(10);
      // 2025 is 35 years after 1990, a multiple of 5, so both 5 and 12 March are expected.
      if (r == "FREQ=YEARLY;INTERVAL=5;BYMONTH=3;BYMONTHDAY=5,12") {
        hit = at10 && inMarch && (ymd.day() == std::chrono::day(5) || ymd.day() == std::chrono::day(12)) &&
              years % 5 == 0;
      }
      // 2025 is an odd number of years after 1990: nothing in the range.
      if (r == "FREQ=YEARLY;INTERVAL=2;BYMONTH=3;BYMONTHDAY=7")
        hit = at10 && inMarch && ymd.day() == std::chrono::day(7) && years % 2 == 0;
      // The events last 30 minutes, so one that began before the window still counts if it ends
      // after the window opens. One that ends exactly then does not.
      if (hit && t + 30min > w.from) expected.push_back(t);
    }
    EXPECT_EQ(found, utc(expected)) << rule;
  }
}

// Short periods over long distances: stepping from 1800 or 1970 one occurrence at a time would be
// slow or run into a limit, yet the result must sit on the exact grid of the rule. The events have
// no duration, so only starts inside the window count.
TEST_F(IcsEventStoreTest, FrequentRulesThatBeganLongAgoReachTheRangeAtAnyDistance) {
  struct Case {
    const char* rule;
    const char* since;
    // The step of the rule in minutes, to be kept in line with its text: INTERVAL=5 in hours is
    // 300, and 600 seconds are 10.
    long long periodMinutes;
  };
  const Case cases[] = {
      {"FREQ=MINUTELY;INTERVAL=15", "20190101T000000Z", 15},
      {"FREQ=MINUTELY;INTERVAL=7", "19700101T000000Z", 7},
      {"FREQ=HOURLY;INTERVAL=5", "18000101T000000Z", 300},
      {"FREQ=SECONDLY;INTERVAL=600", "19900101T000000Z", 10},
  };
  for (const Case& c : cases) {
    const std::string ics =
        calendar(event(std::string("UID:f\r\nDTSTART:") + c.since + "\r\nRRULE:" + c.rule + "\r\n"));
    const auto found = startsOf(IcsEventStore::eventsInText(ics, w.from, w.to));
    // Every start on the rule's grid (counted from its start in UTC) inside the range.
    std::tm tm{};
    strptime(c.since, "%Y%m%dT%H%M%SZ", &tm);
    // timegm reads the fields as UTC, where mktime would apply the Berlin zone of the fixture and
    // shift the grid. A start before 1970 gives a negative count, which is fine here.
    const TimePoint origin = std::chrono::system_clock::from_time_t(timegm(&tm));
    const std::chrono::minutes period(c.periodMinutes);
    // Rounds up to the first grid time at or after the window's start; adding the period less one
    // minute before the integer division does this for whole minutes. With period 7 the window
    // opens at minute 29015940 since 1970; (29015940 + 6) / 7 * 7 = 29015945, so the first start
    // is 00:05 in Berlin.
    TimePoint t = origin + (w.from - origin + period - std::chrono::minutes(1)) / period * period;
    std::vector<TimePoint> expected;
    // If the grid has more starts in the window than the cap allows, the earliest ones are
    // expected, so the store must fill its quota from the front.
    for (; t < w.to && expected.size() < static_cast<std::size_t>(IcsEventStore::MAX_OCCURRENCES_PER_EVENT);
         t += period) {
      if (t >= w.from) expected.push_back(t);
    }
    // Without this, a mistake in the grid arithmetic could make two empty lists agree.
    ASSERT_FALSE(expected.empty());
    // Checked apart from the contents, so that a failure shows the two counts at a glance.
    EXPECT_EQ(found.size(), expected.size()) << c.rule;
    EXPECT_EQ(found, utc(expected)) << c.rule;
  }
}

// The cases have windows of their own around year ends and clock changes, and their results are
// written as UTC text, so that a wrong offset cannot hide behind a conversion.
TEST_F(IcsEventStoreTest, RecurrencesAgreeWithRfc5545AcrossDaylightSavingTime) {
  struct Case {
    const char* what;
    std::string fields;
    TimePoint from, to;
    std::vector<std::string> starts, ends;
  };
  // In the first case, week 1 of 2026 begins on Monday 29 December 2025, so an occurrence of the
  // 2026 set falls in the old year. In the last, days are added on the calendar before hours: 29
  // March 12:00 plus one day is 30 March 12:00, now 10:00 UTC, and the extra hour makes it 11:00.
  const Case cases[] = {
      {"a rule started late in the year keeps to its BYDAY",
       "DTSTART:20240101T090000\r\nDURATION:PT1H\r\nRRULE:FREQ=YEARLY;BYWEEKNO=1,53;BYDAY=MO\r\n",
       localTime(2025, 12, 22),
       localTime(2026, 1, 5),
       {"2025-12-29 08:00:00"},
       {"2025-12-29 09:00:00"}},
      // 02:30 does not exist on 30 March in Berlin: it takes the offset before the gap (+01:00),
      // once; the days after keep their 02:30.
      {"a start inside the spring gap",
       "DTSTART;TZID=Europe/Berlin:20250330T023000\r\nDURATION:PT1H\r\nRRULE:FREQ=DAILY;COUNT=3\r\n",
       localTime(2025, 3, 29),
       localTime(2025, 4, 5),
       {"2025-03-30 01:30:00", "2025-03-31 00:30:00", "2025-04-01 00:30:00"},
       {"2025-03-30 02:30:00", "2025-03-31 01:30:00", "2025-04-01 01:30:00"}},
      // 01:30 happens twice on 2 November in New York: the first one counts (EDT).
      {"a start that happens twice",
       "DTSTART;TZID=America/New_York:20251102T013000\r\nDTEND;TZID=America/New_York:20251102T020000\r\n",
       localTime(2025, 11, 1),
       localTime(2025, 11, 4),
       {"2025-11-02 05:30:00"},
       {"2025-11-02 07:00:00"}},
      // A day of a duration is a day of the calendar: 12:00 to 12:00, 23 hours across the change.
      {"a one-day duration across the change",
       "DTSTART;TZID=Europe/Berlin:20250329T120000\r\nDURATION:P1D\r\n",
       localTime(2025, 3, 28),
       localTime(2025, 4, 2),
       {"2025-03-29 11:00:00"},
       {"2025-03-30 10:00:00"}},
      {"recurring with a one-day duration",
       "DTSTART;TZID=Europe/Berlin:20250329T120000\r\nDURATION:P1DT1H\r\nRRULE:FREQ=DAILY;COUNT=2\r\n",
       localTime(2025, 3, 28),
       localTime(2025, 4, 2),
       {"2025-03-29 11:00:00", "2025-03-30 10:00:00"},
       {"2025-03-30 11:00:00", "2025-03-31 11:00:00"}},
  };
  for (const Case& c : cases) {
    auto found = sorted(IcsEventStore::eventsInText(calendar(event("UID:r\r\n" + c.fields)), c.from, c.to));
    // Both lists are filled from one sorted sequence, so the same index in each belongs to the
    // same occurrence.
    std::vector<TimePoint> starts, ends;
    for (const auto& e : found) {
      starts.push_back(e.start);
      ends.push_back(e.end);
    }
    EXPECT_EQ(utc(starts), c.starts) << c.what;
    EXPECT_EQ(utc(ends), c.ends) << c.what;
  }
}

// A rule firing each second would give 1209600 starts in two weeks; the cap has to hold and the
// call has to return within a generous time limit. The malformed texts must not crash or yield
// more than one event; whether an event with an unknown frequency is kept without its rule is left
// open.
TEST_F(IcsEventStoreTest, RunawayRulesAndBrokenFilesAreBounded) {
  const auto start = std::chrono::steady_clock::now();
  const auto many = IcsEventStore::eventsInText(
      calendar(event("UID:s\r\nDTSTART:20000101T000000Z\r\nRRULE:FREQ=SECONDLY\r\n")), w.from, w.to);
  EXPECT_LE(many.size(), static_cast<std::size_t>(IcsEventStore::MAX_OCCURRENCES_PER_EVENT));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

  for (const char* broken : {"", "garbage", "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nDTSTART:notadate\r\n",
                             "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:no start\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
                             "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nDTSTART:20250304T080000Z\r\nRRULE:FREQ=BOGUS\r\nEND:"
                             "VEVENT\r\nEND:VCALENDAR\r\n"}) {
    EXPECT_LE(IcsEventStore::eventsInText(broken, w.from, w.to).size(), 1u) << broken;
  }
}

// Follows a store from a fresh home to its first events. Until access is requested the status is
// notDetermined and events returns nothing; afterwards the folder exists, is open to its owner
// alone, and can take files.
TEST_F(IcsEventStoreTest, FolderDecidesAccessAndOnlyCalendarFilesAreRead) {
  test::ScopedVirtualClock clock;
  test::ScopedAppHome home;
  IcsEventStore store;
  EXPECT_EQ(store.folder(), AppPaths::applicationSupport() / "calendar");
  EXPECT_EQ(store.authorizationStatus(), CalendarAccess::notDetermined);
  EXPECT_TRUE(store.events(w.from, w.to).empty());

  // Stays empty until the callback runs, so a callback that is not called is told apart from a
  // refusal.
  std::optional<bool> granted;
  store.requestFullAccess([&](bool g, const std::optional<std::string>& error) {
    granted = g;
    EXPECT_EQ(error, std::nullopt);
  });
  // Lets the callback run before its result is read.
  clock->settle();
  EXPECT_EQ(granted, true);
  EXPECT_EQ(store.authorizationStatus(), CalendarAccess::fullAccess);
  // The mask keeps the nine read, write and execute bits, so the comparison with owner_all also
  // proves that group and others have no rights.
  EXPECT_EQ(std::filesystem::status(store.folder()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  const std::string one = calendar(event("UID:1\r\nDTSTART:20250304T080000Z\r\nSUMMARY:one\r\n"));
  const std::string two = calendar(event("UID:2\r\nDTSTART:20250305T080000Z\r\nSUMMARY:two\r\n"));
  ASSERT_TRUE(writeFileAtomically(store.folder() / "work.ics", toBytes(one)));
  ASSERT_TRUE(writeFileAtomically(store.folder() / "HOME.ICS", toBytes(two)));
  // Holds a valid calendar, so only its name can keep it out. HOME.ICS above shows that the case
  // of the extension does not matter.
  ASSERT_TRUE(writeFileAtomically(store.folder() / "notes.txt", toBytes(one)));
  // A directory with a matching name must be passed over without spoiling the read of its
  // neighbours.
  std::filesystem::create_directory(store.folder() / "old.ics");
  EXPECT_EQ(store.events(w.from, w.to).size(), 2u);
}

// A store made without a path looks the preference up when asked, so setting or removing the key
// takes effect on the existing object. A store given a path keeps to it: the one below still
// reports full access after the key is gone. A plain file where the folder should be reads as
// restricted.
TEST_F(IcsEventStoreTest, ChosenFolderAndAFileInItsPlace) {
  test::ScopedAppHome home;
  TempFolder elsewhere;
  IcsEventStore store;  // made before the choice, as the assistant's store is
  UserDefaults::standard().set(IcsEventStore::FOLDER_KEY, elsewhere.path().string());
  EXPECT_EQ(IcsEventStore::defaultFolder(), elsewhere.path());
  EXPECT_EQ(store.folder(), elsewhere.path()) << "the store follows a change of the preference";
  ASSERT_TRUE(writeFileAtomically(elsewhere.path() / "a.ics",
                                  toBytes(calendar(event("UID:1\r\nDTSTART:20250304T080000Z\r\n")))));
  EXPECT_EQ(store.events(w.from, w.to).size(), 1u);
  UserDefaults::standard().remove(IcsEventStore::FOLDER_KEY);
  EXPECT_EQ(store.folder(), AppPaths::applicationSupport() / "calendar");
  EXPECT_EQ(IcsEventStore(elsewhere.path()).authorizationStatus(), CalendarAccess::fullAccess);

  ASSERT_TRUE(writeFileAtomically(elsewhere.path() / "file", toBytes("x")));
  EXPECT_EQ(IcsEventStore(elsewhere.path() / "file").authorizationStatus(), CalendarAccess::restricted);
}

// The superuser reads every folder, so as root the store is asked by a user the password database
// does not know, who owns the folder.
TEST_F(IcsEventStoreTest, UnreadableFolderIsDeniedOrWriteOnly) {
  namespace fs = std::filesystem;
  TempFolder elsewhere;
  const auto locked = elsewhere.path() / "locked";
  fs::create_directory(locked);
  // Asks a new store under two sets of rights: none at all, then write and search without read.
  // The full rights are put back at the end so that the temporary folder can be cleaned up.
  const auto statuses = [&locked] {
    fs::permissions(locked, fs::perms::none);
    const CalendarAccess none = IcsEventStore(locked).authorizationStatus();
    fs::permissions(locked, fs::perms::owner_write | fs::perms::owner_exec);
    const CalendarAccess writeOnly = IcsEventStore(locked).authorizationStatus();
    fs::permissions(locked, fs::perms::owner_all);
    return std::pair(none, writeOnly);
  };
  if (geteuid() != 0) {
    EXPECT_EQ(statuses(), std::pair(CalendarAccess::denied, CalendarAccess::writeOnly));
    return;
  }
  const uid_t stranger = test::unknownUser();
  // The parent changes hands too, so the stranger can pass through it whatever its mode. The
  // folder itself must belong to the stranger because an ordinary user may change the mode of only
  // what it owns.
  ASSERT_EQ(::chown(elsewhere.path().c_str(), stranger, stranger), 0);
  ASSERT_EQ(::chown(locked.c_str(), stranger, stranger), 0);
  // The change of user happens in a child process, so the remaining tests keep their rights. The
  // exit code tells what failed: 10 for the change of user, 11 for the status without rights, 12
  // for the write-only one. _Exit leaves at once, without running the destructors of the objects
  // inherited from the parent.
  EXPECT_EXIT(
      {
        if (!test::becomeUser(stranger)) std::_Exit(10);
        const auto got = statuses();
        std::_Exit(got.first != CalendarAccess::denied ? 11 : got.second != CalendarAccess::writeOnly ? 12 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}
