/*
 * Draws a group caption by putting its title into capitals first, so callers can pass the title in
 * ordinary case.
 */
#include "UI/Shell/Kit/SectionHeader.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "Platform/UI/Controls/Text.h"
#include "UI/Shell/Kit/Theme.h"

namespace tavro {

using namespace ui;

std::string SectionHeader::upper(const std::string& text) {
  std::string out;
  // toUTF8String appends to the string it is given, so out has to start empty.
  icu::UnicodeString::fromUTF8(text).toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

Element SectionHeader::body() const {
  return Text(upper(title))
      .font(Font::caption().weight(FontWeight::semibold))
      .tracking(1.2)
      .foregroundColor(Theme::dim())
      .fullWidth(Alignment::leading)
      .padding(Edges::top, 22)
      .padding(Edges::bottom, 8)
      .padding(Edges::leading, 6);
}

}  // namespace tavro
