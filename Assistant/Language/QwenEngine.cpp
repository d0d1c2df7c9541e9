/*
 * Chooses a model file by preference and free memory, loads it into one shared engine, and
 * serialises everything that uses it. A question waits for readiness, takes the answer slot
 * genSem_, runs LlamaCore's answer loop with the caller's callback, and gives the slot back. Three
 * guards share the work: the slot covers use of the loaded model, loadLock_ covers loading and
 * freeing, and stateLock_ covers only the ready flag and the name. Where they nest, they are taken
 * in that order, and new code has to keep to it. The folder and the candidate order belong to the
 * process and have a lock of their own.
 */
#include "Assistant/Language/QwenEngine.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>

#include "Assistant/Language/Accel.h"
#include "Assistant/Language/EngineFacts.h"
#include "Assistant/Language/EngineFiles.h"
#include "Assistant/Language/Utf8.h"
#include "Platform/Dispatch/Clock.h"
#include "Platform/Log/LinkLog.h"

namespace tavro {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// With READY_WAIT_MS at 6000 this makes about 50 looks before generate() gives up.
constexpr Duration READY_POLL = 120ms;

const std::vector<std::string>& builtInCandidates() {
  static const std::vector<std::string> names = {"Qwen2.5-0.5B-Instruct-Q4_0.gguf", "Qwen2.5-1.5B-Instruct-Q4_0.gguf",
                                                 "Qwen3-1.7B-Q4_0.gguf"};
  return names;
}

// Settings that exist before any engine does. The lock guards all the other fields and is not
// recursive, so code holding it must not call root() or modelCandidates().
struct ClassState {
  std::mutex lock;
  std::optional<std::string> modelDir;  // none: not asked yet
  std::vector<std::string> candidates = builtInCandidates();
  QwenEngine* sharedInstance = nullptr;
};

ClassState& classState() {
  static ClassState* s = new ClassState();  // lives for the process, like the engine
  return *s;
}

// An empty string is blank too, since the search then finds nothing either.
bool isBlank(const std::string& text) {
  return text.find_first_not_of(" \t") == std::string::npos;
}

// The override names a file of the models folder; anything that could lead out of it is not
// handed to llama.cpp's parser.
bool isPlainFileName(const std::string& name) {
  return name.find('/') == std::string::npos && name != "..";
}

}  // namespace

std::string QwenEngine::root() {
  ClassState& s = classState();
  std::lock_guard guard(s.lock);
  if (!s.modelDir) s.modelDir = (EngineFiles::folder() / "ai").string();
  return *s.modelDir;
}

void QwenEngine::setRoot(const std::optional<std::string>& path) {
  Accel::watchAppState();
  if (!path || isBlank(*path)) return;
  ClassState& s = classState();
  std::lock_guard guard(s.lock);
  s.modelDir = *path;
}

