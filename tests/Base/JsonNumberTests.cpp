/*
 * Pins when a parsed JSON number may be read as a 64-bit integer or as a double: when that type
 * holds the value exactly, and otherwise the result is empty instead of rounded. The table works
 * around the edges at 2^53 and 2^63, and a last loop gives values that are not numbers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "Base/JsonNumber.h"

using namespace tavro;

namespace {

// Parsing text lets the JSON library choose the storage as it would for real input: unsigned for
// 2, signed for a negative integer, floating point for 2.0 or 9.3e18. Malformed text throws.
nlohmann::json number(const char* text) {
  return nlohmann::json::parse(text);
}

}  // namespace

TEST(JsonNumberTest, IntegersAndRealsAreReadOnlyWhereTheyFitExactly) {
  constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
  constexpr auto MIN = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* text;
    std::optional<std::int64_t> asInteger;
    std::optional<double> asReal;
  };
  const Case cases[] = {
      {"2", 2, 2.0},
      {"2.0", 2, 2.0},
      {"-0.0", 0, -0.0},
      {"2.5", std::nullopt, 2.5},
      {"9223372036854775807", MAX, std::nullopt},  // 2^63 - 1: no double holds it
      {"-9223372036854775808", MIN, -9223372036854775808.0},
      {"9223372036854775808", std::nullopt, 9223372036854775808.0},  // 2^63, as an unsigned integer
      {"18446744073709551615", std::nullopt, std::nullopt},          // 2^64 - 1
      {"9007199254740992", std::int64_t{1} << 53, 9007199254740992.0},
      {"9007199254740993", (std::int64_t{1} << 53) + 1, std::nullopt},  // a double would round it
      {"-9007199254740993", -(std::int64_t{1} << 53) - 1, std::nullopt},
      {"9.3e18", std::nullopt, 9.3e18},
      {"-9.223372036854775808e18", MIN, -9223372036854775808.0},
      {"1e300", std::nullopt, 1e300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = number(c.text);
    EXPECT_EQ(JsonNumber::int64(v), c.asInteger);
    // The sign of zero is not checked here, since -0.0 equals 0.0.
    EXPECT_EQ(JsonNumber::real(v), c.asReal);
  }
  // A string that holds digits is still no number, and true is not read as 1.
  for (const char* other : {"true", "\"2\"", "null", "[2]", "{}"}) {
    EXPECT_FALSE(JsonNumber::int64(number(other))) << other;
    EXPECT_FALSE(JsonNumber::real(number(other))) << other;
  }
}
