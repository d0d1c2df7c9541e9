#pragma once

#include <optional>
#include <string>

#include "Base/Bytes.h"

namespace tavro {

// The per-user store of secret items (in place of the phone's keychain): one file per item,
// mode 0600, in the private keychain folder. Items are named by a service and an account.
class SecureStore {
 public:
  // The item's bytes, or nothing when there is none or it cannot be read.
  static std::optional<Bytes> get(const std::string& service, const std::string& account);
  // Deletes the item; false when there was none or it could not be removed.
  static bool remove(const std::string& service, const std::string& account);
  // Adds the item; false when one exists already or it could not be written.
  static bool add(const std::string& service, const std::string& account, const Bytes& value);

  // Makes every read and write fail, as a locked or broken store would (tests).
  static void setFailingForTesting(bool failing);
};

}  // namespace tavro