// Walks the new names and then the old order, keeping the first occurrence of each. With A, B, C
// stored, the names C, D give C, D, A, B: known files move forward and none is lost.
void QwenEngine::setPreferred(const std::vector<std::string>& names) {
  Accel::watchAppState();
  if (names.empty()) return;
  std::vector<std::string> order;
  {
    ClassState& s = classState();
    std::lock_guard guard(s.lock);
    std::vector<std::string> walk = names;
    walk.insert(walk.end(), s.candidates.begin(), s.candidates.end());
    for (const std::string& name : walk) {
      if (std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
    }
    // Copied rather than moved, because the log line below still reads order after the lock is
    // gone.
    s.candidates = order;
  }
  std::string text = "[";
  for (std::size_t i = 0; i < order.size(); ++i) text += (i ? ", \"" : "\"") + order[i] + "\"";
  LinkLog::note(TAG, "model preference: " + text + "]");
}

std::vector<std::string> QwenEngine::modelCandidates() {
  ClassState& s = classState();
  std::lock_guard guard(s.lock);
  return s.candidates;
}

std::string QwenEngine::modelOverride() {
  return root() + "/MODEL";
}

std::string QwenEngine::defaultModelPath() {
  auto names = modelCandidates();
  return root() + "/" + (names.empty() ? std::string() : names.front());
}

std::optional<std::int64_t> QwenEngine::availableMemoryMb() {
  const std::optional<std::int64_t> bytes = EngineFacts::current()->availableMemoryBytes();
  if (!bytes) return std::nullopt;
  // The shift divides by 1,048,576 and rounds down, so 1,572,864 bytes count as 1. A negative
  // figure becomes 0, which means no room, not unknown.
  return std::max<std::int64_t>(0, *bytes) >> 20;
}

// A count of 0 or less for the performance cores falls back to the active processors, held between
// 1 and 6: 8 gives 6, and 0 gives 1.
int QwenEngine::performanceCoreCount() {
  auto facts = EngineFacts::current();
  int n = facts->performanceCores();
  if (n > 0) return std::min(n, 6);
  return std::clamp(facts->activeProcessorCount(), 1, 6);
}

// Created under the lock, so two first callers get the same engine. It is never deleted, and the
// reference stays valid for the life of the process.
QwenEngine& QwenEngine::shared() {
  ClassState& s = classState();
  std::lock_guard guard(s.lock);
  if (!s.sharedInstance) {
    s.sharedInstance = new QwenEngine();  // lives for the process
    Accel::watchAppState();
  }
  return *s.sharedInstance;
}

void QwenEngine::resetForTesting() {
  QwenEngine* engine;
  {
    ClassState& s = classState();
    std::lock_guard guard(s.lock);
    s.modelDir.reset();
    s.candidates = builtInCandidates();
    engine = s.sharedInstance;
  }
  if (!engine) return;
  // Called after the class lock is dropped: release() waits for a running answer, and every static
  // setting would be blocked for that long.
  engine->release();
  std::lock_guard guard(engine->stateLock_);
  // release() leaves the name of the last model standing, so it is put back here.
  engine->activeModelName_ = "None";
}

bool QwenEngine::isReady() const {
  std::lock_guard guard(stateLock_);
  return isReady_;
}

std::string QwenEngine::getActiveModelName() const {
  std::lock_guard guard(stateLock_);
  return activeModelName_;
}

std::optional<std::string> QwenEngine::backendNow() const {
  if (!isReady()) return std::nullopt;
  return LlamaCore::text(core_.backend());
}

std::optional<std::string> QwenEngine::readModelOverride() {
  std::optional<std::string> read = EngineFiles::readText(modelOverride());
  if (!read) return std::nullopt;
  const std::string& text = *read;
  std::size_t start = 0;
  // The last line may lack a newline; its end is then the end of the text, and start moves past
  // it, which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = Utf8::trim(std::string_view(text).substr(start, end - start));
    if (!line.empty()) return line;
    start = end + 1;
  }
  return std::nullopt;
}

// Rounds down to whole mebibytes and gives 0 when the size cannot be read; the caller then counts
// the margin alone.
std::int64_t QwenEngine::fileMb(const std::string& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return 0;
  return static_cast<std::int64_t>(size) >> 20;
}

// The file named by the override wins even when it does not fit, with a warning only. If that name
// is refused or not installed, the candidates are tried in order, and the first one that is
// present and fits is taken, not the largest.
std::optional<std::string> QwenEngine::pickModelThatFits() {
  // With no figure every model fits; a figure of 0 (a control group at its limit) is no room.
  const std::optional<std::int64_t> figure = availableMemoryMb();
  const std::int64_t avail = figure.value_or(0);
  // The comparison is strict: a 400 MB file needs 850 with the margin, so 850 available is refused
  // and 851 is enough.
  auto fits = [&](std::int64_t need) { return !figure || need < avail; };
  const std::string dir = root();
  const std::string overrideFile = modelOverride();
  std::error_code ec;
  if (std::optional<std::string> name = readModelOverride()) {
    const std::string path = dir + "/" + *name;
    if (!isPlainFileName(*name)) {
      LinkLog::warn(TAG, overrideFile + " names '" + *name + "', which is not a file of the models folder — ignored");
    } else if (fs::exists(path, ec)) {
      const std::int64_t need = fileMb(path) + MEMORY_MARGIN_MB;
      if (!fits(need)) {
        LinkLog::warn(TAG, "⚠ " + overrideFile + " forces " + *name + " (needs ~" + std::to_string(need) +
                               " MB) but only " + std::to_string(avail) +
                               " MB is available — expect jetsam to kill the app mid-answer");
      }
      LinkLog::note(TAG, "using " + *name + " from " + overrideFile);
      return path;
    } else {
      LinkLog::warn(TAG, overrideFile + " names '" + *name + "' but that file is not installed");
    }
  }
  for (const std::string& candidate : modelCandidates()) {
    const std::string path = dir + "/" + candidate;
    if (!fs::exists(path, ec)) continue;
    const std::int64_t size = fileMb(path);
    const std::int64_t need = size + MEMORY_MARGIN_MB;
    if (fits(need)) {
      LinkLog::note(TAG, "picked " + candidate + " (" + std::to_string(size) + " MB, needs ~" + std::to_string(need) +
                             " MB, " + std::to_string(avail) + " MB available)");
      return path;
    }
    LinkLog::warn(TAG, "skipping " + candidate + ": needs ~" + std::to_string(need) + " MB but only " +
                           std::to_string(avail) + " MB is available");
  }
  LinkLog::error(TAG, "no installed model fits in " + std::to_string(avail) + " MB");
  return std::nullopt;
}

