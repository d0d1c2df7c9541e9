/*
 * Reads the model manifest into a list of items, chooses the address assets are fetched from, and
 * checks destination and asset names. The manifest's path runs from manifestJson, which reads and
 * parses the file, to parseManifest, which builds the items and leaves out those whose destination
 * fails isSafeDest. Callers that need to know whether reading stopped early use readManifest;
 * manifest and parse return the items alone. Unusable input shows up as a missing, empty or
 * shortened result, with a log line in many of the cases.
 */
#include "Assistant/Models/PhoneModels.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "Base/Utf8.h"
#include "Platform/Log/LinkLog.h"
#include "Platform/Storage/AppPaths.h"
#include "Platform/Storage/Files.h"
#include "Platform/Transfer/HttpUrl.h"

#ifndef TAVRO_ASSET_HOST
#define TAVRO_ASSET_HOST ""
#endif

namespace tavro {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::size_t MAX_MANIFEST_BYTES = 16u << 20;
// baseUrl takes a file only when it is smaller than this: 511 bytes pass, 512 do not.
constexpr std::int64_t MAX_BASE_URL_FILE = 512;

// Code points with the Unicode White_Space property.
bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point that starts at `i` of valid UTF-8 text and returns its length.
std::size_t decodeAt(const std::string& s, std::size_t i, char32_t& out) {
  // The lead byte gives the length, and the following bytes are read without a bounds check, hence
  // the need for valid text. E3 80 80 has length 3 and start value 3; two steps of six bits give
  // 0x3000, the ideographic space.
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  out = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) out = (out << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return n;
}

// Trims Unicode white space from both ends of valid UTF-8 text.
std::string trimUnicode(const std::string& s) {
  std::size_t start = 0;
  while (start < s.size()) {
    char32_t c;
    std::size_t n = decodeAt(s, start, c);
    if (!isWhiteSpace(c)) break;
    start += n;
  }
  // The end is found by going forward, because decodeAt can only start at a lead byte. In " a b "
  // it moves to 2 after "a" and to 4 after "b", so the inner space stays. Text of white space
  // alone gives an empty result.
  std::size_t end = start;
  for (std::size_t i = start; i < s.size();) {
    char32_t c;
    std::size_t n = decodeAt(s, i, c);
    i += n;
    if (!isWhiteSpace(c)) end = i;
  }
  return s.substr(start, end - start);
}

// An empty array passes, so an empty file list counts as well formed.
bool allObjects(const Json& array) {
  for (const Json& e : array) {
    if (!e.is_object()) return false;
  }
  return true;
}

// Whether a "/"-separated component of the text is "..".
bool hasDotDotPiece(const std::string& text) {
  // Compares whole components: "a/../b" matches, "a..b" does not.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    if (end - start == 2 && text.compare(start, 2, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

// A value of another type is treated like an absent one.
std::string stringOr(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string PhoneModels::defaultBase() {
  const std::string host = TAVRO_ASSET_HOST;
  return host.empty() ? std::string() : "https://" + host + "/api/ota/asset/";
}

std::optional<Json> PhoneModels::manifestJson() {
  const fs::path source = manifestOverride ? *manifestOverride : AppPaths::resources() / "ai_manifest.json";
  auto bytes = readWholeFile(source, MAX_MANIFEST_BYTES);
  if (!bytes) {
    LinkLog::error(TAG, "manifest unreadable");
    return std::nullopt;
  }
  Json json = Json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    LinkLog::error(TAG, "manifest malformed");
    return std::nullopt;
  }
  return json;
}

// Lenient conversion for sizes: what cannot be read or does not fit becomes 0. So true gives 1,
// 3.9 gives 3, "12" gives 12, and "12 MB" gives 0.
std::int64_t PhoneModels::int64(const Json& value) {
  constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // The library counts unsigned numbers as integers too, so they are excluded here and get their
  // own range check below.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(MAX) ? 0 : static_cast<std::int64_t>(u);
  }
  if (value.is_number_float()) {
    double d = std::trunc(value.get<double>());
    // Doubles at or past 2^63 do not fit; -2^63 does.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return 0;
    return static_cast<std::int64_t>(d);
  }
  if (value.is_string()) {
    const std::string s = value.get<std::string>();
    std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    // Covers empty text and a lone sign, so s[0] exists on the next line.
    if (i == s.size()) return 0;
    const bool negative = s[0] == '-';
    // Accumulate toward the sign so that the most negative value fits.
    std::int64_t v = 0;
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return 0;
      const int d = s[i] - '0';
      // Tests before multiplying, since signed overflow is undefined. With v at
      // 922337203685477580, a final 7 gives the largest value and passes, while an 8 is refused.
      if (negative ? v < (std::numeric_limits<std::int64_t>::min() + d) / 10 : v > (MAX - d) / 10) return 0;
      v = negative ? v * 10 - d : v * 10 + d;
    }
    return v;
  }
  return 0;
}

