// The assistant's core: construction, start with its worker threads and their loops, the mode
// switch, STATE, and the operations every other part of the assistant shares.
#include "Assistant/Brain/PhoneBrain.h"

#include <condition_variable>
#include <cstdlib>

#include "Assistant/Brain/BgHold.h"
#include "Assistant/Brain/BrainText.h"
#include "Assistant/Brain/PhoneCalendar.h"
#include "Assistant/Language/Accel.h"
#include "Assistant/Language/QwenEngine.h"
#include "Assistant/Language/Translation/TranslatorRouter.h"
#include "Assistant/Models/PhoneModels.h"
#include "Assistant/Speech/AsrPaths.h"
#include "Assistant/Speech/Sherpa/SherpaAsr.h"
#include "Platform/Log/LinkLog.h"

namespace tavro {

// The threads the assistant started and that still run: tests wait for them to end.
struct PhoneBrain::Threads {
  std::mutex lock;
  std::condition_variable ended;
  int running = 0;
};

namespace {

// The sherpa-format packs under the models folder; their clean-up removes the speech models the
// packs replace after the first scan (the catalogue's clean-up makes a fresh instance of its own).
PhoneBrain::Recognisers sherpaPacks() {
  auto sherpa = std::make_shared<SherpaAsr>(PhoneModels::dir());
  // The hook is stored inside the recogniser itself; a shared pointer captured there would form a
  // cycle and the recogniser would never be freed.
  std::weak_ptr<SherpaAsr> weak = sherpa;
  sherpa->setPurgeHook([weak] {
    if (auto p = weak.lock()) p->purgeReplaced(PhoneModels::dir());
  });
  return {sherpa, [weak] {
            auto p = weak.lock();
            if (!p) return;
            if (SherpaAsr::Hook hook = p->purgeHook()) hook();
          }};
}

PhoneBrain::Parts withDefaults(PhoneBrain::Parts p) {
  // Only empty members are filled, so a caller can replace one part and keep the rest. The
  // microphone is left as given.
  if (!p.recognisers) p.recognisers = sherpaPacks;
  if (!p.languageModel) p.languageModel = LanguageModel::onDevice();
  if (!p.speakers) p.speakers = SpeakerModel::onDevice();
  if (!p.opus) p.opus = libopusConverters();
  if (!p.llmModel) p.llmModel = [] { return PhoneModels::llmModel(); };
  if (!p.bytesNeededInGroup)
    p.bytesNeededInGroup = [](const std::string& g) { return PhoneModels::bytesNeededInGroup(g); };
  if (!p.fetchGroup) {
    p.fetchGroup = [](const std::string& group) {
      PhoneModels::ProgressBlock quiet;  // the download's progress is not shown anywhere
      return PhoneModels::fetchGroup(group, &quiet);
    };
  }
  return p;
}

const char* yesNo(bool b) {
  return b ? "true" : "false";
}

}  // namespace

std::shared_ptr<PhoneBrain> PhoneBrain::make(Send out, Parts parts) {
  // The constructor is private, so std::make_shared cannot reach it. Shared ownership is required
  // all the same: spawnHolding relies on weak_from_this.
  return std::shared_ptr<PhoneBrain>(new PhoneBrain(std::move(out), withDefaults(std::move(parts))));
}

PhoneBrain::PhoneBrain(Send sendOut, Parts made)
    : out(std::move(sendOut)), parts(std::move(made)), threads(std::make_shared<Threads>()) {
  seg.setLog([](const std::string& line) { LinkLog::note(TAG, line); });
}

PhoneBrain::~PhoneBrain() = default;

// ---- shared operations

std::int64_t PhoneBrain::now() {
  return Clock::shared().wallMs();
}

bool PhoneBrain::isLive(const std::string& m) {
  return m == "translate" || m == "transcribe";
}

bool PhoneBrain::isBusy() const {
  // Covers an utterance in process and an answer under way; the translation loop sets neither
  // flag.
  return busy.get() || asking.get();
}

void PhoneBrain::send(std::uint8_t op, const Wire::Dict& payload) {
  const Bytes bytes = Wire::json(payload);
  out(op, bytes);
}

void PhoneBrain::enqueue(Segment segment) {
  if (work.get()->offerDroppingOldest(std::move(segment))) LinkLog::warn(TAG, "dropped a segment to stay live");
}

void PhoneBrain::ensureRoots() {
  const std::string path = PhoneModels::dir().string();
  const std::optional<std::string> old = pinnedRoot.get();
  // The roots are set again only when the models folder differs from the pinned one, so repeated
  // calls cost a comparison.
  if (old == path) return;
  LinkLog::note(TAG, "model root " + (old ? *old + " -> " : std::string()) + path);
  pinnedRoot = path;
  AsrPaths::setRoot(path);
  QwenEngine::setRoot(path);
}

void PhoneBrain::setWakeName(const std::optional<std::string>& name) {
  if (!name) return;
  // Trimming works on UTF-16 text, hence the conversion there and back. A missing or blank name
  // leaves the previous one in force.
  const std::string trimmed = BrainText::utf8(BrainText::jtrim(BrainText::utf16(*name)));
  if (!trimmed.empty()) wakeName = trimmed;
}

void PhoneBrain::pushState() {
  // The lock stays held while the callback runs, so the callback must not come back into pushState
  // on the same thread: the mutex is not recursive.
  std::lock_guard guard(stateLock);
  const std::string m = mode.get();
  send(Wire::STATE, Wire::Dict{{"mode", m},
                               {"busy", isBusy()},
                               {"backend", Accel::decide()},
                               {"wakes", WAKE_ON_PHONE},
                               {"phoneMic", phoneMicLive.get()},
                               {"ready", isLive(m) ? roomReady.get() : true}});
}

void PhoneBrain::requestCalendarAccess() {
  PhoneCalendar::requestAccess();
}

void PhoneBrain::setOnMicRefused(MicRefused callback) {
  onMicRefused = std::move(callback);
}

void PhoneBrain::exportAccelVerdict() {
  ::setenv(VERDICT_ENV, Accel::verdictFile().c_str(), 1);
}

std::optional<std::filesystem::path> PhoneBrain::languageModelFile() const {
  return parts.llmModel();
}

// ---- threads

// The phone's quality-of-service classes (user-initiated, utility) have no counterpart here that
// changes anything for one process: the threads are named and otherwise alike.
void PhoneBrain::spawn(const std::string& name, std::function<void()> body) {
  // The thread is detached and may outlive the assistant, so it shares ownership of the count
  // instead of reaching it through this.
  std::shared_ptr<Threads> count = threads;
  {
    // Counted before the thread exists; counted from inside it, a waiter could see zero between
    // the launch and the thread's first step.
    std::lock_guard guard(count->lock);
    ++count->running;
  }
  try {
    startNamedThread(name, [count, body = std::move(body)] {
      // An exception that escapes the body ends the process, as in any std::thread, so bodies must
      // handle their own.
      body();
      std::lock_guard guard(count->lock);
      --count->running;
      count->ended.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    LinkLog::error(TAG, "could not start " + name + ": " + e.what());
    // The thread never ran and cannot count itself out, so the count is taken back here; otherwise
    // waitForThreads would run to its time-out.
    std::lock_guard guard(count->lock);
    --count->running;
  }
}

void PhoneBrain::spawnHolding(const std::string& name, std::function<void(PhoneBrain&)> body) {
  std::weak_ptr<PhoneBrain> weak = weak_from_this();
  spawn(name, [weak, body = std::move(body)] {
    // The strong reference is dropped when this body returns, before spawn lowers the count. If it
    // was the last one, the assistant is destroyed on this worker thread.
    if (std::shared_ptr<PhoneBrain> self = weak.lock()) body(*self);
  });
}

bool PhoneBrain::waitForThreadsForTesting(std::chrono::milliseconds timeout) {
  return waitForThreads(timeout);
}

bool PhoneBrain::waitForThreads(std::chrono::milliseconds timeout) {
  std::unique_lock lock(threads->lock);
  // Returns at once when the count is already zero. A thread the assistant started must not call
  // this, since it would be waiting for its own end.
  return threads->ended.wait_for(lock, timeout, [&] { return threads->running == 0; });
}

void PhoneBrain::start() {
  if (running.get()) return;
  running = true;
  // Before the first thread of the assistant exists (see exportAccelVerdict).
  exportAccelVerdict();
  ensureRoots();
  QwenEngine::setPreferred(std::vector<std::string>(PHONE_MODELS.begin(), PHONE_MODELS.end()));
  // Each start makes new queues because stop closes the old ones. The loops below receive their
  // own pointers, so a loop left from an earlier run stays with its closed queue and cannot take
  // work from the new one.
  work = std::make_shared<SegmentQueue>(4);
  mtWork = std::make_shared<BoundedQueue<Said>>(4);
  askWork = std::make_shared<BoundedQueue<std::string>>(2);

  std::shared_ptr<SegmentQueue> segments = work.get();
  std::shared_ptr<BoundedQueue<Said>> lines = mtWork.get();
  std::shared_ptr<BoundedQueue<std::string>> questions = askWork.get();
  spawnHolding("phone-brain", [segments](PhoneBrain& b) { b.segmentLoop(segments); });
  spawnHolding("phone-brain-mt", [lines](PhoneBrain& b) { b.translationLoop(lines); });
  spawnHolding("phone-brain-ask", [questions](PhoneBrain& b) { b.questionLoop(questions); });
  spawnHolding("phone-brain-partial", [segments](PhoneBrain& b) { b.partialLoop(segments); });

  Recognisers family = parts.recognisers();
  AsrRouter::setProvider(family.provider);
  if (family.purgeHook) {
    // Plain spawn suffices, as the clean-up needs no assistant; the thread is still counted, so
    // finish waits for it too.
    spawn("sherpa-purge", std::move(family.purgeHook));
  }
  LinkLog::note(TAG, "brain up; models in " + pinnedRoot.get().value_or("?") + "; LLM on " + Accel::decide());
}

void PhoneBrain::stop() {
  // The flag falls before the queues close, so a loop that wakes or finishes its current item
  // finds it false and ends. Nothing here waits for the loops; finish does that.
  running = false;
  mic()->stop();
  work.get()->close();
  mtWork.get()->close();
  askWork.get()->close();
  lastPartialText = "";
  {
    // Taken so that the decoder is not destroyed while another thread uses it under the same lock.
    std::lock_guard guard(decoderLock);
    if (decoder) decoder->close();
    decoder.reset();
  }
  AsrRouter::release();
  TranslatorRouter::release();
  std::lock_guard guard(segLock);
  seg.reset();
}

void PhoneBrain::finish(std::chrono::milliseconds patience) {
  // Stopping comes before the abort: once the current answer breaks off, the question loop finds
  // running false and does not begin the next one. After the patience runs out this returns even
  // if threads remain.
  stop();
  parts.languageModel->abort();
  if (!waitForThreads(patience)) {
    LinkLog::warn(TAG, "a thread of the assistant was still at work when the app ended");
  }
}

// Each loop keeps the assistant for as long as it runs (the thread's body holds it).

void PhoneBrain::segmentLoop(const std::shared_ptr<SegmentQueue>& q) {
  while (running.get()) {
    std::optional<Segment> next = q->take();
    if (!next) return;
    // The flag changes before each STATE, so the glasses are told of both the start and the end of
    // the work.
    busy = true;
    pushState();
    BgHold::run("phone-brain segment", [&] { process(std::move(*next)); });
    busy = false;
    pushState();
  }
}

void PhoneBrain::translationLoop(const std::shared_ptr<BoundedQueue<Said>>& q) {
  while (running.get()) {
    std::optional<Said> said = q->take();
    if (!said) return;
    // Clearing the queue on a mode change cannot catch a line whose recognition was still going
    // on. Such a line carries the old epoch: stamped 3 and taken after onMode has moved to 4, it
    // is dropped here. The mode test also rejects lines stamped in an epoch that is not
    // translating.
    if (said->epoch != epoch.get() || mode.get() != "translate") {
      LinkLog::note(TAG, "dropping a translation from a session that has ended");
      continue;
    }
    askedAt = now();
    armIdle();
    BgHold::run("phone-brain translate", [&] { sendTranslation(said->text, said->speaker, said->lang); });
  }
}

void PhoneBrain::questionLoop(const std::shared_ptr<BoundedQueue<std::string>>& q) {
  while (running.get()) {
    std::optional<std::string> question = q->take();
    if (!question) return;
    // Clears a cancel left over from an earlier question, which would otherwise still be set when
    // this answer begins.
    cancelled = false;
    askedAt = now();
    armIdle();
    asking = true;
    pushState();
    BgHold::run("phone-brain answer", [&] { answer(*question); });
    asking = false;
    // The follow-up window counts from the end of the answer, not from the question: an answer
    // that ends at 100000 ms keeps it open until 120000.
    armedUntil = now() + FOLLOW_UP_MS;
    pushState();
  }
}

void PhoneBrain::partialLoop(const std::shared_ptr<SegmentQueue>& q) {
  // Comparing the queue as well as the flag ends this loop after a stop and a quick new start,
  // when running is true again but work holds another queue. Otherwise two loops would poll side
  // by side.
  while (running.get() && work.get() == q) {
    Clock::shared().sleepFor(PARTIAL_POLL);
    // Both conditions are tested again because a stop or restart may have come during the sleep.
    if (!running.get() || work.get() != q) return;
    maybePartial();
  }
}

// ---- the mode

void PhoneBrain::onMode(const std::optional<std::string>& givenMode, const std::optional<std::string>& source,
                        const std::optional<std::string>& target, bool speakers) {
  const std::string prev = mode.get();
  // A missing or empty mode keeps the current one, so a message can change only the languages or
  // the speaker setting.
  if (givenMode && !givenMode->empty()) mode = *givenMode;
  const std::string current = mode.get();
  if (current != prev) {
    // The epoch moves before the queues are emptied, so a translation already taken by its worker
    // but not yet checked is rejected as well.
    epoch = epoch.get() + 1;
    work.get()->clear();
    mtWork.get()->clear();
    {
      std::lock_guard guard(segLock);
      seg.reset();
    }
    lastPartialText = "";
    LinkLog::note(TAG, "mode " + prev + " -> " + current + ": dropped everything still in flight");
    // Switching between translate and transcribe meets neither condition. The language model is
    // warmed on leaving the live modes only if the HUD is open.
    if (isLive(current) && !isLive(prev)) releaseForRoom();
    if (!isLive(current) && isLive(prev) && hudOpen.get()) warmLlm();
  }
  // The codes become folder names, pair keys, a download group and a thread name downstream:
  // anything but a plain code counts as absent.
  auto language = [](const std::optional<std::string>& code, const char* which) -> std::optional<std::string> {
    if (!code || code->empty()) return std::nullopt;
    if (!AsrRouter::isPlainCode(*code)) {
      LinkLog::warn(TAG, std::string("MODE ") + which + " is not a language code — ignored");
      return std::nullopt;
    }
    return code;
  };
  if (std::optional<std::string> src = language(source, "source")) {
    std::string lower = *src;
    // The cast matters: std::tolower is undefined for a negative char.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // "auto" in any letter case leaves the stored source language as it was; another code is
    // stored with its own case.
    if (lower != "auto") sourceLang = *src;
  }
  if (std::optional<std::string> dst = language(target, "target")) targetLang = *dst;
  wantSpeakers = speakers;
  // From here the steps run even when the mode is unchanged: a repeated message keeps queued work
  // and the epoch, but starts speaker labels and language detection afresh.
  book.reset();
  AsrRouter::resetDetection();
  LinkLog::note(TAG,
                "mode=" + current + " " + sourceLang.get() + "->" + targetLang.get() + " speakers=" + yesNo(speakers));
  // Asked on each translate message, since the languages can change while the mode stays the same;
  // warming the room needs a real change of mode.
  if (current == "translate") ensurePair(sourceLang.get(), targetLang.get());
  if (isLive(current) && current != prev) warmRoom();
  updatePhoneMic();
  pushState();
}

// ---- a copy of the state

PhoneBrain::Peek PhoneBrain::peek() {
  // Each value is read under its own lock, one after another, so the copy is not a single instant:
  // a field may already show a change that an earlier one missed.
  Peek p;
  p.mode = mode.get();
  p.sourceLang = sourceLang.get();
  p.targetLang = targetLang.get();
  p.wakeName = wakeName.get();
  p.wantSpeakers = wantSpeakers.get();
  p.running = running.get();
  p.busy = busy.get();
  p.asking = asking.get();
  p.hudOpen = hudOpen.get();
  p.talking = talking.get();
  p.glassesTalking = glassesTalking.get();
  p.phoneMicOpen = phoneMicOpen.get();
  p.phoneMicLive = phoneMicLive.get();
  p.roomReady = roomReady.get();
  p.warmingLlm = warmingLlm.get();
  p.idleArmed = idleArmed.get();
  p.cancelled = cancelled.get();
  p.epoch = epoch.get();
  p.releaseToken = releaseToken.get();
  p.armedUntil = armedUntil.get();
  p.echoUntil = echoUntil.get();
  p.heardAt = heardAt.get();
  p.askedAt = askedAt.get();
  p.fetching = fetching.get();
  p.lastPartialText = lastPartialText.get();
  p.work = work.get()->count();
  p.mtWork = mtWork.get()->count();
  p.askWork = askWork.get()->count();
  {
    // This lock is released before convLock is taken, so the two are never held together here.
    std::lock_guard guard(decoderLock);
    p.rxPackets = rxPackets;
    p.rxSamples = rxSamples;
  }
  std::lock_guard guard(convLock);
  p.conversation = conversation;
  return p;
}

}  // namespace tavro
