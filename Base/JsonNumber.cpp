#include "Base/JsonNumber.h"

#include <cmath>

namespace tavro::JsonNumber {

namespace {

// 2^63 and 2^64 as doubles: the first values a signed and an unsigned 64-bit integer cannot hold.
constexpr double TWO_63 = 9223372036854775808.0;
constexpr double TWO_64 = 18446744073709551616.0;

}  // namespace

std::optional<std::int64_t> int64(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::number_integer: return value.get<std::int64_t>();
    case nlohmann::json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    case nlohmann::json::value_t::number_float: {
      const double d = value.get<double>();
      // The range check comes first: converting a double out of range is undefined.
      if (!std::isfinite(d) || std::trunc(d) != d || d < -TWO_63 || d >= TWO_63) return std::nullopt;
      return static_cast<std::int64_t>(d);
    }
    default: return std::nullopt;
  }
}

std::optional<double> real(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::number_integer: {
      const auto i = value.get<std::int64_t>();
      const auto d = static_cast<double>(i);
      // A double that rounded up to 2^63 is out of range for the check back.
      if (d >= TWO_63 || static_cast<std::int64_t>(d) != i) return std::nullopt;
      return d;
    }
    case nlohmann::json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      const auto d = static_cast<double>(u);
      if (d >= TWO_64 || static_cast<std::uint64_t>(d) != u) return std::nullopt;
      return d;
    }
    case nlohmann::json::value_t::number_float: return value.get<double>();
    default: return std::nullopt;
  }
}

}  // namespace tavro::JsonNumber