std::string QwenEngine::displayName(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.find("1.5b") != std::string::npos) return "Qwen2.5-1.5B (Active)";
  if (lower.find("0.5b") != std::string::npos) return "Qwen2.5-0.5B (Active)";
  return name;
}

// loadLock_ is held for the whole load, so a second caller waits and then finds the model ready
// instead of loading it twice.
bool QwenEngine::init(const std::optional<std::string>& path) {
  std::lock_guard load(loadLock_);
  if (isReady()) return true;
  std::error_code ec;
  // A given path that does not exist is not an error; the choice falls back to the model that
  // fits.
  std::optional<std::string> target = path && fs::exists(*path, ec) ? path : pickModelThatFits();
  if (!target) {
    LinkLog::error(TAG, "Model file does not exist at: nil");
    return false;
  }
  const bool ok = core_.load(*target, LlamaCore::wanted());
  const std::string name = displayName(*target);
  {
    // Taken only to publish the result, so isReady() answers at once while a long load runs. The
    // name is stored even if the load failed; only the flag tells whether it is usable.
    std::lock_guard guard(stateLock_);
    activeModelName_ = name;
    isReady_ = ok;
  }
  LinkLog::note(TAG, "Model initialized: " + name + ". isReady=" + (ok ? "true" : "false"));
  return ok;
}

// A move to the CPU in mid-answer reloads the model, and if that fails the core is left empty.
// Clearing the flag lets init() load again, as it does nothing while the engine counts as ready.
// Callers still hold the answer slot here.
void QwenEngine::noteIfLost() {
  {
    std::lock_guard guard(stateLock_);
    if (!isReady_ || core_.isLoaded()) return;
    isReady_ = false;
  }
  LinkLog::error(TAG, "the model was lost during a backend switch — it will be reloaded on the next question");
}

bool QwenEngine::generate(const std::optional<std::string>& system, const std::string& user,
                          const std::optional<std::vector<std::string>>& history,
                          const std::function<void(const std::string&)>& onPiece) {
  // A release may take the slot first and free the model this answer saw ready: then the answer
  // waits for a load again.
  while (!acquireReady()) {
    Clock& clock = Clock::shared();
    // Each round gets a fresh deadline, so a caller that loses the model to a release waits the
    // full time again.
    const Instant deadline = clock.now() + std::chrono::milliseconds(READY_WAIT_MS);
    while (!isReady() && clock.now() < deadline) clock.sleepFor(READY_POLL);
    if (!isReady()) {
      LinkLog::warn(TAG, "generate() with no model loaded after waiting " + std::to_string(READY_WAIT_MS) + " ms");
      onPiece(NOT_READY_TEXT);
      return false;
    }
  }
  // Gives the slot back on every way out, including an exception from the callback. Disarming
  // comes first: after the release, the next answer may already have armed the flags for itself.
  struct Done {
    QwenEngine& engine;
    ~Done() {
      engine.core_.flags().setArmed(false);
      engine.genSem_.release();
    }
  } done{*this};
  // Clears a stop left over from an earlier answer, which would otherwise end this one before its
  // first token.
  core_.flags().setAbort(false);
  core_.flags().setArmed(true);
  const bool answered =
      core_.generate(system.value_or(SYSTEM_PROMPT), user, history.value_or(std::vector<std::string>{}), onPiece);
  noteIfLost();
  return answered;
}

