#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace tavro {

// Localised texts by key, from resources/strings/<lang>.json. The language comes from LANGUAGE,
// LC_ALL, LC_MESSAGES or LANG (English when none names a table we have); a key missing from the
// user's table is looked up in the English one, and a key missing from both is its own text.
class S {
 public:
  using Arg = std::variant<std::string, std::int64_t, double>;

  static std::string t(const std::string& key);

  // The key's text used as a printf-style format ("%@" and "%s" take text, "%d" and friends an
  // integer, "%f", "%e", "%g" a real, "%%" is a percent sign, "%1$@" picks an argument), filled
  // under the user's locale (a real gets the locale's decimal separator). Every argument is
  // written whole; widths and precisions of text count characters. A conversion whose argument
  // is missing is an empty field, for every kind of conversion and whatever its width; one whose
  // argument is of another kind converts it (text stays text) instead of trusting the table.
  template <class... A>
  static std::string t(const std::string& key, A&&... args) {
    return format(t(key), {toArg(std::forward<A>(args))...});
  }

  // `t(key)`, or `fallback` when the tables have no entry (the looked-up text equals the key).
  static std::string tr(const std::string& key, const std::string& fallback);

  static std::string format(const std::string& fmt, const std::vector<Arg>& args);

  // The language whose table is used ("en", "de", ...) and the locale that formats numbers.
  static std::string language();
  static std::string locale();

  // Reads the environment and the tables again (tests that change LANG or the folder).
  static void reload();
  // The folder holding the string tables (ULVO_RESOURCES/strings, else the source tree's).
  static std::string tablesFolder();

 private:
  template <class A>
  static Arg toArg(A&& a) {
    using D = std::decay_t<A>;
    if constexpr (std::is_same_v<D, bool>) {
      return Arg(std::int64_t(a ? 1 : 0));
    } else if constexpr (std::is_integral_v<D>) {
      return Arg(static_cast<std::int64_t>(a));
    } else if constexpr (std::is_floating_point_v<D>) {
      return Arg(static_cast<double>(a));
    } else {
      return Arg(std::string(std::forward<A>(a)));
    }
  }
};

}  // namespace tavro
