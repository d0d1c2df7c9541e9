#pragma once

#include <string>
#include <vector>

namespace tavro {

// The languages the user prefers for the whole system, most preferred first, as BCP 47 tags
// ("de-DE", "pt-BR", "en"). Linux says it through the environment: the entries of LANGUAGE
// (separated by ':'), then the locale of LC_ALL, LC_MESSAGES or LANG, whichever is set first;
// encodings and modifiers ("de_DE.UTF-8@euro") are dropped, the C and POSIX locales name no
// language, and a language named twice counts once.
class SystemLanguages {
 public:
  static std::vector<std::string> preferred();
  // One locale name as a tag ("de_DE.UTF-8" gives "de-DE"); empty for C, POSIX or nothing.
  static std::string tag(const std::string& localeName);
};

}  // namespace tavro
