#include "Platform/Strings/S.h"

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
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "Platform/Storage/AppPaths.h"
#include "Platform/Storage/Files.h"

namespace tavro {

namespace fs = std::filesystem;

namespace {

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

std::map<std::string, std::string> loadTable(const std::string& lang) {
  std::map<std::string, std::string> out;
  if (lang.empty() ||
      lang.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_-") != std::string::npos)
    return out;
  auto bytes = readWholeFile(fs::path(S::tablesFolder()) / (lang + ".json"), 4u << 20);
  if (!bytes) return out;
  auto json = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (!json.is_object()) return out;
  for (auto& [k, v] : json.items()) {
    if (v.is_string()) out[k] = v.get<std::string>();
  }
  return out;
}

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

Tables& tables() {
  static Tables t = load();
  return t;
}

// One conversion of a format ("%-8.3s", "%2$@"), read into a value.
struct Directive {
  bool leftAlign = false;  // '-'
  bool plus = false;       // '+'
  bool space = false;      // ' '
  bool alternate = false;  // '#'
  bool zeroPad = false;    // '0'
  int width = 0;
  int precision = -1;        // none
  std::size_t position = 0;  // 1-based "n$", 0 for the next argument
  char conversion = 0;
};

// No table may make one field larger than this.
constexpr int MAX_FIELD = 4096;

// Reads a conversion starting after its '%' at `i`; moves `i` to its last character. Nothing for
// a format that ends inside the conversion.
std::optional<Directive> parseDirective(const std::string& fmt, std::size_t& i) {
  Directive d;
  auto number = [&](int& into) {
    bool any = false;
    into = 0;
    while (i < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[i]))) {
      into = std::min(MAX_FIELD, into * 10 + (fmt[i++] - '0'));
      any = true;
    }
    return any;
  };
  const std::size_t start = i;
  int position = 0;
  if (number(position) && i < fmt.size() && fmt[i] == '$' && position > 0) {
    d.position = static_cast<std::size_t>(position);
    ++i;
  } else {
    i = start;
  }
  for (; i < fmt.size(); ++i) {
    const char c = fmt[i];
    if (c == '-') {
      d.leftAlign = true;
    } else if (c == '+') {
      d.plus = true;
    } else if (c == ' ') {
      d.space = true;
    } else if (c == '#') {
      d.alternate = true;
    } else if (c == '0') {
      d.zeroPad = true;
    } else {
      break;
    }
  }
  // Only digits size a field; never '*', which would take the size from the arguments.
  number(d.width);
  if (i < fmt.size() && fmt[i] == '.') {
    ++i;
    number(d.precision);
  }
  while (i < fmt.size() && std::string_view("hlqLzjt").find(fmt[i]) != std::string_view::npos) ++i;
  if (i >= fmt.size()) return std::nullopt;
  d.conversion = fmt[i];
  return d;
}

std::size_t utf8Length(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The first `count` characters of UTF-8 text.
std::string utf8Prefix(const std::string& s, std::size_t count) {
  std::size_t seen = 0, i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && seen++ == count) break;
  }
  return s.substr(0, i);
}

// Pads a field to the directive's width: spaces on the left, on the right when left-aligned, or
// zeros after the sign and the 0x prefix for numbers that ask for them.
std::string pad(std::string text, const Directive& d, bool zerosAllowed) {
  const std::size_t length = utf8Length(text);
  const auto width = static_cast<std::size_t>(d.width);
  if (length >= width) return text;
  const std::size_t fill = width - length;
  if (d.leftAlign) return text + std::string(fill, ' ');
  if (d.zeroPad && zerosAllowed) {
    std::size_t after = 0;
    if (after < text.size() && (text[after] == '-' || text[after] == '+' || text[after] == ' ')) ++after;
    if (text.size() >= after + 2 && text[after] == '0' && (text[after + 1] == 'x' || text[after + 1] == 'X')) {
      after += 2;
    }
    return text.insert(after, fill, '0');
  }
  return std::string(fill, ' ') + text;
}

