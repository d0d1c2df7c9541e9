/*
 * Translates a line on the device, trying the model of exactly that language pair first and the
 * multilingual one after it. translate() builds the key with pair() and hands it to open(), which
 * finds the folder, closes the engine of another pair and loads the new one; when that yields
 * nothing, multilingual() supplies its engine and NllbLangs maps both codes. The engines, the last
 * failure and the one-attempt flag live in one process-wide State, used under its lock. The
 * translation itself runs after that lock is released.
 */
#include "Assistant/Language/Translation/TranslatorRouter.h"

#include <algorithm>
#include <charconv>
#include <mutex>

#include "Assistant/Inference/Utf8Text.h"
#include "Assistant/Language/Translation/MtText.h"
#include "Assistant/Language/Translation/NllbLangs.h"
#include "Assistant/Models/Folder/ModelsFolder.h"
#include "Platform/Log/LinkLog.h"
#include "Platform/Storage/Files.h"
#include "Platform/System/DeviceFacts.h"

namespace tavro {

namespace fs = std::filesystem;

namespace {

struct State {
  // Recursive because resetForTesting() calls release() while it holds the lock, and release()
  // takes it again.
  std::recursive_mutex lock;
  std::shared_ptr<TranslatorEngine> engine;
  std::optional<std::string> openPair;
  std::optional<std::string> failure;
  std::shared_ptr<NllbEngine> multi;
  bool multiTried = false;
};

State& state() {
  static State* s = new State();  // lives for the process, as the assistant's use of it does
  return *s;
}

// MT_THREADS is a line or two of text; a file this large is not a thread count.
constexpr std::size_t MAX_THREADS_FILE = std::size_t(1) << 20;

bool isPlainKey(std::string_view key) {
  if (key.empty() || key.size() > TranslatorRouter::MAX_KEY) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

bool isLineBreak(char16_t u) {
  return u == 0x0A || u == 0x0D || u == 0x0B || u == 0x0C || u == 0x85 || u == 0x2028 || u == 0x2029;
}

std::string orNil(const std::optional<std::string>& code) {
  return code.value_or("nil");
}

}  // namespace

std::optional<std::string> TranslatorRouter::pair(const std::optional<std::string>& src,
                                                  const std::optional<std::string>& dst) {
  if (!src || !dst) return std::nullopt;
  const std::string s = MtText::lowercase(*src), d = MtText::lowercase(*dst);
  // "EN" and "de" give "en-de"; "en" and "EN" give none, because the comparison comes after
  // lowercasing.
  if (s.empty() || d.empty() || s == d) return std::nullopt;
  return s + "-" + d;
}

std::optional<std::string> TranslatorRouter::translate(const std::optional<std::string>& src,
                                                       const std::optional<std::string>& dst, const std::string& text) {
  // An opened pair engine gives the final answer: whatever it returns, the multilingual model is
  // not asked. A pair of none makes open() return null, so the line goes on to the multilingual
  // model.
  if (std::shared_ptr<TranslatorEngine> e = open(pair(src, dst))) return e->translate(text);
  std::shared_ptr<NllbEngine> m = multilingual();
  if (!m) return std::nullopt;
  if (std::optional<std::string> s = NllbLangs::of(src)) {
    if (std::optional<std::string> t = NllbLangs::of(dst)) return m->translate(text, s, t);
  }
  LinkLog::note(TAG, "multilingual model has no code for " + orNil(src) + "->" + orNil(dst));
  return std::nullopt;
}

std::shared_ptr<TranslatorEngine> TranslatorRouter::open(const std::optional<std::string>& key) {
  State& s = state();
  std::lock_guard guard(s.lock);
  if (!key) return nullptr;
  if (s.engine && s.openPair == key) return s.engine;
  // Looked up before the open engine is closed, so asking for a pair that is not installed leaves
  // the current engine usable.
  const std::optional<fs::path> dir = modelDir(key);
  if (!dir) {
    s.failure = *key + " not downloaded";
    return nullptr;
  }
  // The old engine is closed before the new one loads, so the router does not keep two pair
  // engines open. If the load then throws, none is open and the next call tries again.
  if (s.engine) {
    LinkLog::note(TAG, "switching translator " + orNil(s.openPair) + " -> " + *key);
    s.engine->close();
    s.engine.reset();
    s.openPair.reset();
  }
  const std::int64_t threads = pairThreads();
  LinkLog::note(TAG, "translator intra-op threads: " + std::to_string(threads));
  try {
    s.engine = TranslatorEngine::open(*dir, threads);
    s.openPair = key;
    LinkLog::note(TAG, "translator[" + *key + "] ready");
    return s.engine;
  } catch (const std::exception& e) {
    s.failure = e.what();
    LinkLog::error(TAG, "translator[" + *key + "] unavailable: " + e.what());
    return nullptr;
  }
}

std::shared_ptr<NllbEngine> TranslatorRouter::multilingual() {
  State& s = state();
  std::lock_guard guard(s.lock);
  if (s.multi) return s.multi;
  if (s.multiTried) return nullptr;
  // Set before the attempt, so a missing folder or a failed load is not retried for each line;
  // release() clears it.
  s.multiTried = true;
  const std::optional<fs::path> dir = multiDir();
  if (!dir) return nullptr;
  // Between 2 and 6 threads: 1 usable processor gives 2, 4 give 4 and 8 give 6.
  const std::int64_t threads = std::max(2, std::min(6, DeviceFacts::usableProcessorCount()));
  try {
    s.multi = NllbEngine::open(*dir, threads);
    LinkLog::note(TAG, "multilingual translator ready");
  } catch (const std::exception& e) {
    LinkLog::error(TAG, std::string("multilingual translator unavailable: ") + e.what());
  }
  return s.multi;
}

void TranslatorRouter::release() {
  State& s = state();
  std::lock_guard guard(s.lock);
  // A caller may still hold the shared_ptr, so the engine is closed explicitly and not left to its
  // last owner. The failure text is kept.
  if (s.engine) s.engine->close();
  s.engine.reset();
  s.openPair.reset();
  if (s.multi) s.multi->close();
  s.multi.reset();
  s.multiTried = false;
}

bool TranslatorRouter::available(const std::optional<std::string>& src, const std::optional<std::string>& dst) {
  return open(pair(src, dst)) != nullptr;
}

std::optional<std::string> TranslatorRouter::failureReason() {
  State& s = state();
  std::lock_guard guard(s.lock);
  return s.failure;
}

fs::path TranslatorRouter::mtRoot() {
  return ModelsFolder::dir() / "mt";
}

std::optional<fs::path> TranslatorRouter::multiDir() {
  fs::path dir = mtRoot() / "multi";
  std::error_code ec;
  return fs::exists(dir / "encoder_model.onnx", ec) ? std::optional<fs::path>(dir) : std::nullopt;
}

std::optional<fs::path> TranslatorRouter::modelDir(const std::optional<std::string>& key) {
  // Only a plain key becomes part of a path: no separators, no "..", nothing outside mt.
  if (!key || !isPlainKey(*key)) return std::nullopt;
  fs::path dir = mtRoot() / *key;
  std::error_code ec;
  return fs::exists(dir / "encoder_model.onnx", ec) ? std::optional<fs::path>(dir) : std::nullopt;
}

std::optional<std::int64_t> TranslatorRouter::parseThreads(std::string_view text) {
  const std::u16string units = MtText::units(text);
  std::u16string_view rest(units);
  std::u16string_view line;
  while (!rest.empty()) {
    const auto end = std::find_if(rest.begin(), rest.end(), isLineBreak);
    line = rest.substr(0, static_cast<std::size_t>(end - rest.begin()));
    rest.remove_prefix(line.size() + (end == rest.end() ? 0 : 1));
    // The first line with any unit in it ends the search, even one of spaces, which then trims to
    // nothing and gives none. For "\n 4 \n8" the line is " 4 " and the result 4.
    if (!line.empty()) break;
  }
  const std::string number = MtText::string(MtText::javaTrim(line));
  std::string_view digits(number);
  // One sign at most; from_chars takes a "-" itself but no "+".
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be consumed: "4" and "+4" give 4, while "4x", an empty line and a value
  // beyond 64 bits give none.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::int64_t TranslatorRouter::pairThreads() {
  const fs::path file = ModelsFolder::dir() / "MT_THREADS";
  // Read again for each pair engine that is opened, so a changed file takes effect at the next
  // load. A file that cannot be read or parsed falls back to the default.
  std::optional<Bytes> data = readWholeFile(file, MAX_THREADS_FILE);
  if (!data) return DEFAULT_THREADS;
  const std::string text = toText(*data);
  // Read as UTF-8 text: a file that is not UTF-8 is not read at all.
  if (Utf8Text::repair(text) != text) return DEFAULT_THREADS;
  return parseThreads(text).value_or(DEFAULT_THREADS);
}

void TranslatorRouter::resetForTesting() {
  State& s = state();
  std::lock_guard guard(s.lock);
  release();
  s.failure.reset();
}

}  // namespace tavro