PhoneModels::Manifest PhoneModels::parseManifest(const std::optional<Json>& json) {
  Manifest out;
  if (!json || !json->is_object()) return out;
  auto files = json->find("files");
  // On these early returns the list is empty and complete keeps its initial true.
  if (files == json->end() || !files->is_array() || !allObjects(*files)) return out;
  for (const Json& f : *files) {
    auto asset = f.find("asset");
    auto dest = f.find("dest");
    if (asset == f.end() || !asset->is_string() || dest == f.end() || !dest->is_string()) {
      LinkLog::error(TAG, "manifest malformed");
      // A missing or non-text asset or dest ends the reading, and the items before it are kept. An
      // unsafe destination further down drops only its own entry and leaves complete true.
      out.complete = false;
      return out;
    }
    Item item;
    item.asset = asset->get<std::string>();
    item.dest = dest->get<std::string>();
    // A parts value that is not an array of objects is ignored, and the file counts as served
    // whole.
    if (auto parts = f.find("parts"); parts != f.end() && parts->is_array() && allObjects(*parts)) {
      for (const Json& p : *parts) {
        auto partAsset = p.find("asset");
        if (partAsset == p.end() || !partAsset->is_string()) {
          LinkLog::error(TAG, "manifest malformed");
          out.complete = false;
          return out;
        }
        auto size = p.find("size");
        item.parts.push_back(
            Part{partAsset->get<std::string>(), size == p.end() ? 0 : int64(*size), stringOr(p, "sha256")});
      }
    }
    item.group = stringOr(f, "group");
    item.sha256 = stringOr(f, "sha256");
    if (auto size = f.find("size"); size != f.end()) item.size = int64(*size);
    if (auto required = f.find("required"); required != f.end()) {
      if (required->is_boolean()) {
        item.required = required->get<bool>();
      } else if (required->is_number() && (*required == 0 || *required == 1)) {
        item.required = *required == 1;
      }
    }
    if (!isSafeDest(item.dest)) {
      LinkLog::error(TAG, "manifest: unsafe dest " + item.dest);
      continue;
    }
    out.items.push_back(std::move(item));
  }
  return out;
}

std::vector<PhoneModels::Item> PhoneModels::parse(const std::optional<Json>& json) {
  return parseManifest(json).items;
}

PhoneModels::Manifest PhoneModels::readManifest() {
  return parseManifest(manifestJson());
}

std::vector<PhoneModels::Item> PhoneModels::manifest() {
  return readManifest().items;
}

// The first usable source wins: base_url.txt in the models folder, then the manifest's base_url,
// then the build's default. An unusable override file falls through to the next source.
std::string PhoneModels::baseUrl() {
  const fs::path file = dir() / "base_url.txt";
  const std::int64_t size = fileSize(file);
  if (size >= 1 && size < MAX_BASE_URL_FILE) {
    if (auto bytes = readWholeFile(file, MAX_BASE_URL_FILE)) {
      std::string text(bytes->begin(), bytes->end());
      // Must come before trimming, which decodes without checking for broken sequences.
      if (Utf8::isValid(text)) {
        std::string base = trimUnicode(text);
        if (!base.empty() && !HttpUrl::isHttp(base)) {
          LinkLog::warn(TAG, "base_url.txt ignored: not an http(s) URL");
        } else if (!base.empty()) {
          // Asset names are appended directly, so the override gets a closing slash if it lacks
          // one. The manifest's address below is returned unchanged.
          if (base.back() != '/') base += '/';
          LinkLog::warn(TAG, "base_url OVERRIDDEN by base_url.txt -> " + base);
          return base;
        }
      }
    }
  }
  if (auto json = manifestJson()) {
    if (auto it = json->find("base_url"); it != json->end() && it->is_string()) return it->get<std::string>();
  }
  return defaultBase();
}

bool PhoneModels::isSafeDest(const std::string& dest) {
  if (dest.empty() || dest[0] == '/' || dest.find('\\') != std::string::npos || dest.find('\0') != std::string::npos) {
    return false;
  }
  if (hasDotDotPiece(dest)) return false;
  // The folder the file goes into, with every link in it resolved, must stay inside.
  std::error_code ec;
  // weakly_canonical resolves links in the part of the path that exists and only normalises the
  // rest, so a destination may name folders not created yet.
  const fs::path root = fs::weakly_canonical(dir(), ec);
  if (ec) return false;
  const fs::path parent = fs::weakly_canonical((dir() / dest).parent_path(), ec);
  if (ec) return false;
  auto r = root.begin();
  auto p = parent.begin();
  // Compares component by component, so that a sibling such as "ai2" is not taken for a folder
  // inside "ai", as a text prefix test would do. A file directly in the root passes, since its
  // parent equals the root.
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // the empty name after a trailing separator
    if (p == parent.end() || *r != *p) return false;
  }
  return true;
}

bool PhoneModels::isSafeAsset(const std::string& asset) {
  auto isHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  for (std::size_t i = 0; i < asset.size(); ++i) {
    const char c = asset[i];
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) continue;
    // A percent sign needs two hexadecimal digits after it: "a%20b" passes, "a%2" does not. The
    // skip of 2 plus the loop's own step moves past the whole escape.
    if (c == '%' && i + 2 < asset.size() && isHex(asset[i + 1]) && isHex(asset[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return !hasDotDotPiece(asset);
}

}  // namespace tavro
