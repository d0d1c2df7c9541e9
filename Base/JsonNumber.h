#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

namespace tavro {

// The one exact reader of JSON numbers. A number is read as a kind only when that kind holds its
// value exactly: 2.0 reads as the integer 2, while 2.5, 2^63 and 2^64 - 1 are no signed 64-bit
// integer, and 2^53 + 1 is no double (it would round). Anything but a number reads as nothing.
namespace JsonNumber {

std::optional<std::int64_t> int64(const nlohmann::json& value);
std::optional<double> real(const nlohmann::json& value);

}  // namespace JsonNumber

}  // namespace tavro