// The C library's digits of one number: flags and precision only, the width is padded in code.
template <class T>
std::string printNumber(const Directive& d, const char* length, T value) {
  std::string format = "%";
  if (d.plus) format += '+';
  if (d.space) format += ' ';
  if (d.alternate) format += '#';
  if (d.precision >= 0) format += "." + std::to_string(d.precision);
  format += length;
  format += d.conversion;
  const int n = std::snprintf(nullptr, 0, format.c_str(), value);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), format.c_str(), value);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string textOf(const S::Arg& a) {
  if (auto s = std::get_if<std::string>(&a)) return *s;
  if (auto i = std::get_if<std::int64_t>(&a)) return std::to_string(*i);
  Directive g;
  g.conversion = 'g';
  return printNumber(g, "", std::get<double>(a));
}

// One argument written under one conversion. An argument of another kind is converted (a real
// for an integer conversion is truncated, an integer for a real one widened) or, for text under
// a number conversion, written as the text itself: never reinterpreted.
std::string field(const Directive& d, const S::Arg& arg, const std::string& decimal) {
  switch (d.conversion) {
    case '@':
    case 's': {
      std::string text = textOf(arg);
      if (d.precision >= 0) text = utf8Prefix(text, static_cast<std::size_t>(d.precision));
      return pad(std::move(text), d, false);
    }
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
    case 'o': {
      if (auto text = std::get_if<std::string>(&arg)) return pad(*text, d, false);
      long long v = 0;
      if (auto iv = std::get_if<std::int64_t>(&arg)) {
        v = *iv;
      } else if (const double dv = std::get<double>(arg); std::isfinite(dv) && std::fabs(dv) < 9.2e18) {
        v = static_cast<long long>(dv);
      }
      return pad(printNumber(d, "ll", v), d, d.precision < 0);
    }
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G': {
      if (auto text = std::get_if<std::string>(&arg)) return pad(*text, d, false);
      const double v = std::holds_alternative<double>(arg) ? std::get<double>(arg)
                                                           : static_cast<double>(std::get<std::int64_t>(arg));
      std::string text = printNumber(d, "", v);
      if (decimal != ".") {
        if (auto dot = text.find('.'); dot != std::string::npos) text.replace(dot, 1, decimal);
      }
      return pad(std::move(text), d, std::isfinite(v));
    }
    case 'c': {
      auto iv = std::get_if<std::int64_t>(&arg);
      return pad(iv && *iv > 0 && *iv < 128 ? std::string(1, static_cast<char>(*iv)) : std::string(), d, false);
    }
    default: return {};
  }
}

bool isConversion(char c) {
  return std::string_view("@sdiuxXofFeEgGc").find(c) != std::string_view::npos;
}

}  // namespace

std::string S::tablesFolder() {
  return (AppPaths::resources() / "strings").string();
}

void S::reload() {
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

std::string S::tr(const std::string& key, const std::string& fallback) {
  std::string v = t(key);
  return v == key ? fallback : v;
}

std::string S::format(const std::string& fmt, const std::vector<Arg>& args) {
  std::string decimal;
  {
    std::shared_lock lock(tablesMutex());
    decimal = tables().decimal;
  }
  std::string out;
  std::size_t next = 0;  // the next argument for conversions without a position
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') {
      out += fmt[i];
      continue;
    }
    const std::size_t start = i++;
    if (i < fmt.size() && fmt[i] == '%') {
      out += '%';
      continue;
    }
    std::optional<Directive> d = parseDirective(fmt, i);
    if (!d) {
      out += fmt.substr(start);
      break;
    }
    if (!isConversion(d->conversion)) {
      // Not a conversion we know: the text stays as written and takes no argument.
      out += fmt.substr(start, i - start + 1);
      continue;
    }
    const std::size_t index = d->position > 0 ? d->position - 1 : next++;
    // A conversion whose argument is missing is an empty field, whatever its kind and width.
    if (index < args.size()) out += field(*d, args[index], decimal);
  }
  return out;
}

}  // namespace tavro
