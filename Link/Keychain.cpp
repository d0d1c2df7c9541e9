/*
 * Keeps text items in the secure store under one service name, and builds on them the installation
 * id, which is made when none can be read.
 */
#include "Link/Keychain.h"

#include "Base/Utf8.h"
#include "Base/Uuid.h"
#include "Platform/Log/LinkLog.h"
#include "Platform/Storage/SecureStore.h"

namespace tavro {

namespace {

constexpr const char* service = "com.kestrova.vezidive";

}  // namespace

std::optional<std::string> Keychain::get(const std::string& key) {
  auto bytes = SecureStore::get(service, key);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  // Bytes that are not UTF-8 count as missing, so `companionInstallId` replaces such an item with
  // a new id.
  if (!Utf8::isValid(text)) return std::nullopt;
  return text;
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
