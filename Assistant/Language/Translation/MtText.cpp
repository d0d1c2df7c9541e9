/*
 * Converts between UTF-8 and UTF-16 and does the trimming, normalising and lowercasing on top,
 * through ICU. The UTF-8 overloads convert to units, work on those and convert back, so ill-formed
 * input comes out with U+FFFD. Conversions write straight into a buffer sized for the worst case
 * and then shrink it to the reported length.
 */
#include "Assistant/Language/Translation/MtText.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

namespace tavro::MtText {

namespace {

// The result borrows the caller's buffer and must not outlive it. The false argument says that the
// units need not end in a NUL.
icu::UnicodeString view(std::u16string_view units) {
  // Read-only aliasing: ICU neither copies nor writes the caller's units.
  return icu::UnicodeString(false, units.data(), static_cast<int32_t>(units.size()));
}

std::u16string toStd(const icu::UnicodeString& s) {
  return std::u16string(s.getBuffer(), static_cast<std::size_t>(s.length()));
}

}  // namespace

std::u16string units(std::string_view text) {
  std::u16string out;
  if (text.empty()) return out;
  // A UTF-8 text never needs more UTF-16 units than it has bytes.
  out.resize(text.size());
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  // A buffer filled exactly, as by plain ASCII, leaves no room for a NUL; ICU reports that as a
  // warning, which U_FAILURE does not count.
  if (U_FAILURE(status)) return toStd(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size())));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::string string(std::u16string_view units) {
  std::string out;
  if (units.empty()) return out;
  // Three bytes per unit covers every case: a surrogate pair is four bytes for two units.
  out.resize(units.size() * 3);
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, units.data(),
                     static_cast<int32_t>(units.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) {
    out.clear();
    view(units).toUTF8String(out);
    return out;
  }
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::u16string_view javaTrim(std::u16string_view units) {
  std::size_t begin = 0, end = units.size();
  while (begin < end && units[begin] <= 0x20) ++begin;
  while (end > begin && units[end - 1] <= 0x20) --end;
  // A view into the caller's units, valid only as long as they are; a text of nothing but trimmed
  // units gives an empty view.
  return units.substr(begin, end - begin);
}

std::string javaTrim(std::string_view text) {
  std::u16string u = units(text);
  return string(javaTrim(std::u16string_view(u)));
}

// Narrower than what javaTrim strips: U+0001 is trimmed there but is no space here.
bool isJavaSpace(char16_t unit) {
  return unit == 0x20 || (unit >= 0x09 && unit <= 0x0D);
}

std::u16string nfkc(std::u16string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKCInstance(status);
  // If ICU cannot supply its normaliser, the text passes through unchanged instead of failing.
  if (U_FAILURE(status) || !normalizer) return std::u16string(text);
  icu::UnicodeString out = normalizer->normalize(view(text), status);
  if (U_FAILURE(status)) return std::u16string(text);
  return toStd(out);
}

std::string nfkc(std::string_view text) {
  std::u16string u = units(text);
  return string(nfkc(std::u16string_view(u)));
}

std::string lowercase(std::string_view text) {
  std::u16string u = units(text);
  icu::UnicodeString s(u.data(), static_cast<int32_t>(u.size()));
  // The root locale keeps the result independent of the device language; under Turkish rules "I"
  // would become a dotless i.
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace tavro::MtText
