#pragma once

#include <optional>
#include <string>

namespace tavro {

// Text items in the secure per-user store, under this app's service name.
namespace Keychain {

// The item's text, or nothing when there is none, it cannot be read or it is not UTF-8.
std::optional<std::string> get(const std::string& key);
// Replaces the item (delete, then add); failures are not reported.
void set(const std::string& key, const std::string& value);

}  // namespace Keychain

// This installation's identifier for the glasses' HELLO: made once at random and kept in the
// keychain item "install_id".
std::string companionInstallId();

}  // namespace tavro
