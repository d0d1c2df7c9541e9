/*
 * Chooses the recogniser for a language and keeps it loaded for the next request. openAny asks the
 * provider first, then takes a Moonshine folder through open, then a Whisper pack, closing the
 * engines it leaves on the way. All of this works on one process-wide State whose lock also covers
 * loading, so a slow load holds up the other calls that need it. Folder lookups read the disk each
 * time and need no lock.
 */
#include "Assistant/Speech/AsrRouter.h"

#include <mutex>

#include "Assistant/Speech/AsrClock.h"
#include "Assistant/Speech/AsrCommon.h"
#include "Assistant/Speech/AsrPaths.h"
#include "Assistant/Speech/Moonshine/MoonshineEngine.h"
#include "Assistant/Speech/Moonshine/MoonshineTokenizer.h"
#include "Assistant/Speech/Speaker/SpeakerEmbedder.h"
#include "Assistant/Speech/Whisper/WhisperEngine.h"
#include "Platform/Log/LinkLog.h"

namespace tavro {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t THREADS = 4;

// The lock is recursive because openAny calls open while holding it. openLang and whisperLang have
// a value exactly while their engine is held. moonshineFailure also takes the reasons of Whisper.
struct State {
  std::recursive_mutex lock;
  std::shared_ptr<MoonshineEngine> moonshine;
  std::optional<std::string> openLang;
  std::optional<std::string> moonshineFailure;
  std::optional<std::string> detected;
  std::shared_ptr<WhisperEngine> whisper;
  std::optional<std::string> whisperLang;
  std::shared_ptr<AsrRouter::Provider> provider;
};

State& state() {
  static State* s = new State();  // engines may still be in use on other threads at exit
  return *s;
}

// Changes A to Z only, whatever the locale.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Only an absent language becomes English; "auto" passes through unchanged and has to go through
// resolve first.
std::string wanted(const std::optional<std::string>& lang) {
  return lower(lang.value_or("en"));
}

// Opens an engine of a family for a language, timing it; a failure becomes the kept reason and an
// error line. Called with the router's lock held.
template <typename Engine, typename Open>
std::shared_ptr<Engine> load(const char* family, const std::string& code, std::optional<std::string>& failure,
                             Open&& open) {
  const std::int64_t t0 = asrNowMs();
  std::shared_ptr<Engine> engine;
  // The openers report trouble by throwing; here that turns into null, so callers test the
  // pointer.
  try {
    engine = open();
  } catch (const std::exception& e) {
    failure = e.what();
    LinkLog::error(AsrRouter::TAG, std::string(family) + "[" + code + "] unavailable: " + e.what());
    return nullptr;
  }
  LinkLog::note(AsrRouter::TAG,
                std::string(family) + "[" + code + "] ready in " + std::to_string(asrNowMs() - t0) + " ms");
  return engine;
}

// Codes en and de give ["en", "de"]; no codes give [].
std::string quotedList(const std::vector<std::string>& codes) {
  std::string out = "[";
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + codes[i] + "\"";
  }
  return out + "]";
}

}  // namespace

const std::set<std::string>& AsrRouter::SUPPORTED() {
  // The set iterates in alphabetical order, which allLanguages and the lists built from it
  // inherit.
  static const std::set<std::string> codes{"en", "es", "ar", "de", "fr", "hi", "it", "ja", "ko",
                                           "nl", "pl", "pt", "ru", "tr", "uk", "vi", "zh"};
  return codes;
}

