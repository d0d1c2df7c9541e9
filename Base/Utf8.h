#pragma once

#include <string>
#include <string_view>

namespace tavro {

// Byte-level UTF-8 checks for text that comes from outside: model files, token pieces, stored items.
namespace Utf8 {

// The bytes as UTF-8 text, each ill-formed part replaced by U+FFFD the way Unicode recommends
// (one replacement per maximal ill-formed subpart).
std::string repair(std::string_view bytes);

bool isValid(std::string_view bytes);

}  // namespace Utf8

}  // namespace tavro
