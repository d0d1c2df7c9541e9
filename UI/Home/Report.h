#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Link/Wire.h"

namespace tavro {

// Typed reads of the glasses' reports (the status reply, a capture acknowledgement): an entry
// counts only when its value is of the kind asked for, so a text that spells a number is no
// number and a number is no flag. Each reader of a report names its own fallback.
namespace Report {

// A number without a fractional part (85 or 85.0, not 85.5, not true).
std::optional<std::int64_t> integer(const Wire::Dict& report, const std::string& key);
std::optional<bool> boolean(const Wire::Dict& report, const std::string& key);
std::optional<std::string> text(const Wire::Dict& report, const std::string& key);
// Any number with its fraction dropped; beyond the signed 64-bit range it counts as the nearest
// end of it, and a value that is not a finite number as 0.
std::optional<std::int64_t> wholeNumber(const Wire::Dict& report, const std::string& key);

}  // namespace Report

}  // namespace tavro
