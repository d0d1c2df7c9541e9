// Expanding a calendar's recurring events for the assistant's 14-day window: floating times (read
// in the device's zone) against UTC ones, which need no zone at all. The two should cost about
// the same; the ratio of their times is the figure to watch.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "Platform/Calendar/IcsEventStore.h"

using namespace tavro;

namespace {

std::string calendarOf(const char* start) {
  std::string ics = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\n";
  for (int i = 0; i < 20; ++i) {
    ics += "BEGIN:VEVENT\r\nUID:e" + std::to_string(i) + "\r\nDTSTART:" + start + "\r\nDURATION:PT30M\r\n" +
           "RRULE:FREQ=HOURLY;INTERVAL=" + std::to_string(1 + i % 3) + "\r\nSUMMARY:event\r\nEND:VEVENT\r\n";
  }
  return ics + "END:VCALENDAR\r\n";
}

void expand(benchmark::State& state, const char* start) {
  const std::string ics = calendarOf(start);
  const auto from = std::chrono::system_clock::time_point(std::chrono::seconds(1772323200));  // 2026-03-01
  const auto to = from + std::chrono::hours(24 * 14);
  std::size_t found = 0;
  for (auto _ : state) {
    found = IcsEventStore::eventsInText(ics, from, to).size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["occurrences"] = static_cast<double>(found);
}

void BM_ExpandFloating(benchmark::State& state) {
  expand(state, "20200101T090000");
}
void BM_ExpandUtc(benchmark::State& state) {
  expand(state, "20200101T090000Z");
}

}  // namespace

BENCHMARK(BM_ExpandFloating)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpandUtc)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
