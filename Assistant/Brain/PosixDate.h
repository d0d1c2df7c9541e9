#pragma once

#include <string>

#include "Platform/Dispatch/Clock.h"

namespace tavro {

// A wall time written with an ICU date pattern ("EEE d MMM", "HHmmss_SSS") under the fixed locale
// "en_US_POSIX", so names of days and months are English whatever the user's locale, in the
// device's time zone (ICU's default). Empty when the pattern does not compile.
std::string posixDate(const char* pattern, WallTime t);

}  // namespace tavro
