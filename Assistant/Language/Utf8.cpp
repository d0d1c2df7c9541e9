#include "Assistant/Language/Utf8.h"

namespace tavro::Utf8 {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string trim(std::string_view text) {
  std::size_t a = 0, b = text.size();
  while (a < b && isSpace(text[a])) ++a;
  while (b > a && isSpace(text[b - 1])) --b;
  return std::string(text.substr(a, b - a));
}

}  // namespace tavro::Utf8
