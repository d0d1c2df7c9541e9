#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace tavro {

// The app's bundle as the system describes it: an information dictionary of named entries. The
// main bundle's comes from the build (its name, identifier and CMake's project version).
class Bundle {
 public:
  using Value = std::variant<std::string, std::int64_t, bool>;
  using Info = std::map<std::string, Value>;

  static constexpr const char* SHORT_VERSION_KEY = "CFBundleShortVersionString";
  static constexpr const char* VERSION_KEY = "CFBundleVersion";
  static constexpr const char* NAME_KEY = "CFBundleName";
  static constexpr const char* IDENTIFIER_KEY = "CFBundleIdentifier";
  static constexpr const char* FALLBACK_VERSION = "1.0.0";

  explicit Bundle(Info info) : info_(std::move(info)) {}
  static const Bundle& main();

  const Info& infoDictionary() const { return info_; }
  // The entry `key` when it is text.
  std::optional<std::string> text(const std::string& key) const;
  // The short version when the dictionary holds it as text, else "1.0.0".
  std::string shortVersion() const;

 private:
  Info info_;
};

}  // namespace tavro