// No dot or slash passes, so ".." or "a/b" cannot lead a joined path out of its folder. An empty
// code is refused because it would name the parent folder itself.
bool AsrRouter::isPlainCode(const std::string& code) {
  if (code.empty() || code.size() > MAX_CODE) return false;
  for (char c : code) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void AsrRouter::setProvider(std::shared_ptr<Provider> provider) {
  State& s = state();
  std::lock_guard guard(s.lock);
  s.provider = std::move(provider);
}

std::shared_ptr<AsrRouter::Provider> AsrRouter::currentProvider() {
  State& s = state();
  std::lock_guard guard(s.lock);
  // The copied pointer keeps the provider alive for a caller that uses it after the lock is
  // released, even if setProvider replaces it meanwhile.
  return s.provider;
}

// Absent and "auto" in any case mean a free choice: English if installed, else the first installed
// code, so de and fr give "de". With nothing installed the answer is still "en", which open then
// reports as not downloaded.
std::string AsrRouter::resolve(const std::optional<std::string>& lang) {
  if (lang && lower(*lang) != "auto") return lower(*lang);
  std::vector<std::string> installed = installedLanguages();
  for (const auto& code : installed) {
    if (code == "en") return "en";
  }
  return installed.empty() ? "en" : installed.front();
}

std::optional<fs::path> AsrRouter::modelDir(const std::string& lang) {
  // The code comes from the glasses: only a plain tag may become part of a path.
  if (!isPlainCode(lang)) return std::nullopt;
  fs::path moonshine = AsrPaths::root() / "moonshine";
  if (AsrCommon::isFile(moonshine / lang / "encoder_model.onnx")) return moonshine / lang;
  // English alone may also lie directly in the moonshine folder; its own subfolder wins when both
  // exist.
  if (lang == "en" && AsrCommon::isFile(moonshine / "encoder_model.onnx")) return moonshine;
  return std::nullopt;
}

std::optional<fs::path> AsrRouter::whisperDir(const std::string& lang) {
  if (!isPlainCode(lang)) return std::nullopt;
  fs::path dir = AsrPaths::root() / "whisper" / lang;
  return WhisperEngine::isPack(dir) ? std::optional<fs::path>(dir) : std::nullopt;
}

// Expects the caller to hold the lock. The engine is closed even if someone still has a pointer to
// it, and the code is cleared with it so that open cannot match a stale one.
void AsrRouter::closeMoonshine() {
  State& s = state();
  if (s.moonshine) s.moonshine->close();
  s.moonshine.reset();
  s.openLang.reset();
}

void AsrRouter::closeWhisper() {
  State& s = state();
  if (s.whisper) s.whisper->close();
  s.whisper.reset();
  s.whisperLang.reset();
}

std::shared_ptr<Transcriber> AsrRouter::openAny(const std::optional<std::string>& lang) {
  State& s = state();
  std::lock_guard guard(s.lock);
  const std::string code = wanted(lang);
  if (s.provider) {
    if (s.provider->has(code)) {
      // The built-in engines go before the provider loads its own, so both are not held at once.
      // If the provider then returns null, the search goes on below.
      closeMoonshine();
      closeWhisper();
      if (auto engine = s.provider->open(code)) return engine;
    } else {
      // A provider that lacks this language is told to let go before a built-in engine takes over.
      s.provider->release();
    }
  }
  if (modelDir(code)) {
    closeWhisper();
    // A Moonshine folder settles the choice: if it fails to load, the result is null and Whisper
    // is not tried.
    return open(code);
  }
  // Repeated calls for the same language return the loaded engine without looking at the disk.
  if (s.whisper && s.whisperLang == code) return s.whisper;
  std::optional<fs::path> pack = whisperDir(code);
  if (!pack) {
    s.moonshineFailure = code + " not downloaded";
    return nullptr;
  }
  // Reached only once a pack is found, so a language that is not downloaded leaves the current
  // engines open. A load that fails after this leaves neither.
  closeMoonshine();
  closeWhisper();
  s.whisper =
      load<WhisperEngine>("whisper", code, s.moonshineFailure, [&] { return WhisperEngine::open(*pack, THREADS); });
  if (s.whisper) s.whisperLang = code;
  return s.whisper;
}

std::shared_ptr<MoonshineEngine> AsrRouter::open(const std::optional<std::string>& lang) {
  State& s = state();
  std::lock_guard guard(s.lock);
  const std::string code = wanted(lang);
  if (s.moonshine && s.openLang == code) return s.moonshine;
  // Looked up before anything is closed: asking for a missing language keeps the engine that is
  // already open.
  std::optional<fs::path> dir = modelDir(code);
  if (!dir) {
    s.moonshineFailure = code + " not downloaded";
    return nullptr;
  }
  if (s.moonshine) {
    LinkLog::note(TAG, "switching moonshine " + s.openLang.value_or("?") + " -> " + code);
    // The old engine is closed before the new one loads, so two Moonshine models are not held
    // together; if the load fails, none is left.
    closeMoonshine();
  }
  s.moonshine = load<MoonshineEngine>("moonshine", code, s.moonshineFailure,
                                      [&] { return MoonshineEngine::open(*dir, THREADS); });
  if (s.moonshine) s.openLang = code;
  return s.moonshine;
}

// The last reason recorded. A later successful load does not clear it, so it says nothing about
// whether an engine is open now.
std::optional<std::string> AsrRouter::failureReason() {
  State& s = state();
  std::lock_guard guard(s.lock);
  return s.moonshineFailure;
}

// True if a built-in engine was held. The provider is not told to release.
bool AsrRouter::release() {
  State& s = state();
  std::lock_guard guard(s.lock);
  const bool held = s.moonshine || s.whisper;
  closeMoonshine();
  closeWhisper();
  return held;
}

void AsrRouter::resetDetection() {
  State& s = state();
  std::lock_guard guard(s.lock);
  s.detected.reset();
}

std::vector<std::string> AsrRouter::allLanguages() {
  return {SUPPORTED().begin(), SUPPORTED().end()};
}

// Counts Moonshine folders only; isReady and the free choice in resolve rest on this, while
// transcribableLanguages adds the provider and Whisper.
std::vector<std::string> AsrRouter::installedLanguages() {
  std::vector<std::string> out;
  for (const auto& code : allLanguages()) {
    if (modelDir(code)) out.push_back(code);
  }
  return out;
}

std::vector<std::string> AsrRouter::downloadableLanguages() {
  std::vector<std::string> out;
  for (const auto& code : allLanguages()) {
    if (!modelDir(code)) out.push_back(code);
  }
  return out;
}

bool AsrRouter::isReady() {
  return !installedLanguages().empty();
}

std::vector<std::string> AsrRouter::transcribableLanguages() {
  std::vector<std::string> installed = installedLanguages();
  std::set<std::string> codes(installed.begin(), installed.end());
  if (auto provider = currentProvider()) {
    // Runs without the router's lock, since currentProvider has already let it go.
    for (auto& code : provider->languages()) codes.insert(code);
  }
  std::error_code ec;
  fs::path whisper = AsrPaths::root() / "whisper";
  // A missing whisper folder sets ec and skips the loop. Codes found twice merge in the set.
  for (fs::directory_iterator it(whisper, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (WhisperEngine::isPack(whisper / name)) codes.insert(name);
  }
  return {codes.begin(), codes.end()};
}

// An unflagged, absent or unsupported detection leaves the earlier one in place.
void AsrRouter::noteDetected(const std::optional<std::string>& lang, bool flag) {
  State& s = state();
  std::lock_guard guard(s.lock);
  if (!flag || !lang) return;
  std::string code = lower(*lang);
  if (!SUPPORTED().contains(code)) return;
  // Compared before it is stored, so only a change is logged.
  if (s.detected != code) LinkLog::note(TAG, "room detected as " + *lang + " — switching to moonshine");
  s.detected = code;
}

// A language the caller names wins and is returned as written; the detected one fills in only when
// none is given, and may be absent as well.
std::optional<std::string> AsrRouter::effectiveLang(const std::optional<std::string>& lang) {
  if (lang) return lang;
  State& s = state();
  std::lock_guard guard(s.lock);
  return s.detected;
}

// Not just a question: true means the engine has been opened and is held. An absent language gives
// false here instead of standing for English.
bool AsrRouter::useMoonshine(const std::optional<std::string>& lang) {
  if (!lang) return false;
  std::string code = lower(*lang);
  if (!SUPPORTED().contains(code) || !modelDir(code)) return false;
  return open(code) != nullptr;
}

void AsrRouter::init() {
  LinkLog::note(TAG, "asr ready — installed " + quotedList(installedLanguages()) + ", downloadable " +
                         quotedList(downloadableLanguages()));
  SpeakerEmbedder& embedder = SpeakerEmbedder::shared();
  // A failure here is only logged, as recognition does not depend on the speaker embedder.
  if (!embedder.init(AsrPaths::defaultDir())) {
    LinkLog::warn(TAG, "speaker embedder unavailable: " + embedder.failureReason().value_or("?"));
  }
}

void AsrRouter::resetForTesting() {
  State& s = state();
  std::lock_guard guard(s.lock);
  closeMoonshine();
  closeWhisper();
  s.moonshineFailure.reset();
  s.detected.reset();
  s.provider.reset();
}

}  // namespace tavro
