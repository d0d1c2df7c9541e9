/*
 * Looks up entries in the glasses' JSON reports and hands them out as plain C++ values. The
 * readers all go through `entry` and test the type before they convert, so a missing key, a report
 * that is no object and a value of the wrong type all come back as none.
 */
#include "UI/Home/Report.h"

#include <limits>

#include "Base/JsonNumber.h"
#include "UI/Shell/Kit/PercentSlider.h"

namespace tavro::Report {

namespace {

// The result points into `report`, so it must not outlive it. A JSON null is found like any other
// value and is turned down by the readers' type checks.
const Wire::Dict* entry(const Wire::Dict& report, const std::string& key) {
  if (!report.is_object()) return nullptr;
  auto it = report.find(key);
  return it == report.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::int64_t> integer(const Wire::Dict& report, const std::string& key) {
  const Wire::Dict* v = entry(report, key);
  return v ? JsonNumber::int64(*v) : std::nullopt;
}

std::optional<bool> boolean(const Wire::Dict& report, const std::string& key) {
  const Wire::Dict* v = entry(report, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::string> text(const Wire::Dict& report, const std::string& key) {
  const Wire::Dict* v = entry(report, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::int64_t> wholeNumber(const Wire::Dict& report, const std::string& key) {
  const Wire::Dict* v = entry(report, key);
  if (!v) return std::nullopt;
  switch (v->type()) {
    case Wire::Dict::value_t::number_integer: return v->get<std::int64_t>();
    // The JSON parser stores a number without a minus sign as unsigned, so an ordinary 85 comes
    // this way. 9223372036854775808, one past the signed range, becomes 9223372036854775807
    // instead of wrapping to a negative number.
    case Wire::Dict::value_t::number_unsigned: {
      const auto u = v->get<std::uint64_t>();
      constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
      return u > static_cast<std::uint64_t>(MAX) ? MAX : static_cast<std::int64_t>(u);
    }
    case Wire::Dict::value_t::number_float: return PercentSlider::whole(v->get<double>());
    default: return std::nullopt;
  }
}

}  // namespace tavro::Report
