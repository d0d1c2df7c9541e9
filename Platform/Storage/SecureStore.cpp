#include "Platform/Storage/SecureStore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "Platform/Storage/AppPaths.h"
#include "Platform/Storage/Files.h"

namespace tavro {

namespace {

std::atomic<bool> failing{false};

// Item names become file names: letters, digits, '.', '-' and '_' stay, everything else is
// written as %XX, so no name can reach outside the keychain folder.
std::string encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                 (c == '.' && !out.empty());
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// None when there is no keychain folder (no home folder): the store does not start.
std::optional<std::filesystem::path> itemPath(const std::string& service, const std::string& account) {
  try {
    return AppPaths::keychain() / (encode(service) + "~" + encode(account) + ".item");
  } catch (const AppPaths::NoHomeFolder&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<Bytes> SecureStore::get(const std::string& service, const std::string& account) {
  if (failing) return std::nullopt;
  auto path = itemPath(service, account);
  return path ? readWholeFile(*path, 1u << 20) : std::nullopt;
}

bool SecureStore::remove(const std::string& service, const std::string& account) {
  if (failing) return false;
  auto path = itemPath(service, account);
  return path && ::unlink(path->c_str()) == 0;
}

bool SecureStore::add(const std::string& service, const std::string& account, const Bytes& value) {
  if (failing) return false;
  auto path = itemPath(service, account);
  if (!path) return false;
  std::error_code ec;
  if (std::filesystem::exists(*path, ec)) return false;
  return writeFileAtomically(*path, value, 0600);
}

void SecureStore::setFailingForTesting(bool f) {
  failing = f;
}

}  // namespace tavro
