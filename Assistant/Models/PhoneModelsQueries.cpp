/*
 * Compares the manifest with the models folder and tells what is installed, what is missing, how
 * many bytes that takes and how much room is left. isInstalled is the base: the missing lists
 * filter by it, and the byte sums and ready are built on those lists. No result is kept between
 * calls, so an answer holds only for the moment it was given.
 */
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "Assistant/Language/QwenEngine.h"
#include "Assistant/Models/PhoneModels.h"
#include "Assistant/Speech/Whisper/WhisperEngine.h"
#include "Platform/Storage/Files.h"

namespace tavro {

namespace fs = std::filesystem;

namespace {

// A missing or unreadable folder gives an empty list; an error midway ends the walk and keeps the
// names found so far.
std::vector<std::string> entryNames(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  return out;
}

// statvfs's space for an unprivileged writer stands for the phone's "capacity for important
// usage"; the plain free space counts the blocks kept for the superuser too.
std::optional<std::int64_t> availableToUser(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // Block counts are in units of f_frsize. Both factors are widened first, so the product is not
  // cut to 32 bits.
  return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

std::optional<std::int64_t> freeOnFileSystem(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.f_bfree) * static_cast<std::int64_t>(st.f_frsize);
}

}  // namespace

// Follows links, so a link to a file counts and a broken one does not.
bool PhoneModels::isFile(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// A missing file also gives 0; fetchItem relies on this to start a fresh download at byte 0.
std::int64_t PhoneModels::fileSize(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_size);
}

// Compares the length only, never the hash. When the manifest gives no size, being there is
// enough.
bool PhoneModels::isInstalled(const Item& item) {
  const fs::path f = dir() / item.dest;
  return isFile(f) && (item.size <= 0 || fileSize(f) == item.size);
}

std::vector<PhoneModels::Item> PhoneModels::missing(bool all) {
  std::vector<Item> out;
  for (Item& item : manifest()) {
    if ((all || item.required) && !isInstalled(item)) out.push_back(std::move(item));
  }
  return out;
}

// Sums full sizes: bytes already waiting in a part file are not subtracted.
std::int64_t PhoneModels::bytesNeeded(bool all) {
  std::int64_t sum = 0;
  for (const Item& item : missing(all)) sum += item.size;
  return sum;
}

bool PhoneModels::ready() {
  return missing(false).empty();
}

// Looks at the group alone, whether or not an item is required.
std::vector<PhoneModels::Item> PhoneModels::missingInGroup(const std::string& group) {
  std::vector<Item> out;
  for (Item& item : manifest()) {
    if (item.group == group && !isInstalled(item)) out.push_back(std::move(item));
  }
  return out;
}

std::int64_t PhoneModels::bytesNeededInGroup(const std::string& group) {
  std::int64_t sum = 0;
  for (const Item& item : missingInGroup(group)) sum += item.size;
  return sum;
}

// Merges three layouts: Moonshine and Whisper folders are named after their language, while a
// Sherpa pack lists its languages in pack.json. The set sorts them and drops repeats, so "en"
// found in two places appears once.
std::vector<std::string> PhoneModels::transcribableLangs() {
  const fs::path root = dir();
  std::set<std::string> langs;
  for (const std::string& name : entryNames(root / "moonshine")) {
    const fs::path folder = root / "moonshine" / name;
    if (isFile(folder / "encoder_model.onnx") || isFile(folder / "encoder_model.ort")) langs.insert(name);
  }
  for (const std::string& name : entryNames(root / "sherpa")) {
    const fs::path pack = root / "sherpa" / name / "pack.json";
    if (!isFile(pack)) continue;
    auto bytes = readWholeFile(pack, 1 << 20);
    if (!bytes) continue;
    // With exceptions off, bad JSON comes back as a discarded value, and one broken pack does not
    // hide the others.
    auto json = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (json.is_discarded() || !json.is_object()) continue;
    auto languages = json.find("languages");
    if (languages == json.end() || !languages->is_array()) continue;
    for (const auto& lang : *languages) {
      if (lang.is_string()) langs.insert(lang.get<std::string>());
    }
  }
  for (const std::string& name : entryNames(root / "whisper")) {
    if (WhisperEngine::isPack(root / "whisper" / name)) langs.insert(name);
  }
  return {langs.begin(), langs.end()};
}

// The order of the candidates is the preference: the first one present and not empty wins.
std::optional<fs::path> PhoneModels::llmModel() {
  const fs::path root = dir();
  for (const std::string& name : QwenEngine::modelCandidates()) {
    const fs::path f = root / name;
    if (isFile(f) && fileSize(f) > 0) return f;
  }
  return std::nullopt;
}

// The plain figure is used only when the first query gives no value; a reported 0 is an answer and
// is returned. -1 means unknown, and fetchItem then skips its space check.
std::int64_t PhoneModels::freeBytes() {
  const fs::path root = dir();
  auto important = spaceQueriesForTesting ? spaceQueriesForTesting->importantUsage : availableToUser;
  auto plain = spaceQueriesForTesting ? spaceQueriesForTesting->fileSystemFree : freeOnFileSystem;
  if (important) {
    if (auto v = important(root)) return *v;
  }
  if (plain) {
    if (auto v = plain(root)) return *v;
  }
  return -1;
}

}  // namespace tavro
