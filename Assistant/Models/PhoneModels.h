#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Assistant/Models/Folder/ModelsFolder.h"

namespace tavro {

// The model catalogue: where model files live (the models folder), which files the app knows
// (the manifest ai_manifest.json), from where they come (the asset base address), what is
// installed, fetching what is missing, and clean-up. Every operation may run on any thread; the
// fetch blocks its caller and is never run on the main thread.
//
// `dir()` alone is `ModelsFolder`'s, in a library of its own (tavro_models_dir), so that the speech
// recognisers and the translators find the folder while the catalogue itself uses them.
class PhoneModels {
 public:
  static constexpr const char* TAG = "PhoneModels";

  // One part of a file served in parts.
  struct Part {
    std::string asset;
    std::int64_t size = 0;  // 0 or less: not known
    std::string sha256;     // kept; only the joined file is checked
    bool operator==(const Part&) const = default;
  };

  // One manifest entry.
  struct Item {
    std::string asset;
    std::string dest;    // relative to the models folder, "/" between folders
    std::string group;   // empty: the core group
    std::string sha256;  // of the installed file, any letter case; empty: no check
    std::int64_t size = 0;
    bool required = true;
    std::vector<Part> parts;  // empty for a file served as one asset
    bool operator==(const Item&) const = default;
  };

  // Receives a fetch's progress and its one result. Called from two threads (the fetching one and
  // the download session's delegate queue): implementations take both.
  class Progress {
   public:
    virtual ~Progress() = default;
    virtual void onProgress(const std::string& file, std::int64_t done, std::int64_t total) = 0;
    virtual void onDone(bool ok, const std::string& message) = 0;
  };

  class ProgressBlock final : public Progress {
   public:
    using ProgressFn = std::function<void(const std::string& file, std::int64_t done, std::int64_t total)>;
    using DoneFn = std::function<void(bool ok, const std::string& message)>;
    explicit ProgressBlock(ProgressFn progress = {}, DoneFn done = {})
        : progress_(std::move(progress)), done_(std::move(done)) {}
    void onProgress(const std::string& file, std::int64_t done, std::int64_t total) override {
      if (progress_) progress_(file, done, total);
    }
    void onDone(bool ok, const std::string& message) override {
      if (done_) done_(ok, message);
    }

   private:
    const ProgressFn progress_;
    const DoneFn done_;
  };

  // A manifest read in full or up to its first malformed entry.
  struct Manifest {
    std::vector<Item> items;
    bool complete = true;  // false when a malformed entry stopped the reading
  };

  // The asset server's address: "https://" + the build's asset host + "/api/ota/asset/", or empty
  // when the build names no host (then every download fails with HTTP 0).
  static std::string defaultBase();

  // When set, `dir()` returns this folder instead of the standard one (it is the models folder's
  // own), and the manifest is read from `manifestOverride` instead of the app's resources. Set
  // before first use; no lock.
  static inline std::optional<std::filesystem::path>& rootOverride = ModelsFolder::rootOverride;
  static inline std::optional<std::filesystem::path> manifestOverride;

  // The clean-up's step that lets the sherpa-format provider remove the speech models its packs
  // replace; called with the models folder. Empty, the sherpa-format provider does it; tests put a
  // recorder here.
  static inline std::function<void(const std::filesystem::path& root)> purgeReplaced;

  // ---- Models folder and manifest ----

  // The models folder: "ai" in the app's Application Support folder (in the temporary folder when
  // that cannot be had), created with its parents and excluded from backup on first use.
  static std::filesystem::path dir() { return ModelsFolder::dir(); }
  static std::vector<Item> manifest();
  static Manifest readManifest();
  // The manifest file's top-level object; logs why when there is none.
  static std::optional<nlohmann::json> manifestJson();
  static std::vector<Item> parse(const std::optional<nlohmann::json>& json);
  static Manifest parseManifest(const std::optional<nlohmann::json>& json);
  static std::string baseUrl();

  // Whether a manifest or job destination may be used: not empty, relative, without backslash,
  // NUL or ".." component, and its folder lies inside the models folder once resolved.
  static bool isSafeDest(const std::string& dest);
  // Whether an asset name may be appended to the base address: ASCII letters, digits, "-._~/",
  // "%" with two hexadecimal digits, and no ".." component.
  static bool isSafeAsset(const std::string& asset);

  // ---- Installed models and space ----

  static bool isFile(const std::filesystem::path& path);
  static std::int64_t fileSize(const std::filesystem::path& path);
  static bool isInstalled(const Item& item);
  static std::vector<Item> missing(bool all);
  static std::int64_t bytesNeeded(bool all);
  static bool ready();
  static std::vector<Item> missingInGroup(const std::string& group);
  static std::int64_t bytesNeededInGroup(const std::string& group);
  // Languages the installed recognisers transcribe, sorted.
  static std::vector<std::string> transcribableLangs();
  // The language-model file to load, in the engine's order of candidates.
  static std::optional<std::filesystem::path> llmModel();
  // Free bytes of the models folder's volume; -1 when unknown.
  static std::int64_t freeBytes();

  // Tests: the two free-space answers of the system (space for important use, plain free space).
  struct SpaceQueries {
    std::function<std::optional<std::int64_t>(const std::filesystem::path&)> importantUsage;
    std::function<std::optional<std::int64_t>(const std::filesystem::path&)> fileSystemFree;
  };
  static inline std::optional<SpaceQueries> spaceQueriesForTesting;

  // ---- Fetch ----

  // Fetches the items not installed, in order, on the calling thread; one fetch at a time.
  // `progress` may be null and must outlive the call.
  static void fetch(const std::vector<Item>& items, Progress* progress);
  static void fetchMissing(bool all, Progress* progress);
  // True when nothing of the group is missing afterwards (at once, without progress, when
  // nothing was missing).
  static bool fetchGroup(const std::string& group, Progress* progress);
  // The process-wide cancel flag of fetches.
  static bool cancelled();
  static void setCancelled(bool value);
  // The file's SHA-256 as 64 lowercase hexadecimal digits; throws ModelFetch::Failure::install
  // when it cannot be read.
  static std::string sha256(const std::filesystem::path& path);

  // ---- Clean-up ----

  // Removes every file under the models folder that the manifest does not list, except part
  // files and the top-level "moonshine" folder; does nothing without a complete manifest.
  static void gc();
  // Deletes the files (and part files) of a group ("core": the entries without a group) and
  // returns the bytes freed. A link at a destination is removed itself, never followed.
  static std::int64_t deleteGroup(const std::string& group);

 private:
  static std::int64_t int64(const nlohmann::json& value);
  static std::int64_t gcWalk(const std::filesystem::path& path, const std::string& rel,
                             const std::set<std::string>& keep);
};

}  // namespace tavro
