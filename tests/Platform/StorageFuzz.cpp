// Outside input of the storage layer: preferences files (the app's and the app group's are read
// by the same class, and the other process may have written anything), secret items named by
// their callers, and identifiers in text form. The input is a length byte, that many bytes of a
// name, then a file's bytes. What must hold: every value a preferences file holds reads back as
// it is, with typed reads that agree with it; a value set under the name reads back, through
// this object and through a fresh one, and nothing else the file held is lost (a file that is
// no object is kept aside, byte for byte); a secret item, whatever its names, lands inside the
// keychain folder and reads back (or, with names too long for a file name, is refused); an
// identifier that parses prints back to itself.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "Base/JsonNumber.h"
#include "Base/Utf8.h"
#include "Base/Uuid.h"
#include "FuzzSupport.h"
#include "Platform/Storage/AppPaths.h"
#include "Platform/Storage/Files.h"
#include "Platform/Storage/SecureStore.h"
#include "Platform/Storage/UserDefaults.h"

namespace {

using namespace tavro;
using fuzz::check;
using Json = UserDefaults::Json;
namespace fs = std::filesystem;

void typedReads(const UserDefaults& d, const std::string& key, const Json& stored) {
  check(d.value(key) == (stored.is_null() ? std::nullopt : std::optional<Json>(stored)), "a value reads as stored");
  if (auto s = d.string(key)) check(stored.is_string() && *s == stored.get<std::string>(), "a text reads as text");
  if (auto b = d.boolValue(key)) check(stored.is_boolean() && *b == stored.get<bool>(), "a flag reads as a flag");
  if (auto i = d.integer(key)) check(stored.is_number() && JsonNumber::int64(stored) == i, "an integer is a number");
  if (auto r = d.real(key)) check(stored.is_number() && std::isfinite(*r), "a real is a finite number");
}

void preferences(const std::string& key, std::string_view file) {
  const fs::path dir = fuzz::scratch() / "prefs";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path path = dir / "defaults.json";
  fuzz::writeScratch("prefs/defaults.json", {reinterpret_cast<const std::uint8_t*>(file.data()), file.size()});

  UserDefaults d(path);
  const Json before = Json::parse(file, nullptr, false);
  if (before.is_object()) {
    for (const auto& [k, v] : before.items()) typedReads(d, k, v);
  } else {
    check(!d.value(key), "a file that is no object holds nothing");
  }

  // Set, then read back here and from a fresh reader of the file.
  const Json value = Json::parse(file, nullptr, false).is_discarded() ? Json(std::string(file)) : Json::parse(file);
  d.set(key, value);
  if (value.is_null()) return;
  check(d.value(key) == value, "a value set reads back");
  UserDefaults fresh(path);
  const bool utf8 = Utf8::isValid(key) && Utf8::isValid(file);
  if (utf8) check(fresh.value(key) == value, "a value set reads back from the file");
  if (before.is_object() && utf8) {
    for (const auto& [k, v] : before.items()) {
      if (k != key) check(fresh.value(k) == (v.is_null() ? std::nullopt : std::optional<Json>(v)), "nothing is lost");
    }
  }
  if (!before.is_object()) {
    bool kept = false;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().rfind("defaults.json.corrupt-", 0) == 0) {
        const auto bytes = readWholeFile(e.path());
        kept = kept || (bytes && fuzz::text(*bytes) == file);
      }
    }
    check(kept, "a file that is no object is kept aside byte for byte");
  }
}

void secrets(const std::string& service, std::string_view value) {
  const std::string account(value.substr(0, std::min<std::size_t>(value.size(), 24)));
  const Bytes bytes(value.begin(), value.end());
  const fs::path keychain = AppPaths::keychain();
  SecureStore::remove(service, account);
  // Each name byte may take three in the file's name, and the temporary file it is written as
  // takes eight more ("." and ".XXXXXX"): long names pass the file system's limit of 255, and
  // the item is then refused, leaving nothing behind.
  if (!SecureStore::add(service, account, bytes)) {
    check(3 * (service.size() + account.size()) + 6 + 8 > 255 && !SecureStore::get(service, account),
          "only an item whose file name would be too long is refused");
    return;
  }
  check(SecureStore::get(service, account) == bytes, "an item reads back");
  check(!SecureStore::add(service, account, bytes), "an item is added once");
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(fuzz::scratch() / "home")) {
    if (!e.is_regular_file() || e.path().extension() != ".item") continue;
    check(e.path().parent_path() == keychain, "every item lies in the keychain folder");
    ++files;
  }
  check(files == 1, "one file per item");
  check(SecureStore::remove(service, account) && !SecureStore::get(service, account), "an item is removed");
}

void identifier(std::string_view text) {
  const auto id = Uuid::parse(text);
  if (!id) return;
  check(text.size() == 36, "an identifier has 36 characters");
  std::string lowered(text);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  check(id->lower() == lowered && Uuid::parse(id->upper()) == id, "an identifier prints back to itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool once = [] {
    AppPaths::overrideRoot(fuzz::scratch() / "home");
    UserDefaults::setReporter([](UserDefaults::Severity, const std::string&) {});
    return true;
  }();
  (void)once;
  if (size == 0) return 0;
  const std::size_t n = std::min<std::size_t>(data[0], size - 1);
  const std::string name(reinterpret_cast<const char*>(data + 1), n);
  const std::string_view rest(reinterpret_cast<const char*>(data + 1 + n), size - 1 - n);
  preferences(name, rest);
  secrets(name, rest);
  identifier(rest);
  identifier(name);
  return 0;
}
