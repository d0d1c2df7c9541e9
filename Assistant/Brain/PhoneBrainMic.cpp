// The phone's own microphone in the room modes: when it runs, how its audio joins the glasses'
// pipeline, and how its refusals reach the session.
#include "Assistant/Brain/PhoneBrain.h"
#include "Platform/Log/LinkLog.h"

namespace tavro {

std::shared_ptr<PhoneMic> PhoneBrain::mic() {
  std::lock_guard guard(micLock);
  if (!phoneMic) {
    std::weak_ptr<PhoneBrain> weak = weak_from_this();
    phoneMic = std::make_shared<PhoneMic>(
        [weak](const std::vector<std::int16_t>& frame) {
          if (auto self = weak.lock()) self->onMicPcm(frame);
        },
        [weak](std::int64_t start, bool live, const std::optional<std::string>& reason) {
          if (auto self = weak.lock()) self->onMicState(start, live, reason);
        },
        parts.microphone ? parts.microphone : MicrophoneBackend::system());
  }
  return phoneMic;
}

void PhoneBrain::updatePhoneMic() {
  const std::string m = mode.get();
  const bool wanted = running.get() && phoneMicForRoom() && hudOpen.get() && isLive(m);
  if (wanted && !phoneMicOpen.get()) {
    LinkLog::note(TAG, "opening the phone microphone for " + m);
    phoneMicOpen = true;
    mic()->start();
  } else if (!wanted && phoneMicOpen.get()) {
    LinkLog::note(TAG, "closing the phone microphone (" + m + (hudOpen.get() ? "" : ", HUD closed") + ")");
    phoneMicOpen = false;
    mic()->stop();
  }
}

void PhoneBrain::retryPhoneMic() {
  mic()->stop();
  phoneMicOpen = false;
  updatePhoneMic();
}

void PhoneBrain::onMicPcm(const std::vector<std::int16_t>& frame) {
  // The glasses' own voice must not come back through the phone: nothing while they speak
  // aloud and for the echo tail after.
  if (phoneMicLive.get() && !glassesTalking.get() && now() >= echoUntil.get()) feedPcm(frame);
}

void PhoneBrain::onMicState(std::int64_t start, bool live, const std::optional<std::string>& reason) {
  // Only a report about the latest start speaks for the microphone asked for now: the end of a
  // microphone that a retry replaced must not mark the new one closed.
  const bool latest = start == mic()->latestStart();
  if (!live && latest) {
    phoneMicOpen = false;
    if (reason && *reason != PhoneMic::REASON_CLOSED && phoneMicForRoom()) {
      if (MicRefused refused = onMicRefused.get()) refused(*reason);
    }
  }
  if (live == phoneMicLive.get()) return;
  phoneMicLive = live;
  if (!live) cutAndEnqueue();
  if (live) {
    LinkLog::note(TAG, "the room is heard by this phone's microphone");
  } else {
    LinkLog::note(TAG, "phone microphone off: " + reason.value_or("?"));
  }
  pushState();
}

}  // namespace tavro
