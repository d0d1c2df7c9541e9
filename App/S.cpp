/*
 * Finds texts by key in JSON tables and fills printf-like formats with typed arguments. The
 * environment decides the language of the texts and, separately, the locale whose decimal sign
 * formatted numbers get. A lookup goes through the chosen language's table, then the English one,
 * and ends with the key itself. The loaded state is shared by all threads: readers take the mutex
 * shared and return copies, while a reload replaces everything under the exclusive lock.
 */
#include "App/S.h"

#include <unicode/dcfmtsym.h>
#include <unicode/locid.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "Platform/Storage/AppPaths.h"
#include "Platform/Storage/Files.h"

namespace tavro {

namespace fs = std::filesystem;

namespace {

// `user` stays empty when English is chosen or no table is found, and lookups then go on to
// `english`. `decimal` is UTF-8 text, not a char, since a locale's sign may take several bytes.
struct Tables {
  std::string language = "en";
  std::string locale = "en_US";
  std::string decimal = ".";
  std::map<std::string, std::string> user;
  std::map<std::string, std::string> english;
};

std::shared_mutex& tablesMutex() {
  static std::shared_mutex m;
  return m;
}

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// "de_DE.UTF-8@euro" -> "de_DE"; "C" and "POSIX" -> "".
std::string localeName(std::string v) {
  auto cut = v.find_first_of(".@");
  if (cut != std::string::npos) v.resize(cut);
  if (v == "C" || v == "POSIX") return {};
  return v;
}

// The name comes from the environment and becomes part of a path, so only letters, '_' and '-'
// pass: no '/' or '.' can lead out of the folder. A name with digits such as es_419 gives an empty
// table, and load() goes on to es.
std::map<std::string, std::string> loadTable(const std::string& lang) {
  std::map<std::string, std::string> out;
  if (lang.empty() ||
      lang.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_-") != std::string::npos)
    return out;
  auto bytes = readWholeFile(fs::path(S::tablesFolder()) / (lang + ".json"), 4u << 20);
  if (!bytes) return out;
  // With exceptions off, malformed JSON gives a discarded value, which is no object, so it ends as
  // an empty table too.
  auto json = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (!json.is_object()) return out;
  for (auto& [k, v] : json.items()) {
    if (v.is_string()) out[k] = v.get<std::string>();
  }
  return out;
}

// The first candidate with a non-empty table wins, each tried in full and then by language alone:
// LANGUAGE=de_AT:fr tries de_AT, de, fr. Reaching "en" ends the search, so languages listed after
// it are not tried.
Tables load() {
  Tables t;
  t.english = loadTable("en");
  // The language list: LANGUAGE may name several, separated by ':'.
  std::vector<std::string> candidates;
  std::string languageVar = envValue("LANGUAGE");
  for (std::size_t start = 0; !languageVar.empty() && start <= languageVar.size();) {
    auto end = languageVar.find(':', start);
    if (end == std::string::npos) end = languageVar.size();
    candidates.push_back(localeName(languageVar.substr(start, end - start)));
    start = end + 1;
  }
  std::string messages;
  // localeName turns "C" into an empty name, so LC_ALL=C with LANG=de_DE.UTF-8 goes on to de_DE.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string v = localeName(envValue(var));
    if (!v.empty()) {
      messages = v;
      break;
    }
  }
  candidates.push_back(messages);
  for (auto& c : candidates) {
    if (c.empty()) continue;
    std::string lang = c.substr(0, c.find('_'));
    for (const std::string& name : {c, lang}) {
      if (name == "en") {
        t.language = "en";
        goto chosen;
      }
      auto table = loadTable(name);
      if (!table.empty()) {
        t.language = name;
        t.user = std::move(table);
        goto chosen;
      }
    }
  }
chosen:
  // Numbers follow their own variable: LANG=en_US with LC_NUMERIC=de_DE and no LC_ALL gives
  // English texts with a decimal comma.
  for (const char* var : {"LC_ALL", "LC_NUMERIC", "LANG"}) {
    std::string v = localeName(envValue(var));
    if (!v.empty()) {
      t.locale = v;
      break;
    }
  }
  UErrorCode status = U_ZERO_ERROR;
  icu::DecimalFormatSymbols symbols(icu::Locale(t.locale.c_str()), status);
  if (U_SUCCESS(status)) {
    std::string sep;
    symbols.getSymbol(icu::DecimalFormatSymbols::kDecimalSeparatorSymbol).toUTF8String(sep);
    if (!sep.empty()) t.decimal = sep;
  }
  return t;
}

// The first call loads the tables, once even when several threads arrive together. Use the
// reference only while holding tablesMutex(), as reload() assigns over the object.
Tables& tables() {
  static Tables t = load();
  return t;
}

// %g keeps six significant digits: 1234567.0 becomes 1.23457e+06. The locale's decimal sign is not
// put in here.
std::string argText(const S::Arg& a) {
  if (auto s = std::get_if<std::string>(&a)) return *s;
  if (auto i = std::get_if<std::int64_t>(&a)) return std::to_string(*i);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", std::get<double>(a));
  return buf;
}

}  // namespace

std::string S::tablesFolder() {
  return (AppPaths::resources() / "strings").string();
}

void S::reload() {
  // Read before locking, so lookups go on with the old tables while the files load.
  Tables fresh = load();
  std::unique_lock lock(tablesMutex());
  tables() = std::move(fresh);
}

std::string S::language() {
  std::shared_lock lock(tablesMutex());
  return tables().language;
}

std::string S::locale() {
  std::shared_lock lock(tablesMutex());
  return tables().locale;
}

std::string S::t(const std::string& key) {
  std::shared_lock lock(tablesMutex());
  const Tables& tb = tables();
  if (auto it = tb.user.find(key); it != tb.user.end()) return it->second;
  if (auto it = tb.english.find(key); it != tb.english.end()) return it->second;
  return key;
}

// A missing key is recognised by t() returning the key, so a text equal to its own key also gives
// the fallback.
std::string S::tr(const std::string& key, const std::string& fallback) {
  std::string v = t(key);
  return v == key ? fallback : v;
}

// Each directive is rebuilt from checked pieces and given a value of the matching C type, so a
// format that disagrees with its arguments cannot make snprintf read a wrong type. "%2$@ %1$d"
// with 5 and "a" gives "a 5".
std::string S::format(const std::string& fmt, const std::vector<Arg>& args) {
  std::string decimal;
  {
    std::shared_lock lock(tablesMutex());
    decimal = tables().decimal;
  }
  std::string out;
  std::size_t next = 0;  // the next argument for conversions without a position
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    std::size_t start = i++;
    if (i < fmt.size() && fmt[i] == '%') {
      out += '%';
      continue;
    }
    // Optional position "n$".
    std::size_t j = i;
    std::size_t position = 0;
    while (j < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[j])))
      position = position * 10 + (fmt[j++] - '0');
    if (j < fmt.size() && fmt[j] == '$' && position > 0) {
      i = j + 1;
    } else {
      // Without '$' the digits were no position; `i` has not moved, so they are read again as
      // flags and width. "%05d" thus gets flag 0 and width 5.
      position = 0;
    }
    // Flags, width and precision: only digits and the plain flags; never '*' (no argument may
    // size the output).
    std::string directive = "%";
    while (i < fmt.size() && std::string_view("-+ #0").find(fmt[i]) != std::string_view::npos) directive += fmt[i++];
    int width = 0;
    // Stops once the width reaches 100, so at most three digits are taken. In "%1234d" the 4 then
    // counts as an unknown conversion and the text stays as written.
    while (i < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[i])) && width < 100) {
      width = width * 10 + (fmt[i] - '0');
      directive += fmt[i++];
    }
    if (i < fmt.size() && fmt[i] == '.') {
      directive += fmt[i++];
      int precision = 0;
      while (i < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[i])) && precision < 100) {
        precision = precision * 10 + (fmt[i] - '0');
        directive += fmt[i++];
      }
    }
    while (i < fmt.size() && std::string_view("hlqLzjt").find(fmt[i]) != std::string_view::npos) ++i;  // sizes
    // The format ended inside a directive: "100%" keeps its percent sign.
    if (i >= fmt.size()) {
      out += fmt.substr(start);
      break;
    }
    char conv = fmt[i];
    // A conversion with a position leaves `next` alone. When the argument is missing, numbers
    // print as 0 and texts as nothing.
    std::size_t index = position > 0 ? position - 1 : next++;
    const Arg* arg = index < args.size() ? &args[index] : nullptr;
    char buf[512];
    switch (conv) {
      case '@':
      case 's':
        if (arg) {
          std::string text = argText(*arg);
          // A bare directive skips the buffer, so a text of any length comes out whole; with
          // flags, width or precision the result is limited to 511 bytes.
          if (directive.size() > 1) {
            std::snprintf(buf, sizeof buf, (directive + "s").c_str(), text.c_str());
            out += buf;
          } else {
            out += text;
          }
        }
        break;
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        long long v = 0;
        if (arg) {
          if (auto iv = std::get_if<std::int64_t>(arg)) {
            v = *iv;
          } else if (auto dv = std::get_if<double>(arg)) {
            // Converting a double outside the long long range is undefined, so such values,
            // infinities and NaN become 0. Others lose their fraction: 2.9 gives 2.
            v = std::isfinite(*dv) && std::fabs(*dv) < 9.2e18 ? static_cast<long long>(*dv) : 0;
          } else {
            out += std::get<std::string>(*arg);
            break;
          }
        }
        // Size letters in the format were dropped; "ll" is put in to match the type of `v`.
        std::snprintf(buf, sizeof buf, (directive + "ll" + conv).c_str(), v);
        out += buf;
        break;
      }
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G': {
        double v = 0;
        if (arg) {
          if (auto dv = std::get_if<double>(arg)) {
            v = *dv;
          } else if (auto iv = std::get_if<std::int64_t>(arg)) {
            v = static_cast<double>(*iv);
          } else {
            out += std::get<std::string>(*arg);
            break;
          }
        }
        std::snprintf(buf, sizeof buf, (directive + conv).c_str(), v);
        std::string text = buf;
        if (decimal != ".") {
          auto dot = text.find('.');
          if (dot != std::string::npos) text.replace(dot, 1, decimal);
        }
        out += text;
        break;
      }
      case 'c':
        if (arg) {
          // Only ASCII codes 1 to 127 are added; a larger one as a single byte would break the
          // UTF-8 text.
          if (auto iv = std::get_if<std::int64_t>(arg); iv && *iv > 0 && *iv < 128) out += static_cast<char>(*iv);
        }
        break;
      default:
        // Not a conversion we know: keep the text as written.
        out += fmt.substr(start, i - start + 1);
        // Gives back the argument taken above: "%y %d" with 7 becomes "%y 7".
        if (position == 0) --next;
        break;
    }
  }
  return out;
}

}  // namespace tavro
