/*
 * Feeds the models card by comparing the manifest with the disk, and starts downloads and
 * deletions for it. A rescan gathers its results in a Scan on the global queue, then copies them
 * into the published fields on the main queue. Progress notifications update the snapshot and
 * start a rescan when a download ends. Callbacks hold a weak reference to alive_ and test it
 * before they touch the model, because it may be destroyed while work is under way. The static
 * helpers turn group ids, language codes and byte counts into display text.
 */
#include "Assistant/Models/ModelsModel.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <charconv>
#include <map>

#include "Assistant/Models/PhoneModels.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Observe/NotificationCenter.h"
#include "Platform/Strings/S.h"

namespace tavro {

namespace fs = std::filesystem;

namespace {

std::string joinLangs(std::initializer_list<const char*> codes) {
  std::string out;
  for (const char* code : codes) {
    if (!out.empty()) out += " · ";
    out += ModelsModel::lang(code);
  }
  return out;
}

// The root locale keeps the comparison in lang independent of the user's language; Turkish rules,
// for instance, lower "I" differently.
std::string lowerCase(const icu::UnicodeString& text) {
  icu::UnicodeString copy = text;
  std::string out;
  copy.toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// What a rescan finds, handed to the main queue at once.
struct Scan {
  std::vector<ModelsModel::Row> rows;
  std::int64_t fileCount = 0;
  std::int64_t missingCount = 0;
  std::int64_t totalAll = 0;
  std::int64_t missingAll = 0;
  std::int64_t free = -1;
};

Scan scan() {
  Scan out;
  const std::vector<PhoneModels::Item> items = PhoneModels::manifest();
  const fs::path dir = PhoneModels::dir();
  std::vector<std::string> order;
  std::map<std::string, std::int64_t> bytes;
  std::map<std::string, bool> installed, partial;
  for (const PhoneModels::Item& item : items) {
    const std::string g = item.group.empty() ? "core" : item.group;
    // The maps sort by key, so order keeps the groups in manifest order. This test must come
    // before the next line, which creates the key.
    if (!bytes.contains(g)) order.push_back(g);
    bytes[g] += item.size;
    const bool ok = PhoneModels::isInstalled(item);
    // One missing entry makes the group not installed for good: the results true, false, true
    // leave it false.
    installed[g] = ok && (installed.contains(g) ? installed[g] : true);
    if (ok) {
      partial[g] = true;
    } else {
      ++out.missingCount;
      // Counts the entry's full size, even when a part file already holds some of it.
      out.missingAll += item.size;
      if (PhoneModels::isFile(fs::path((dir / item.dest).string() + ".part"))) partial[g] = true;
    }
  }
  for (const std::string& g : order) {
    // A group with no installed entry and no part file has no key in partial yet; the lookup
    // creates it as false.
    out.rows.push_back(ModelsModel::Row{g, ModelsModel::groupName(g), bytes[g], installed[g], partial[g]});
    out.totalAll += bytes[g];
  }
  out.fileCount = static_cast<std::int64_t>(items.size());
  out.free = PhoneModels::freeBytes();
  return out;
}

}  // namespace

ModelsModel::ModelsModel() {
  std::weak_ptr<bool> alive = alive_;
  obs_ = NotificationCenter::shared().observe(ModelDownloadService::progressNotification, [this, alive] {
    if (alive.lock()) onProgress();
  });
}

ModelsModel::~ModelsModel() {
  obs_.cancel();
}

void ModelsModel::onProgress() {
  const ModelDownloadService::Snapshot s = ModelDownloadService::progress();
  // Must be worked out before snap is overwritten, or the change from running to stopped is lost.
  const bool finished = snap.get().running && !s.running;
  // Set before snap, so that an observer reacting to the new snapshot reads the flag that belongs
  // to it.
  snapAnimated_ = true;
  snap = s;
  // The second condition also rescans after a successful run whose running state was never seen
  // here.
  if (finished || (!s.running && s.ok && !s.message.empty())) refresh();
}

void ModelsModel::refresh() {
  std::weak_ptr<bool> alive = alive_;
  DispatchQueue::global([this, alive] {
    Scan result = scan();
    DispatchQueue::main().async([this, alive, result = std::move(result)] {
      if (!alive.lock()) return;
      rows = result.rows;
      fileCount = result.fileCount;
      missingCount = result.missingCount;
      // Also true when the manifest lists nothing, since then nothing is missing.
      ready = result.missingCount == 0;
      totalAll = result.totalAll;
      missingAll = result.missingAll;
      free = result.free;
      snapAnimated_ = false;
      // Read now and not during the scan, so that progress made meanwhile is not replaced by an
      // older snapshot.
      snap = ModelDownloadService::progress();
    });
  });
}

void ModelsModel::fetch(const std::optional<std::string>& group, bool everything) {
  if (ModelDownloadService::busy()) return;
  // The service is given no group for "core", while the label below still uses the original id and
  // so shows the core title.
  const std::optional<std::string> jobGroup = group && *group == "core" ? std::nullopt : group;
  const std::string label = group ? groupName(group) : S::t("ai_models");
  ModelDownloadService::start(jobGroup, everything, label);
  snapAnimated_ = false;
  snap = ModelDownloadService::progress();
}

void ModelsModel::remove(const Row& row) {
  std::weak_ptr<bool> alive = alive_;
  // The group id is copied because row is a reference that may not outlive this call. The rescan
  // is started only after the deletion, so it sees the files gone.
  DispatchQueue::global([this, alive, group = row.group] {
    PhoneModels::deleteGroup(group);
    DispatchQueue::main().async([this, alive] {
      if (alive.lock()) refresh();
    });
  });
}

// Exact ids are tested before their prefixes: "mt-multi" before "mt-", and the two named
// recognisers before the general "asr-" case. An id that matches nothing is shown as it is.
std::string ModelsModel::groupName(const std::optional<std::string>& group) {
  if (!group) return S::t("extra");
  const std::string& id = *group;
  if (id == "mt-multi") return S::t("grp_translation");
  if (id.rfind("mt-", 0) == 0) {
    std::vector<std::string> names;
    // Splits the id at "-" and skips empty pieces. "mt-en-de" gives three names and, in English,
    // "English → German"; "mt-en" gives two and falls through to the id itself.
    for (std::size_t start = 0; start <= id.size();) {
      std::size_t dash = id.find('-', start);
      if (dash == std::string::npos) dash = id.size();
      if (dash > start) names.push_back(id.substr(start, dash - start));
      start = dash + 1;
    }
    if (names.size() == 3) return lang(names[1]) + " → " + lang(names[2]);
  }
  if (id == "asr-sensevoice") return S::t("grp_speech", joinLangs({"zh", "ja", "ko", "en"}));
  if (id == "asr-parakeet") return S::t("grp_speech", joinLangs({"en", "es", "fr", "de", "it", "uk"}) + " +19");
  if (id.rfind("asr-", 0) == 0) return S::t("grp_speech", lang(id.substr(4)));
  if (id == "core") return S::t("grp_core");
  if (id == "llm") return S::t("grp_llm") + " · Qwen3 4B";
  if (id == "diarize") return S::t("grp_diarize");
  return id;
}

std::string ModelsModel::lang(const std::string& code) {
  const std::string preferred = S::language().empty() ? "en" : S::language();
  icu::UnicodeString name;
  icu::Locale(code.c_str()).getDisplayLanguage(icu::Locale(preferred.c_str()), name);
  const icu::UnicodeString codeText = icu::UnicodeString::fromUTF8(code);
  // ICU returns the code itself when it has no name for a language, so a name equal to the code
  // counts as none.
  if (!name.isBogus() && !name.isEmpty() && lowerCase(name) != lowerCase(codeText)) {
    // Steps over one whole code point, so a surrogate pair is not cut. Only this first character
    // is raised, by the display language's rules: "français" becomes "Français".
    const int32_t firstEnd = name.moveIndex32(0, 1);
    icu::UnicodeString first(name, 0, firstEnd);
    first.toUpper(icu::Locale(preferred.c_str()));
    std::string out;
    first.toUTF8String(out);
    icu::UnicodeString(name, firstEnd).toUTF8String(out);
    return out;
  }
  icu::UnicodeString upper = codeText;
  std::string out;
  upper.toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// A negative count means unknown and shows a dash. Below 1 GiB the shift rounds down to whole MiB,
// so 5,000,000 gives "4 MB"; from there on one decimal is shown, so 1,610,612,736 gives "1.5 GB".
std::string ModelsModel::mb(std::int64_t bytes) {
  if (bytes < 0) return "—";
  if (bytes < 1073741824) return std::to_string(bytes >> 20) + " MB";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(bytes) / 1073741824.0,
                                 std::chars_format::fixed, 1);
  return std::string(buffer, ec == std::errc() ? end : buffer) + " GB";
}

}  // namespace tavro
