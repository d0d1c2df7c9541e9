// Outside input: calendar files that other programs wrote, read for the assistant's prompt.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "Platform/Calendar/IcsEventStore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace std::chrono;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto from = system_clock::time_point(sys_days(year(2025) / 3 / 3));
  for (const auto& e : tavro::IcsEventStore::eventsInText(text, from, from + days(14))) {
    if (e.end < e.start) __builtin_trap();
  }
  return 0;
}
