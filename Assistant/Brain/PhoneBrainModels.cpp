// When the assistant's models are loaded ahead of need and when they are given back: the
// language-model and room warm-ups, the room modes' release of the language model, the release
// after the glasses close their view, the idle check and the link-down cool-down. Every timer runs
// on the serial queue "phone-brain-idle".
#include "Assistant/Brain/BgHold.h"
#include "Assistant/Brain/PhoneBrain.h"
#include "Assistant/Language/Translation/TranslatorRouter.h"
#include "Platform/Log/LinkLog.h"

namespace tavro {

namespace {

// Loads the models ahead of need and gives them back when they are idle. The warm-ups run as
// spawned tasks, while delayed releases and idle checks run on idleQ and look at the shared flags
// asking, busy and warmingLlm before freeing anything. askedAt and heardAt time the language model
// and the recogniser separately. releaseToken makes outdated release timers harmless, and
// idleArmed keeps a second idle check from being scheduled while one is pending.
std::string msSince(std::int64_t t0) {
  return std::to_string(PhoneBrain::now() - t0);
}

}  // namespace

void PhoneBrain::warmLlm() {
  const std::int64_t t = now();
  // Both times are stamped even when a warm-up is already running, so the idle check counts the
  // request as use and does not free what is about to be needed.
  askedAt = t;
  heardAt = t;
  armIdle();
  const std::optional<std::filesystem::path> model = languageModelFile();
  if (warmingLlm.get()) return;
  warmingLlm = true;
  const std::string lang = sourceLang.get();
  // Mode and language are copied here, so the whole task works with one setting even if the wearer
  // switches meanwhile.
  const std::string takenMode = mode.get();
  spawnHolding("phone-warm-llm", [model, lang, takenMode](PhoneBrain& b) {
    BgHold::run("phone-brain warm", [&] {
      const std::int64_t t0 = now();
      const std::string code = AsrRouter::resolve(lang);
      b.ensureRoots();
      if (!AsrRouter::openAny(code)) {
        LinkLog::note(TAG, "warm: no ASR for '" + code + "': " + AsrRouter::failureReason().value_or("?"));
      }
      // Room modes need the recogniser, and the translator for "translate", but not the language
      // model, so its memory is left free.
      if (isLive(takenMode)) {
        const bool translate = takenMode == "translate";
        if (translate) TranslatorRouter::multilingual();
        LinkLog::note(TAG, "warm: " + takenMode + " — ASR" + (translate ? " + translator" : "") + " ready in " +
                               msSince(t0) + " ms, language model left unloaded");
      } else if (model && !b.parts.languageModel->isReady()) {
        b.ensureRoots();
        const bool ok = b.parts.languageModel->init(model->string());
        LinkLog::note(
            TAG, "warm: " + model->filename().string() + (ok ? " loaded in " : " FAILED after ") + msSince(t0) + " ms");
      }
    });
    // Cleared only after the loading is over, because the release paths hold back while this flag
    // is set.
    b.warmingLlm = false;
  });
}

// roomReady stays false until the models for the current mode have been opened, and the new state
// is then pushed to the glasses.
void PhoneBrain::warmRoom() {
  roomReady = false;
  const std::string takenMode = mode.get();
  const std::string lang = sourceLang.get();
  spawnHolding("phone-warm-room", [takenMode, lang](PhoneBrain& b) {
    BgHold::run("phone-brain warm room", [&] {
      const std::int64_t t0 = now();
      b.ensureRoots();
      const std::string code = AsrRouter::resolve(lang);
      if (!AsrRouter::openAny(code)) {
        LinkLog::warn(TAG, "room warm-up: no ASR for '" + code + "': " + AsrRouter::failureReason().value_or("?"));
      }
      if (takenMode == "translate") TranslatorRouter::multilingual();
      // A newer warm-up for the mode that replaced this one reports instead.
      if (takenMode != b.mode.get()) return;
      b.roomReady = true;
      LinkLog::note(TAG, "room ready (" + takenMode + ") in " + msSince(t0) + " ms");
      b.pushState();
    });
  });
}

// Runs on idleQ and tries again after ROOM_RETRY_MS while an answer or a warm-up is in progress.
// Each try checks the mode again, so the retries stop once the room mode has ended.
void PhoneBrain::releaseForRoom() {
  std::weak_ptr<PhoneBrain> weak = weak_from_this();
  idleQ.async([weak] {
    auto self = weak.lock();
    if (!self || !isLive(self->mode.get())) return;
    if (self->asking.get() || self->warmingLlm.get()) {
      self->idleQ.asyncAfter(std::chrono::milliseconds(ROOM_RETRY_MS), [weak] {
        if (auto again = weak.lock()) again->releaseForRoom();
      });
      return;
    }
    if (self->parts.languageModel->isReady()) {
      self->parts.languageModel->release();
      LinkLog::note(TAG, "room mode — language model released");
    }
  });
}

// Outdates timers without removing them. If postRelease() noted token 7 and this makes it 8, the
// timer still fires, finds 8 and does nothing.
void PhoneBrain::cancelRelease() {
  releaseToken = releaseToken.get() + 1;
}

void PhoneBrain::postRelease(std::int64_t afterMs) {
  const int token = releaseToken.get();
  std::weak_ptr<PhoneBrain> weak = weak_from_this();
  idleQ.asyncAfter(std::chrono::milliseconds(afterMs), [weak, token] {
    auto self = weak.lock();
    if (self && self->releaseToken.get() == token) self->releaseNow();
  });
}

void PhoneBrain::releaseNow() {
  if (hudOpen.get()) return;
  // busy counts here as well, because the recogniser is released along with the language model.
  // The retry takes the current token, so reopening the view can still withdraw it.
  if (asking.get() || warmingLlm.get() || busy.get()) {
    postRelease(CLOSE_RETRY_MS);
    return;
  }
  LinkLog::note(TAG, "HUD closed — releasing the language model, the translator and the ASR");
  parts.languageModel->release();
  TranslatorRouter::release();
  AsrRouter::release();
  forgetConversation();
}

void PhoneBrain::armIdle() {
  if (idleArmed.get()) return;
  idleArmed = true;
  std::weak_ptr<PhoneBrain> weak = weak_from_this();
  idleQ.asyncAfter(std::chrono::milliseconds(IDLE_CHECK_MS), [weak] {
    if (auto self = weak.lock()) self->idleCheck();
  });
}

void PhoneBrain::idleCheck() {
  // Must be cleared first, otherwise the armIdle() at the end would see a check still pending and
  // schedule none.
  idleArmed = false;
  const std::int64_t t = now();
  const bool llmBusy = asking.get() || warmingLlm.get();
  bool loaded = parts.languageModel->isReady();
  // The translator goes together with the language model, on the time since askedAt. The
  // recogniser below has its own clock, so one can be freed while the other stays.
  if (loaded && !llmBusy && t - askedAt.get() > RELEASE_AFTER_MS) {
    LinkLog::note(TAG, "language model unused for " + std::to_string(RELEASE_AFTER_MS / 60000) +
                           " min — releasing it and the translator");
    parts.languageModel->release();
    TranslatorRouter::release();
    forgetConversation();
    loaded = false;
  }
  bool asrReleased = false;
  if (!busy.get() && !warmingLlm.get() && t - heardAt.get() > RELEASE_AFTER_MS) {
    // Only a recogniser that was open is worth a line; with none the check still counts as a
    // release, so that it stops once nothing is held.
    if (AsrRouter::release()) {
      LinkLog::note(TAG, "nothing heard for " + std::to_string(RELEASE_AFTER_MS / 60000) + " min — releasing the ASR");
    }
    asrReleased = true;
  }
  // Checking stops only when the recogniser was released in this pass and no language model is
  // loaded. If the model was just freed but speech was heard recently, another check is armed.
  if (!(asrReleased && !loaded)) armIdle();
}

// Marks the view closed without the release timer of onHud(), so the models stay loaded until the
// idle check finds them unused. updatePhoneMic() must come after the flag, since it reads it to
// close the microphone.
void PhoneBrain::cool() {
  hudOpen = false;
  updatePhoneMic();
  armIdle();
}

}  // namespace tavro
