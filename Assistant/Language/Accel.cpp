/*
 * Chooses between GPU and CPU from a verdict file and an attempt count that outlive the process,
 * plus an in-memory flag that does not. A first GPU load goes markProbing, load, probeFinished; a
 * process that dies in between leaves "probing" on file with no flag set, which is how decide and
 * resolveIfDead recognise a death. The foreground half installs an observer, stores its reports
 * through record and answers from that record. State's lock covers only memory fields; files and
 * platform calls are used outside it.
 */
#include "Assistant/Language/Accel.h"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Assistant/Language/EngineFacts.h"
#include "Assistant/Language/EngineFiles.h"
#include "Assistant/Language/QwenEngine.h"
#include "Assistant/Language/Utf8.h"
#include "Platform/Dispatch/Clock.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Log/LinkLog.h"
#include "Platform/Storage/Files.h"

namespace tavro {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// A main thread busy for longer than this can make appIsActive answer no, and the model then goes
// to the CPU.
constexpr Duration MAIN_THREAD_WAIT = 300ms;

struct State {
  std::mutex lock;
  // Tells this process's own running probe from one left by a dead process; the verdict file reads
  // the same for both.
  bool probingHere = false;
  bool watching = false;
  // While false, `active` carries no information.
  bool activeKnown = false;
  bool active = false;
  Subscription observer;
};

State& state() {
  static State* s = new State();  // lives for the process: observers may fire during exit
  return *s;
}

// Has its own lock because hasMetal holds it while asking the platform; a slow answer then does
// not hold up readers of State.
struct GpuPresence {
  std::mutex lock;
  std::optional<bool> value;
};

GpuPresence& gpuPresence() {
  static GpuPresence* g = new GpuPresence();
  return *g;
}

bool writeText(const fs::path& file, const std::string& text) {
  return writeFileAtomically(file, Bytes(text.begin(), text.end()));
}

}  // namespace

fs::path Accel::verdictFile() {
  return EngineFiles::folder() / "accel_verdict";
}

fs::path Accel::attemptsFile() {
  return EngineFiles::folder() / "accel_attempts";
}

std::optional<std::string> Accel::verdict() {
  auto text = EngineFiles::readText(verdictFile());
  if (!text) return std::nullopt;
  // Without a line break find returns npos and substr takes the whole text.
  std::string first = Utf8::trim(text->substr(0, text->find('\n')));
  if (first.empty()) return std::nullopt;
  return first;
}

void Accel::writeVerdict(const std::string& word) {
  if (!writeText(verdictFile(), word)) {
    // Copied first, since building the message and logging may change errno.
    int err = errno;
    LinkLog::warn(TAG, "could not record the verdict: " + std::string(std::strerror(err)));
  }
}

int Accel::attempts() {
  auto text = EngineFiles::readText(attemptsFile());
  if (!text) return 0;
  std::string digits = Utf8::trim(*text);
  // Nine digits at most keep stoi in range (999999999 fits an int). Text such as "-1" or "2x"
  // counts as no attempts.
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::stoi(digits);
}

// A failed write is ignored: the old count stays and the load goes on.
void Accel::bumpAttempts() {
  (void)writeText(attemptsFile(), std::to_string(attempts() + 1));
}

bool Accel::hasMetal() {
  GpuPresence& g = gpuPresence();
  std::lock_guard guard(g.lock);
  // Asked with the lock held, so simultaneous first callers wait for one answer instead of each
  // asking.
  if (!g.value) g.value = EngineFacts::current()->gpuPresent();
  return *g.value;
}

std::string Accel::decide() {
  // A forced word wins even over a missing GPU and leaves the files unread; any other value is
  // ignored.
  if (const char* forced = std::getenv(FORCE_ENV)) {
    std::string word = Utf8::trim(forced);
    if (word == GPU || word == CPU) return word;
  }
  if (!hasMetal()) return CPU;
  std::optional<std::string> v = verdict();
  bool here;
  {
    std::lock_guard guard(state().lock);
    here = state().probingHere;
  }
  if (v == PROBING) {
    // The probe is running in this very process, so it is no death and must not be counted as one.
    if (here) return GPU;
    // markProbing counts before the load starts. After one death n is 1 and the GPU gets another
    // try, which raises it to 2; after a second death n is 2 and "cpu" is written for good, until
    // reset.
    int n = attempts();
    if (n >= MAX_ATTEMPTS) {
      LinkLog::warn(TAG, "the first Metal load has died " + std::to_string(n) + " times — this phone runs on the CPU");
      writeVerdict(CPU);
      return CPU;
    }
    LinkLog::warn(TAG,
                  "a previous first Metal load did not survive (attempt " + std::to_string(n) + ") — trying again");
    v.reset();
  }
  // Only a stored "cpu" keeps the model off the GPU here; no verdict or an unknown word means the
  // GPU.
  return v == CPU ? CPU : GPU;
}

