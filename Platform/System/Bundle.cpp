/*
 * Builds the app's information dictionary once, on first use, and answers typed lookups in it, so
 * a caller gets text or nothing instead of a variant.
 */
#include "Platform/System/Bundle.h"

#ifndef TAVRO_VERSION
#define TAVRO_VERSION "1.0.0"
#endif

namespace tavro {

const Bundle& Bundle::main() {
  static const Bundle bundle(Info{
      {NAME_KEY, std::string("UlvoTavro")},
      {IDENTIFIER_KEY, std::string("com.kestrova.ulvo.tavro")},
      {SHORT_VERSION_KEY, std::string(TAVRO_VERSION)},
      {VERSION_KEY, std::string(TAVRO_VERSION)},
  });
  return bundle;
}

std::optional<std::string> Bundle::text(const std::string& key) const {
  auto it = info_.find(key);
  if (it == info_.end()) return std::nullopt;
  // A number or flag under the key reads as absent, just like a missing key.
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  return std::nullopt;
}

std::string Bundle::shortVersion() const {
  return text(SHORT_VERSION_KEY).value_or(FALLBACK_VERSION);
}

}  // namespace tavro
