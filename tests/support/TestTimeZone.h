#pragma once

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

namespace tavro::test {

// Makes `zone` the device's time zone (ICU's default) for the life of the object.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& zone) : previous_(icu::TimeZone::createDefault()) {
    icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone)));
  }
  ~ScopedTimeZone() { icu::TimeZone::adoptDefault(previous_.release()); }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::unique_ptr<icu::TimeZone> previous_;
};

// Sets the TZ variable (the C library's local zone) for the life of the object, and puts back
// what was there before, so later tests of the same program see the zone they started with.
class ScopedTzVariable {
 public:
  explicit ScopedTzVariable(const std::string& zone) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone.c_str(), 1);
    ::tzset();
  }
  ~ScopedTzVariable() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTzVariable(const ScopedTzVariable&) = delete;
  ScopedTzVariable& operator=(const ScopedTzVariable&) = delete;

 private:
  std::optional<std::string> previous_;
};

// A wall-clock time in the device's time zone.
inline std::chrono::system_clock::time_point localTime(int year, int month, int day, int hour = 0, int minute = 0) {
  UErrorCode status = U_ZERO_ERROR;
  icu::GregorianCalendar cal(icu::TimeZone::createDefault(), status);
  cal.clear();
  cal.set(year, month - 1, day, hour, minute, 0);
  const auto ms = static_cast<long long>(cal.getTime(status));
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

}  // namespace tavro::test