// The flag is set before the file says "probing". decide and resolveIfDead read the file first and
// the flag second, so while the probe runs they cannot take it for a dead one. The count goes up
// before the verdict, so a "probing" file has its attempt already counted, unless that write
// failed.
void Accel::markProbing() {
  {
    std::lock_guard guard(state().lock);
    state().probingHere = true;
  }
  bumpAttempts();
  writeVerdict(PROBING);
}

void Accel::probeFinished(bool ok) {
  bool wasHere;
  {
    std::lock_guard guard(state().lock);
    wasHere = state().probingHere;
    state().probingHere = false;
  }
  std::optional<std::string> v = verdict();
  // Without a probe of this process, a settled verdict stands. A missing verdict or a leftover
  // "probing" is still overwritten.
  if (!wasHere && v && *v != PROBING) return;
  const char* word = ok ? GPU : CPU;
  writeVerdict(word);
  LinkLog::note(TAG, std::string("Metal verdict: ") + word);
}

void Accel::reset() {
  {
    std::lock_guard guard(state().lock);
    state().probingHere = false;
  }
  std::error_code ec;
  fs::remove(verdictFile(), ec);
  fs::remove(attemptsFile(), ec);
  LinkLog::note(TAG, "accelerator verdict cleared — Metal will be tried again");
}

bool Accel::resolveIfDead() {
  // Unlike decide, this grants no second attempt: one dead probe is enough for the CPU.
  if (verdict() != PROBING) return false;
  {
    std::lock_guard guard(state().lock);
    if (state().probingHere) return false;
  }
  LinkLog::warn(TAG, "the first Metal load died without a verdict — this phone runs on the CPU");
  writeVerdict(CPU);
  return true;
}

std::string Accel::describe() {
  const std::string n = std::to_string(QwenEngine::performanceCoreCount());
  std::optional<std::string> v = verdict();
  if (!hasMetal()) return "CPU (" + n + " performance cores; no Metal GPU)";
  if (!v) return "GPU — Metal (not used yet; CPU while Ulvo Tavro is in the background)";
  if (*v == GPU) return "GPU — Metal, every layer offloaded (CPU while Ulvo Tavro is in the background)";
  if (*v == PROBING) return "GPU — Metal (first load in progress)";
  return "CPU (" + n + " performance cores; Metal was tried and is not usable on this phone)";
}

void Accel::record(bool active) {
  std::lock_guard guard(state().lock);
  state().active = active;
  state().activeKnown = true;
}

void Accel::watchAppState() {
  {
    std::lock_guard guard(state().lock);
    if (state().watching) return;
    // Set before subscribing, so a second caller returns at once instead of adding another
    // observer. The lock is then released, because the observer's callback takes it in record.
    state().watching = true;
  }
  auto facts = EngineFacts::current();
  Subscription observer = facts->observeForeground([](bool active) { record(active); });
  {
    std::lock_guard guard(state().lock);
    state().observer = std::move(observer);
  }
  // The observer reports changes only, so the present state is read once here, directly or through
  // a queued task.
  if (DispatchQueue::isMainThread()) {
    record(facts->readForeground());
  } else {
    facts->runOnMain([facts] { record(facts->readForeground()); });
  }
}

bool Accel::appIsActive() {
  watchAppState();
  {
    std::lock_guard guard(state().lock);
    if (state().activeKnown) return state().active;
  }
  auto facts = EngineFacts::current();
  if (DispatchQueue::isMainThread()) {
    bool active = facts->readForeground();
    record(active);
    return active;
  }
  struct Answer {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared with the queued task, which may run after the wait has timed out and this call has
  // returned.
  auto answer = std::make_shared<Answer>();
  facts->runOnMain([facts, answer] {
    // Recorded before `done` is set, so the woken waiter finds the state known.
    record(facts->readForeground());
    std::lock_guard guard(answer->m);
    answer->done = true;
    answer->cv.notify_all();
  });
  {
    Clock& clock = Clock::shared();
    std::unique_lock wait(answer->m);
    clock.waitUntil(wait, answer->cv, clock.now() + MAIN_THREAD_WAIT, [&] { return answer->done; });
  }
  std::lock_guard guard(state().lock);
  // Reads the record rather than `done`: an observer's report that came in meanwhile counts too,
  // and after a timeout with nothing recorded the result is false.
  return state().activeKnown && state().active;
}

bool Accel::appIsActiveCached() {
  std::lock_guard guard(state().lock);
  return state().activeKnown && state().active;
}

void Accel::resetForTesting() {
  // Declared outside the locked block so that the subscription ends after the locks are released.
  Subscription dropped;
  {
    std::lock_guard guard(state().lock);
    state().probingHere = false;
    state().watching = false;
    state().activeKnown = false;
    state().active = false;
    dropped = std::move(state().observer);
  }
  std::lock_guard guard(gpuPresence().lock);
  gpuPresence().value.reset();
}

}  // namespace tavro
