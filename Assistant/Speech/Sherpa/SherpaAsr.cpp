/*
 * Finds model packs on disk, picks one for a language and keeps a single engine open for it. A
 * lookup goes through a time-limited folder scan that publishes an immutable list, then through a
 * search of that list by language code. Opening reuses the current engine when the same pack is
 * chosen, and otherwise closes it before building the next. One recursive lock guards the scan
 * results and the engine, since opening calls back into scanning and releasing; the purge hook has
 * a lock of its own, and each engine has another for its recogniser.
 */
#include "Assistant/Speech/Sherpa/SherpaAsr.h"

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "Assistant/Inference/DomainError.h"
#include "Assistant/Inference/Utf8Text.h"
#include "Assistant/Speech/AsrClock.h"
#include "Assistant/Speech/Moonshine/MoonshineTokenizer.h"
#include "Assistant/Speech/Sherpa/SherpaNemoTransducer.h"
#include "Assistant/Speech/Sherpa/SherpaSenseVoice.h"
#include "Platform/Dispatch/Clock.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Log/LinkLog.h"
#include "Platform/Storage/Files.h"

namespace tavro {

namespace fs = std::filesystem;

namespace {

const char* const TAG = SherpaAsr::TAG;

// Changes ASCII letters only, whatever the locale, so the bytes of multi-byte characters pass
// through untouched.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

DomainError packError(const std::string& message) {
  return DomainError(TAG, 1, message);
}

// The file roles an engine type reads when it opens, in that order; none for a type that no
// engine here opens.
const std::vector<std::string>* rolesOf(const std::string& type) {
  static const std::vector<std::string> senseVoice{"model", "tokens"};
  static const std::vector<std::string> nemo{"encoder", "decoder", "joiner", "tokens"};
  if (type == "sense_voice") return &senseVoice;
  if (type == "nemo_transducer") return &nemo;
  return nullptr;
}

// A path from pack.json names a file below the pack folder: relative, without "..".
bool insidePack(const std::string& relative) {
  if (relative.empty()) return false;
  fs::path path(relative);
  // Both tests matter on Windows, where "C:x" has a root but isn't absolute; joining such a path
  // to the pack folder could discard the folder.
  if (path.is_absolute() || path.has_root_path()) return false;
  // Whole components are compared, so "a..b" passes while "a/../b" is refused even though it would
  // end up inside.
  return std::none_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
}

// Lenient, unlike the checks on "type" and "files": a missing key or a non-array gives an empty
// list, and elements that aren't strings are skipped.
std::vector<std::string> strings(const nlohmann::json& doc, const char* key) {
  std::vector<std::string> out;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_array()) return out;
  for (const auto& element : *it) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

// The entries of a folder, hidden ones included; none when it cannot be listed.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  // A listing that breaks off halfway is dropped whole, so callers never act on part of a folder.
  if (ec) out.clear();
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// The list starts empty rather than null because the first scan already reads its size.
SherpaAsr::SherpaAsr(const fs::path& models, std::int64_t threads)
    : root_(models / "sherpa"), threads_(threads), packList_(std::make_shared<const std::vector<Pack>>()) {}

SherpaAsr::~SherpaAsr() = default;

// Returns a copy, so the caller can run the hook after the lock is gone.
SherpaAsr::Hook SherpaAsr::purgeHook() const {
  std::lock_guard guard(hookLock_);
  return purgeHook_;
}

void SherpaAsr::setPurgeHook(Hook hook) {
  std::lock_guard guard(hookLock_);
  purgeHook_ = std::move(hook);
}

SherpaAsr::Pack SherpaAsr::readPack(const fs::path& dir) {
  const fs::path file = dir / "pack.json";
  errno = 0;
  std::optional<Bytes> data = readWholeFile(file, MAX_PACK_JSON);
  if (!data) {
    if (errno == EINVAL) throw packError("not a regular file");  // a FIFO is never waited on
    // When the read fails but leaves errno at zero, the error is given as EFBIG, file too large.
    const std::error_code ec(errno ? errno : EFBIG, std::generic_category());
    throw std::system_error(ec, "cannot read " + file.string());
  }
  const nlohmann::json doc = nlohmann::json::parse(data->begin(), data->end());
  if (!doc.is_object()) throw packError("not an object");
  Pack pack;
  pack.dir = dir;
  pack.id = dir.filename().string();
  auto type = doc.find("type");
  if (type == doc.end() || !type->is_string()) throw packError("no type");
  pack.type = type->get<std::string>();
  auto files = doc.find("files");
  if (files == doc.end() || !files->is_object()) throw packError("no files");
  for (const auto& [role, path] : files->items()) {
    if (!path.is_string()) throw packError("files." + role + " not a string");
    std::string relative = path.get<std::string>();
    // The pack names files of its own; a path that leaves its folder is refused as if malformed.
    if (!insidePack(relative)) throw packError("files." + role + " not inside the pack");
    pack.files[role] = std::move(relative);
  }
  pack.primary = strings(doc, "primary");
  pack.languages = strings(doc, "languages");
  return pack;
}

// The lock is recursive because opening an engine already holds it when it gets here. Callers
// receive a shared pointer to a list that is never modified afterwards, so they can walk it
// unlocked.
SherpaAsr::PackList SherpaAsr::scan() {
  std::lock_guard guard(lock_);
  const std::int64_t now = Clock::shared().wallMs();
  if (now - scannedAt_ < RESCAN_MS) return packList_;
  // Stamped before the listing, so a folder that can't be read is also left alone until the
  // interval has passed.
  scannedAt_ = now;
  std::vector<fs::path> dirs = entries(root_);
  // Directory iteration has no defined order; sorting by name makes "the first folder wins" give
  // the same pack on each scan.
  std::sort(dirs.begin(), dirs.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  std::vector<Pack> found;
  for (const fs::path& dir : dirs) {
    if (!MoonshineTokenizer::isFile(dir / "pack.json")) continue;
    Pack pack;
    try {
      pack = readPack(dir);
    } catch (const std::exception& e) {
      LinkLog::warn(TAG, "bad pack.json in " + dir.string() + ": " + e.what());
      continue;
    }
    // Complete means that each file the pack names exists. Whether it names all the roles its type
    // needs isn't checked here, and a pack with an empty "files" object passes.
    const bool complete = std::all_of(pack.files.begin(), pack.files.end(), [&](const auto& entry) {
      return MoonshineTokenizer::isFile(pack.dir / entry.second);
    });
    if (!complete) {
      LinkLog::warn(TAG, "pack " + pack.id + " is incomplete — skipped");
      continue;
    }
    found.push_back(std::move(pack));
  }
  // Must be worked out before the list is replaced. Only the counts are compared: going from two
  // packs to three is growth, swapping one pack for another is not.
  const bool grew = packList_->size() < found.size();
  packList_ = std::make_shared<const std::vector<Pack>>(std::move(found));
  // The first scan starts from the empty list, so any pack would look new; the flag keeps the hook
  // for later additions.
  if (grew && scannedOnce_) {
    if (Hook hook = purgeHook()) {
      try {
        // Detached, so nothing waits for the hook: whatever it captures has to stay alive until it
        // finishes. If the thread can't start, the scan still succeeds, but the hook won't run
        // until the count grows again.
        startNamedThread("sherpa-purge", std::move(hook)).detach();
      } catch (const std::system_error& e) {
        LinkLog::warn(TAG, std::string("could not start sherpa-purge: ") + e.what());
      }
    }
  }
  scannedOnce_ = true;
  return packList_;
}

std::optional<SherpaAsr::Pack> SherpaAsr::choose(const std::string& lang) {
  // Only the requested code is lowered. The packs' lists are compared as written, so "EN" finds a
  // pack listing "en" but not one listing "EN".
  const std::string code = lower(lang);
  // A "primary" claim beats folder order; among equal claims the first folder wins. Each list is
  // held while it is walked: another thread's rescan may replace the instance's own meanwhile.
  const PackList first = scan();
  for (const Pack& pack : *first) {
    if (contains(pack.primary, code)) return pack;
  }
  const PackList second = scan();
  for (const Pack& pack : *second) {
    if (contains(pack.languages, code)) return pack;
  }
  return std::nullopt;
}

bool SherpaAsr::has(const std::string& lang) {
  return choose(lang).has_value();
}

std::vector<std::string> SherpaAsr::languages() {
  std::set<std::string> codes;
  const PackList packs = scan();
  for (const Pack& pack : *packs) codes.insert(pack.languages.begin(), pack.languages.end());
  return {codes.begin(), codes.end()};
}

std::shared_ptr<Transcriber> SherpaAsr::open(const std::string& lang) {
  // Held through the whole load, so two callers can't build two engines at once; the price is that
  // scans and lookups wait for it too.
  std::lock_guard guard(lock_);
  std::optional<Pack> pack = choose(lang);
  if (!pack) return nullptr;
  // Compared by pack and not by language: two languages served by one pack share the engine
  // without a reload.
  if (engine_ && engineId_ == pack->id) return engine_;
  // The old engine closes before the new one is built, so two models needn't be held in memory
  // together. If the build then fails, no engine is left and the next call tries again.
  release();
  const std::int64_t t0 = asrNowMs();
  try {
    engine_ = std::shared_ptr<Engine>(new Engine(*pack, threads_));
  } catch (const std::exception& e) {
    LinkLog::error(TAG, "could not open sherpa pack " + pack->id + ": " + e.what());
    return nullptr;
  }
  engineId_ = pack->id;
  LinkLog::note(TAG, "sherpa[" + pack->id + "] (" + pack->type + ") ready for " + lang + " in " +
                         std::to_string(asrNowMs() - t0) + " ms");
  return engine_;
}

// Callers may still hold the engine's pointer, so dropping ours would not free its models; closing
// it does, and their next transcription throws.
void SherpaAsr::release() {
  std::lock_guard guard(lock_);
  if (engine_) {
    engine_->close();
    LinkLog::note(TAG, "sherpa[" + engineId_.value_or("?") + "] released");
  }
  engine_.reset();
  engineId_.reset();
}

std::int64_t SherpaAsr::measuredDelete(const fs::path& path) {
  std::error_code ec;
  // Links are measured and removed as themselves: whatever they point at is not ours to delete.
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) return 0;
  std::int64_t size = 0;
  if (status.type() == fs::file_type::directory) {
    // Children go first because a folder must be empty to be removed. A folder holding files of 3
    // and 5 bytes and a link returns 8, as links add nothing.
    for (const fs::path& child : entries(path)) size += measuredDelete(child);
  } else if (status.type() == fs::file_type::regular) {
    const std::uintmax_t bytes = fs::file_size(path, ec);
    size = ec ? 0 : static_cast<std::int64_t>(bytes);
  }
  if (!fs::remove(path, ec) || ec) LinkLog::warn(TAG, "could not delete " + path.string());
  return size;
}

// The streaming folder goes unconditionally. Below "moonshine", each real folder's name is taken
// as a language code and looked up among the packs; loose files and links there are left alone.
void SherpaAsr::purgeReplaced(const fs::path& models) {
  std::int64_t total = measuredDelete(models / "moonshine-stream");
  for (const fs::path& entry : entries(models / "moonshine")) {
    std::error_code ec;
    if (fs::symlink_status(entry, ec).type() != fs::file_type::directory) continue;
    // Only a pack that can open replaces the folder: the router falls back to Moonshine when the
    // pack's engine cannot be made.
    std::optional<Pack> pack = choose(entry.filename().string());
    if (!pack) continue;
    // A listed pack may still lack a role. A "sense_voice" pack naming just "model" passes the
    // scan but couldn't open without "tokens", so the Moonshine folder stays.
    const std::vector<std::string>* roles = rolesOf(pack->type);
    if (!roles ||
        !std::all_of(roles->begin(), roles->end(), [&](const std::string& r) { return pack->files.contains(r); })) {
      continue;
    }
    total += measuredDelete(entry);
  }
  if (total > 0) LinkLog::note(TAG, "removed replaced speech models: " + std::to_string(total / 1000000) + " MB freed");
}

// --- Engine -------------------------------------------------------------------------------------

SherpaAsr::Engine::Engine(const Pack& pack, std::int64_t threads) {
  // Resolves a role to a full path. All the roles are looked up before a recogniser is built, so a
  // missing one fails before any model loads.
  auto path = [&](const std::string& role) {
    auto it = pack.files.find(role);
    if (it == pack.files.end()) throw DomainError(TAG, 2, "pack " + pack.id + " has no " + role);
    return pack.dir / it->second;
  };
  if (pack.type == "sense_voice") {
    const fs::path model = path("model"), tokens = path("tokens");
    senseVoice_ = std::make_shared<SherpaSenseVoice>(model, tokens, threads);
    // The requested language only chooses the pack: the model identifies the language itself.
    senseVoice_->setLanguage("auto");
    senseVoice_->setUseItn(true);
  } else if (pack.type == "nemo_transducer") {
    const fs::path encoder = path("encoder"), decoder = path("decoder"), joiner = path("joiner");
    const fs::path tokens = path("tokens");
    nemo_ = std::make_shared<SherpaNemoTransducer>(encoder, decoder, joiner, tokens, threads);
  } else if (pack.type == "omnilingual" || pack.type == "dolphin") {
    // Known by name yet refused like an unknown type, with the same code 3; only the message
    // differs.
    throw DomainError(TAG, 3, "sherpa pack type " + pack.type + " is not supported by Ulvo Tavro");
  } else {
    throw DomainError(TAG, 3, "unknown sherpa pack type " + pack.type);
  }
  langId_ = pack.type == "sense_voice";
}

SherpaAsr::Engine::~Engine() = default;

std::optional<std::string> SherpaAsr::Engine::transcribe(std::span<const float> samples, std::int64_t count) {
  std::lock_guard guard(lock_);
  const std::int64_t t0 = asrNowMs();
  // The destructor stores the elapsed time on every way out, exceptions included. It is declared
  // after the lock guard, so it runs while the lock is still held, and the time spent waiting for
  // the lock isn't counted.
  struct Stamp {
    std::atomic<std::int64_t>& ms;
    std::int64_t t0;
    ~Stamp() { ms = asrNowMs() - t0; }
  } stamp{lastMs_, t0};
  if (!senseVoice_ && !nemo_) throw DomainError(TAG, 4, "sherpa engine is closed");
  // A negative count becomes 0 and one beyond the buffer becomes its size: 20000 asked of 16000
  // samples gives 16000.
  const auto n =
      static_cast<std::size_t>(std::clamp<std::int64_t>(count, 0, static_cast<std::int64_t>(samples.size())));
  std::span<const float> x = samples.first(n);
  if (senseVoice_) {
    SherpaSenseVoice::Recognition r = senseVoice_->recognize(x);
    lastLang_ = langId_ ? cleanLang(r.lang) : std::nullopt;
    return Utf8Text::trimWhitespace(r.text);
  }
  // This branch reports no language, so any earlier value is cleared.
  lastLang_.reset();
  return Utf8Text::trimWhitespace(nemo_->recognize(x));
}

std::optional<std::string> SherpaAsr::Engine::lastLanguage() {
  std::lock_guard guard(lock_);
  return lastLang_;
}

// The empty pointers are what mark the engine as closed, so a second call finds nothing to do.
void SherpaAsr::Engine::close() {
  std::lock_guard guard(lock_);
  if (senseVoice_) senseVoice_->close();
  if (nemo_) nemo_->close();
  senseVoice_.reset();
  nemo_.reset();
}

// "<|EN|>" becomes "en", while "<|nospeech|>" gives no language; the comparison comes after
// trimming and lowering, so case and outer spaces don't matter.
std::optional<std::string> SherpaAsr::Engine::cleanLang(const std::optional<std::string>& tag) {
  if (!tag) return std::nullopt;
  std::string s = *tag;
  for (const char* mark : {"<|", "|>"}) {
    // One pass: marks that the removal joins together stay.
    for (std::size_t at = 0; (at = s.find(mark, at)) != std::string::npos;) s.erase(at, 2);
  }
  s = lower(Utf8Text::trimWhitespace(s));
  if (s.empty() || s == "nospeech" || s == "auto") return std::nullopt;
  return s;
}

}  // namespace tavro
