#pragma once

#include <string>
#include <string_view>

namespace tavro {

// Byte-level UTF-8 checks for text that comes from model files and token pieces.
namespace Utf8 {

// The bytes as UTF-8 text, each ill-formed part replaced by U+FFFD the way Unicode recommends
// (one replacement per maximal ill-formed subpart).
std::string repair(std::string_view bytes);

bool isValid(std::string_view bytes);

// Trims ASCII white space and line ends at both ends.
std::string trim(std::string_view text);

}  // namespace Utf8

}  // namespace tavro
