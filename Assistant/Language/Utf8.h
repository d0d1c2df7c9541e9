#pragma once

#include <string>
#include <string_view>

#include "Base/Utf8.h"

namespace tavro {

// Text helpers of the language model beside the shared UTF-8 checks (repair, isValid).
namespace Utf8 {

// Trims white space and line ends at both ends: every character of Unicode's White_Space
// property (the no-break and ideographic spaces too, as the platform's trimming does).
std::string trim(std::string_view text);

}  // namespace Utf8

}  // namespace tavro
