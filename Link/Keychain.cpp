#include "Link/Keychain.h"

#include <unicode/utf8.h>

#include "App/LinkLog.h"
#include "Platform/Storage/SecureStore.h"
#include "Platform/Uuid.h"

namespace tavro {

namespace {

constexpr const char* service = "com.kestrova.vezidive";

bool validUtf8(const Bytes& b) {
  const auto* s = reinterpret_cast<const char*>(b.data());
  int32_t len = static_cast<int32_t>(b.size());
  if (static_cast<std::size_t>(len) != b.size()) return false;
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(s, i, len, c);
    if (c < 0) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> Keychain::get(const std::string& key) {
  auto bytes = SecureStore::get(service, key);
  if (!bytes || !validUtf8(*bytes)) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

void Keychain::set(const std::string& key, const std::string& value) {
  SecureStore::remove(service, key);
  SecureStore::add(service, key, Bytes(value.begin(), value.end()));
}

std::string companionInstallId() {
  if (auto id = Keychain::get("install_id")) return *id;
  std::string id = Uuid::random().lower();
  Keychain::set("install_id", id);
  LinkLog::note("Companion", "made this install's companion id");
  return id;
}

}  // namespace tavro
