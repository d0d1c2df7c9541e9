/*
 * Checks what PhoneCalendar offers the assistant from the phone's calendar: the text line for one
 * event, the list for the coming days, the guess whether a question concerns the calendar, and the
 * permission request. The functions under test are static, so the fixture plugs a
 * ScriptedEventStore into PhoneCalendar before each test and takes it out afterwards. A test sets
 * access and events on that store, calls PhoneCalendar, then compares the returned text and the
 * lines left in LinkLog. Zone and clock are fixed, which lets the expected dates be written out as
 * literals.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "Assistant/Brain/PhoneCalendar.h"
#include "Platform/Calendar/ScriptedEventStore.h"
#include "Platform/Log/LinkLog.h"
#include "TestClock.h"
#include "TestText.h"
#include "TestTimeZone.h"

using namespace tavro;
using test::countOf;
using namespace std::chrono_literals;
using test::localTime;

namespace {

CalendarEvent timed(std::chrono::system_clock::time_point start, std::chrono::system_clock::time_point end,
                    std::optional<std::string> title, std::optional<std::string> location = std::nullopt) {
  return CalendarEvent{false, start, end, std::move(title), std::move(location)};
}

// The end is the following midnight, so a one-day event covers its whole day and stops where the
// next begins.
CalendarEvent allDay(int y, int m, int d, std::optional<std::string> title) {
  return CalendarEvent{true, localTime(y, m, d), localTime(y, m, d + 1), std::move(title), std::nullopt};
}

// Monday 3 March 2025, 08:00 in Berlin.
class PhoneCalendarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LinkLog::clear();
    PhoneCalendar::setStoreForTesting(store);
  }
  // The store is held by PhoneCalendar statically, so leaving it in place would carry one test's
  // events and access into the next.
  void TearDown() override { PhoneCalendar::setStoreForTesting(nullptr); }

  // Members are initialised in the order declared, so the zone is in force before localTime works
  // out the clock's 08:00. Swapping the two would compute that moment in the machine's own zone.
  test::ScopedTimeZone zone{"Europe/Berlin"};
  test::ScopedVirtualClock clock{localTime(2025, 3, 3, 8, 0)};
  std::shared_ptr<ScriptedEventStore> store = std::make_shared<ScriptedEventStore>();
};

}  // namespace

TEST_F(PhoneCalendarTest, WithoutFullAccessThereIsNothing) {
  // Write-only access counts as none, because the events could not be read. The result is nullopt
  // rather than an empty text, which stands for a readable calendar with nothing in it.
  for (CalendarAccess access :
       {CalendarAccess::notDetermined, CalendarAccess::denied, CalendarAccess::restricted, CalendarAccess::writeOnly}) {
    LinkLog::clear();
    store->setAccess(access);
    EXPECT_FALSE(PhoneCalendar::hasAccess()) << toString(access);
    EXPECT_EQ(PhoneCalendar::upcoming(), std::nullopt) << toString(access);
    EXPECT_NE(LinkLog::text().find("I PhoneCalendar: no calendar permission"), std::string::npos);
  }
  // Zero fetches over all four states shows that permission is checked before the store is
  // queried.
  EXPECT_EQ(store->fetches(), 0);
  store->setAccess(CalendarAccess::fullAccess);
  EXPECT_TRUE(PhoneCalendar::hasAccess());
}

TEST_F(PhoneCalendarTest, LinesFollowTheDayAndTimeLayout) {
  struct Case {
    const char* what;
    CalendarEvent event;
    std::string line;
  };
  // A missing title and an empty one give the same placeholder, and a blank location drops the " @
  // " as well. An event running past midnight shows the date of its start only: 22:00 on Friday to
  // 01:00 on Saturday reads "Fri 7 Mar 22:00-01:00".
  const Case cases[] = {
      {"all day", allDay(2025, 3, 3, "Holiday"), "Mon 3 Mar, all day: Holiday\n"},
      {"timed with a padded location",
       timed(localTime(2025, 3, 3, 9, 30), localTime(2025, 3, 3, 10, 0), "Standup", "  Room 4 \n"),
       "Mon 3 Mar 09:30-10:00: Standup @ Room 4\n"},
      {"no title", timed(localTime(2025, 3, 4, 14, 0), localTime(2025, 3, 4, 15, 0), std::nullopt),
       "Tue 4 Mar 14:00-15:00: (no title)\n"},
      {"empty title", timed(localTime(2025, 3, 4, 14, 0), localTime(2025, 3, 4, 15, 0), ""),
       "Tue 4 Mar 14:00-15:00: (no title)\n"},
      {"blank location", timed(localTime(2025, 3, 5, 8, 5), localTime(2025, 3, 5, 8, 50), "Gym", "   "),
       "Wed 5 Mar 08:05-08:50: Gym\n"},
      {"past midnight", timed(localTime(2025, 3, 7, 22, 0), localTime(2025, 3, 8, 1, 0), "Late show"),
       "Fri 7 Mar 22:00-01:00: Late show\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(PhoneCalendar::line(c.event), c.line) << c.what;
}

TEST_F(PhoneCalendarTest, OutsideTextCannotBreakOrFloodThePromptLines) {
  struct Case {
    const char* what;
    std::optional<std::string> title, location;
    std::string line;
  };
  const std::string longTitle(300, 't');
  // With 199 letters the emoji takes units 200 and 201, so a cut at 200 would split it. The whole
  // emoji has to go, leaving 199 letters.
  const std::string longPlace = std::string(199, 'p') + "\xF0\x9F\x98\x80";  // an emoji is two UTF-16 units
  // Line-breaking characters are removed, not replaced by a space, so "Team\nsync" becomes
  // "Teamsync". The placeholder is chosen after this cleaning, hence a title of controls alone
  // counts as no title. For the padded place the order matters: 198 spaces and "Room 4" make 204
  // characters, and cutting at 200 before trimming would leave just "Ro".
  const Case cases[] = {
      {"line feed in a title", "Team\nsync", std::nullopt, "Mon 3 Mar 09:00-10:00: Teamsync\n"},
      {"controls only", "\n\t\r", std::nullopt, "Mon 3 Mar 09:00-10:00: (no title)\n"},
      {"line separators", "A\u2028B\u2029C\u0085", "Hall\u2028 7", "Mon 3 Mar 09:00-10:00: ABC @ Hall 7\n"},
      {"long title", longTitle, std::nullopt, "Mon 3 Mar 09:00-10:00: " + std::string(200, 't') + "\n"},
      {"long location", "x", longPlace, "Mon 3 Mar 09:00-10:00: x @ " + std::string(199, 'p') + "\n"},
      // Trimmed first, then cut: padding never eats the place.
      {"a padded location", "x", std::string(198, ' ') + "Room 4", "Mon 3 Mar 09:00-10:00: x @ Room 4\n"},
      {"padding around a long location", "x", "  \n" + std::string(250, 'p') + " \t",
       "Mon 3 Mar 09:00-10:00: x @ " + std::string(200, 'p') + "\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        PhoneCalendar::line(timed(localTime(2025, 3, 3, 9, 0), localTime(2025, 3, 3, 10, 0), c.title, c.location)),
        c.line)
        << c.what;
  }
}

TEST_F(PhoneCalendarTest, UpcomingListsTheNextFourteenDaysInOrder) {
  // The window runs from midnight today, not from the current 08:00, to midnight fourteen days on:
  // 3 March 00:00 up to but excluding 17 March 00:00. So the event that ended at 07:30 is listed,
  // and one begun yesterday is too if it reaches into today. The events are given out of order to
  // show that the list is sorted by start.
  store->setEvents({
      timed(localTime(2025, 3, 16, 23, 0), localTime(2025, 3, 16, 23, 59), "last evening"),
      timed(localTime(2025, 3, 17, 0, 0), localTime(2025, 3, 17, 1, 0), "fifteenth day"),
      timed(localTime(2025, 3, 2, 23, 0), localTime(2025, 3, 2, 23, 30), "yesterday"),
      timed(localTime(2025, 3, 2, 23, 0), localTime(2025, 3, 3, 1, 0), "through midnight"),
      timed(localTime(2025, 3, 3, 7, 0), localTime(2025, 3, 3, 7, 30), "earlier today"),
      allDay(2025, 3, 10, "Holiday"),
  });
  EXPECT_EQ(PhoneCalendar::upcoming(),
            "Sun 2 Mar 23:00-01:00: through midnight\n"
            "Mon 3 Mar 07:00-07:30: earlier today\n"
            "Mon 10 Mar, all day: Holiday\n"
            "Sun 16 Mar 23:00-23:59: last evening\n");
  EXPECT_NE(LinkLog::text().find("I PhoneCalendar: 4 event(s) in the next 14 days"), std::string::npos);
}

TEST_F(PhoneCalendarTest, AtMostFortyOfTheEarliestEvents) {
  std::vector<CalendarEvent> events;
  // The last of the 45 starts 44 * 15 minutes after 06:00, at 17:00 the same day, so the whole set
  // lies inside the window and the limit alone can drop any.
  for (int i = 0; i < 45; ++i) {
    const auto start = localTime(2025, 3, 4, 6, 0) + std::chrono::minutes(15 * i);
    events.push_back(timed(start, start + 10min, "e" + std::to_string(i)));
  }
  // Shuffled input makes the test fail if the limit is applied before sorting; the fixed seed
  // keeps the order the same from run to run.
  std::shuffle(events.begin(), events.end(), std::mt19937(7));
  store->setEvents(events);
  const std::string lines = PhoneCalendar::upcoming().value();
  EXPECT_EQ(countOf(lines, "\n"), 40);
  EXPECT_NE(lines.find(": e39\n"), std::string::npos);
  EXPECT_EQ(lines.find(": e40\n"), std::string::npos);
  // A reverse search from position 0 can match at the very start only, so this is a prefix test.
  EXPECT_EQ(lines.rfind("Tue 4 Mar 06:00-06:10: e0\n", 0), 0u);
  EXPECT_NE(LinkLog::text().find("40 event(s) in the next 14 days"), std::string::npos);
}

TEST_F(PhoneCalendarTest, EmptyWindowGivesEmptyText) {
  // The optional holds an empty string here, which callers can tell apart from the nullopt of a
  // calendar without access.
  EXPECT_EQ(PhoneCalendar::upcoming(), std::string());
  EXPECT_NE(LinkLog::text().find("0 event(s) in the next 14 days"), std::string::npos);
}

TEST_F(PhoneCalendarTest, LooksRelevantByHintWords) {
  struct Case {
    std::optional<std::string> question;
    bool relevant;
  };
  // Matching ignores case and may hit inside a longer word, as "Update the app" shows. The month
  // "may" is treated more narrowly: "in may we" counts, while "Maybe later" and a sentence ending
  // in "in may" do not. An absent question is not relevant.
  const Case cases[] = {
      {std::nullopt, false},
      {"What's on my agenda?", true},
      {"Maybe later", false},
      {"Update the app", true},
      {"see you in may", false},
      {"in may we", true},
      {"WHEN'S THE PARTY", true},
      {"Any plans for the planet?", true},
      {"How tall is a giraffe", false},
      {"Was habe ich am MONDAY", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PhoneCalendar::looksRelevant(c.question), c.relevant) << c.question.value_or("absent");
}

TEST_F(PhoneCalendarTest, AccessIsAskedForOnlyWhileUndecided) {
  store->setAccess(CalendarAccess::denied);
  PhoneCalendar::requestAccess();
  // Pending work is run before the count is read, so that zero means no request was made and not
  // that one is still waiting.
  clock->settle();
  EXPECT_EQ(store->requests(), 0);
  EXPECT_EQ(LinkLog::text().find("calendar access"), std::string::npos);

  struct Case {
    bool granted;
    const char* error;  // none: the answer carries no error
    std::string line;
  };
  const Case cases[] = {
      {true, nullptr, "I PhoneCalendar: calendar access granted"},
      {false, "the folder cannot be made", "I PhoneCalendar: calendar access refused (the folder cannot be made)"}};
  for (const Case& c : cases) {
    LinkLog::clear();
    // Access goes back to undecided in each round, since that is the state in which requestAccess
    // asks.
    store->setAccess(CalendarAccess::notDetermined);
    ScriptedEventStore::Answer answer;
    answer.granted = c.granted;
    if (c.error) answer.error = c.error;
    store->setAnswer(answer);
    PhoneCalendar::requestAccess();
    clock->settle();
    EXPECT_NE(LinkLog::text().find(c.line), std::string::npos) << c.line;
  }
  // One request for each case in the table; the call made while access was denied added none.
  EXPECT_EQ(store->requests(), 2);
}