bool QwenEngine::generate(const std::optional<std::string>& system, const std::string& user,
                          const std::optional<std::vector<std::string>>& history, TokenCallback& callback) {
  // Capturing the callback by reference is enough, because generate() returns only after the last
  // piece.
  return generate(system, user, history, [&callback](const std::string& piece) { callback.onToken(piece); });
}

bool QwenEngine::generate(const std::optional<std::string>& system, const std::string& user, TokenCallback& callback) {
  return generate(system, user, std::nullopt, callback);
}

bool QwenEngine::generate(const std::string& user, TokenCallback& callback) {
  return generate(std::nullopt, user, std::nullopt, callback);
}

// Only raises a flag that the answer loop reads before each token. It must not take the slot,
// which the answer to be stopped is holding.
void QwenEngine::abort() {
  if (isReady()) core_.flags().setAbort(true);
}

// Readiness is checked again once the slot is held, since a release may have freed the model
// during the wait. From then on it stays loaded for the holder, because release() needs the same
// slot.
bool QwenEngine::acquireReady() {
  if (!isReady()) return false;
  genSem_.acquire();
  if (isReady()) return true;
  genSem_.release();
  return false;
}

bool QwenEngine::tryAcquireReady() {
  if (!isReady() || !genSem_.try_acquire()) return false;
  if (isReady()) return true;
  genSem_.release();
  return false;
}

// Waits for the slot first, so no answer is using the model when it is freed. The load lock then
// keeps init() from loading into the core until the flag is cleared.
void QwenEngine::release() {
  if (!isReady()) return;
  genSem_.acquire();
  {
    std::lock_guard load(loadLock_);
    core_.release();
    std::lock_guard guard(stateLock_);
    isReady_ = false;
  }
  LinkLog::note(TAG, "LLM released");
  genSem_.release();
}

// Caches the system text ahead of the first question. The short user text is only a filler: the
// next real prompt reuses the tokens up to the first difference, and the rest is evicted. The
// flags are not armed, so a leftover stop does not count as the reason for a failed decode.
void QwenEngine::warmUp(const std::optional<std::string>& system) {
  Clock& clock = Clock::shared();
  const Instant start = clock.now();
  if (!acquireReady()) return;
  core_.generate(
      system.value_or(SYSTEM_PROMPT), "hi", {}, [](const std::string&) {}, true);
  noteIfLost();
  LinkLog::note(TAG, "warm-up prefill done in " + std::to_string(toMs(clock.now() - start)) + " ms");
  genSem_.release();
}

bool QwenEngine::prefill(const std::optional<std::string>& system, const std::optional<std::string>& user,
                         const std::optional<std::vector<std::string>>& history) {
  if (!user || Utf8::trim(*user).empty()) return false;
  // A prefill made ahead of a question never delays a real answer.
  if (!tryAcquireReady()) return false;
  core_.generate(
      system.value_or(SYSTEM_PROMPT), *user, history.value_or(std::vector<std::string>{}), [](const std::string&) {},
      true);
  noteIfLost();
  // Read while the slot is still held, so a release waiting for it cannot change the result. It
  // tells whether the model is still ready, not whether the prompt was decoded.
  const bool ready = isReady();
  genSem_.release();
  return ready;
}

std::string QwenEngine::runNpuBenchmark() {
  if (!isReady()) return "{}";
  // A move between backends rewrites what the report reads, and moves happen inside the slot.
  genSem_.acquire();
  if (!isReady()) {
    genSem_.release();
    return "{}";
  }
  const bool gpu = core_.backend() == LlamaCore::Backend::gpu;
  // The ordered type keeps the keys in the order they are written here; the plain json type would
  // sort them by name.
  nlohmann::ordered_json report;
  report["engine"] = core_.modelLabel();
  // Everything read from the core has been copied by now, so the rest of the report needs no slot
  // and holds up no answer.
  genSem_.release();
  report["acceleration"] = gpu ? "GPU (Metal, all layers offloaded)"
                               : "CPU (" + std::to_string(performanceCoreCount()) + " performance cores)";
  report["npu"] = gpu;
  report["context_tokens"] = LlamaCore::N_CTX;
  return report.dump();
}

}  // namespace tavro
