/*
 * Formats a wall time, cut to whole milliseconds as ICU counts them, with a formatter built anew
 * on each call, so that threads share no formatter state.
 */
#include "Assistant/Brain/PosixDate.h"

#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

namespace tavro {

std::string posixDate(const char* pattern, WallTime t) {
  UErrorCode status = U_ZERO_ERROR;
  icu::SimpleDateFormat fmt(icu::UnicodeString(pattern), icu::Locale("en_US_POSIX"), status);
  if (U_FAILURE(status)) return "";
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  icu::UnicodeString out;
  fmt.format(static_cast<UDate>(ms), out);
  std::string utf8;
  return out.toUTF8String(utf8);
}

}  // namespace tavro
