#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Assistant/Speech/AsrRouter.h"
#include "Assistant/Speech/Transcriber.h"

namespace tavro {

class SherpaSenseVoice;
class SherpaNemoTransducer;

// The sherpa-format model packs under <models>/sherpa/<id>/ (each described by its pack.json) as
// the router's preferred family of recognisers: which languages they cover, one open engine at a
// time (SenseVoice or NeMo transducer), and the deletion of the Moonshine folders they replace.
class SherpaAsr final : public AsrRouter::Provider {
 public:
  static constexpr const char* TAG = "SherpaAsr";
  static constexpr std::int64_t THREADS = 4;
  // The packs folder is listed at most once per this many wall-clock milliseconds.
  static constexpr std::int64_t RESCAN_MS = 5000;
  // pack.json is a few hundred bytes; nothing larger is read.
  static constexpr std::size_t MAX_PACK_JSON = 1u << 20;

  using Hook = std::function<void()>;

  class Engine;

  // Touches no file. `threads` is the intra-op thread count of every engine's sessions.
  explicit SherpaAsr(const std::filesystem::path& models, std::int64_t threads = THREADS);
  ~SherpaAsr() override;

  const std::filesystem::path& root() const { return root_; }

  // Run on a thread of its own ("sherpa-purge"), with no lock held, when a rescan finds more
  // complete packs than the scan before.
  Hook purgeHook() const;
  void setPurgeHook(Hook hook);

  bool has(const std::string& lang) override;
  bool has(const char* lang) { return has(std::string(lang)); }
  bool has(const std::optional<std::string>& lang) { return lang && has(*lang); }
  // The union of the complete packs' "languages" lists, sorted.
  std::vector<std::string> languages() override;
  // The engine of the pack chosen for the language, kept open while the same pack serves; none
  // when no pack covers it or its pack fails to open.
  std::shared_ptr<Transcriber> open(const std::string& lang) override;
  std::shared_ptr<Transcriber> open(const char* lang) { return open(std::string(lang)); }
  std::shared_ptr<Transcriber> open(const std::optional<std::string>& lang) { return lang ? open(*lang) : nullptr; }
  void release() override;

  // Deletes <models>/moonshine-stream and each Moonshine language folder that a pack replaces:
  // one whose language picks a complete pack that can open (a supported type with every file
  // its type needs). Symbolic links are removed, never followed.
  void purgeReplaced(const std::filesystem::path& models);

  // One pack folder as its pack.json describes it: every file a relative path inside the folder.
  struct Pack {
    std::string id;
    std::string type;
    std::filesystem::path dir;
    std::map<std::string, std::string> files;
    std::vector<std::string> primary;
    std::vector<std::string> languages;
  };
  // The folder's pack.json (public for the fuzz target); throws DomainError for a malformed
  // description, nlohmann::json's parse error for text that is no JSON, and a system error when
  // the file cannot be read.
  static Pack readPack(const std::filesystem::path& dir);

 private:
  using PackList = std::shared_ptr<const std::vector<Pack>>;

  // The complete packs, listed again when RESCAN_MS have passed since the last listing began.
  PackList scan();
  std::optional<Pack> choose(const std::string& lang);
  static std::int64_t measuredDelete(const std::filesystem::path& path);

  const std::filesystem::path root_;
  const std::int64_t threads_;
  Hook purgeHook_;
  mutable std::mutex hookLock_;
  std::recursive_mutex lock_;
  bool scannedOnce_ = false;
  PackList packList_;
  std::int64_t scannedAt_ = 0;
  std::shared_ptr<Engine> engine_;
  std::optional<std::string> engineId_;
};

// One open pack as a recogniser. Its own lock serialises transcriptions and the close that
// another thread's switch of language may bring; a closed engine refuses to transcribe.
class SherpaAsr::Engine final : public Transcriber {
 public:
  ~Engine() override;

  // "sherpa engine is closed" (domain "SherpaAsr", code 4) after `close`.
  std::optional<std::string> transcribe(std::span<const float> samples, std::int64_t count) override;
  bool partialsAffordable() override { return true; }
  std::int64_t lastEncodeMs() override { return lastMs_.load(std::memory_order_relaxed); }
  std::int64_t lastDecodeMs() override { return 0; }
  std::optional<std::string> lastLanguage() override;
  // Waits for a running transcription.
  void close() override;

  // A language tag without its "<|" and "|>", trimmed and lower-cased; none for an empty tag,
  // "nospeech" and "auto".
  static std::optional<std::string> cleanLang(const std::optional<std::string>& tag);

 private:
  friend class SherpaAsr;
  Engine(const Pack& pack, std::int64_t threads);

  std::mutex lock_;
  std::shared_ptr<SherpaSenseVoice> senseVoice_;
  std::shared_ptr<SherpaNemoTransducer> nemo_;
  bool langId_ = false;
  std::atomic<std::int64_t> lastMs_{0};
  std::optional<std::string> lastLang_;
};

}  // namespace tavro
