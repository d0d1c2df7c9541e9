#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Assistant/Brain/BrainText.h"

namespace tavro::test {

// How often `needle` stands in `haystack` (log lines, event lines).
inline int countOf(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// A table's optional text as the rules take it.
inline std::optional<std::u16string_view> viewOf(const std::optional<std::u16string>& text) {
  if (!text) return std::nullopt;
  return std::u16string_view(*text);
}

// An optional text for a failure message.
inline std::string show(const std::optional<std::u16string>& text) {
  return text ? "\"" + BrainText::utf8(*text) + "\"" : "absent";
}

}  // namespace tavro::test
