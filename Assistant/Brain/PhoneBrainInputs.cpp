// What the glasses send the assistant (voice, speech and talking flags, wake, view, cancel,
// remembered exchanges), the addressing rules, and the partial transcripts.
#include <cstdio>

#include "Assistant/Brain/BrainText.h"
#include "Assistant/Brain/Conditioning.h"
#include "Assistant/Brain/PhoneBrain.h"
#include "Platform/Log/LinkLog.h"

namespace tavro {

// Takes in what the glasses report and turns it into utterances and listening state. Voice packets
// are decoded under decoderLock, fed to the segmenter under segLock, and finished segments are
// queued for recognition. The speech and talking flags force a cut at their edges. Wake and view
// events set armedUntil and hudOpen, from which addressed() decides whether speech outside the
// room modes is meant for the assistant. While the wearer talks to the assistant, maybePartial()
// recognises a snapshot of the open segment and sends the text early.
void PhoneBrain::onAudio(std::span<const std::uint8_t> payload) {
  // The first four bytes are skipped below, so a payload must be longer than that to hold any
  // audio.
  if (payload.size() <= 4) return;
  std::vector<std::int16_t> pcm;
  std::int64_t packets = 0, samples = 0;
  {
    std::lock_guard guard(decoderLock);
    if (!decoder) {
      // The decoder is built with the first usable packet. If that throws, the pointer stays empty
      // and the next packet tries again.
      try {
        decoder = std::make_unique<OpusVoice::Decoder>(parts.opus);
      } catch (const std::exception& e) {
        LinkLog::error(TAG, std::string("no Opus decoder: ") + e.what());
        return;
      }
    }
    pcm = decoder->feed(payload.subspan(4));
    // The counters are copied out under the lock, so the log line below can call held(), which
    // takes segLock, without holding decoderLock as well.
    packets = ++rxPackets;
    samples = rxSamples += static_cast<std::int64_t>(pcm.size());
  }
  if (packets % 250 == 0) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(samples) / RATE);
    LinkLog::note(TAG, "audio in: " + std::to_string(packets) + " packets -> " + std::to_string(samples) +
                           " samples (" + seconds + " s), segment holds " + std::to_string(held()));
  }
  // While the phone's microphone carries the room the glasses' voice is counted but not used.
  if (!pcm.empty() && !phoneMicLive.get()) feedPcm(pcm);
}

void PhoneBrain::feedPcm(std::span<const std::int16_t> samples) {
  const bool live = isLive(mode.get());
  std::vector<Segment> done;
  {
    std::lock_guard guard(segLock);
    done = seg.feed(samples, live);
  }
  // Segments are queued after segLock is released, so queueing does not hold up other audio or a
  // cut.
  for (Segment& s : done) enqueue(std::move(s));
}

int PhoneBrain::held() {
  std::lock_guard guard(segLock);
  return seg.segN();
}

// Closes the open segment without waiting for the segmenter to find its end. With nothing to cut,
// nothing is queued.
void PhoneBrain::cutAndEnqueue() {
  std::optional<Segment> cut;
  {
    std::lock_guard guard(segLock);
    cut = seg.cut();
  }
  if (cut) enqueue(std::move(*cut));
}

void PhoneBrain::onSpeech(bool speaking) {
  const bool was = talking.get();
  // The flag changes before the cut, so a partial that is waiting to start sees that the wearer
  // has stopped.
  talking = speaking;
  if (was && !speaking) cutAndEnqueue();
}

void PhoneBrain::onGlassesTalking(bool speaking) {
  // Only the start of the glasses' speech cuts, which keeps what was heard before it in a segment
  // of its own. A repeated report changes nothing.
  if (speaking && !glassesTalking.get()) cutAndEnqueue();
  glassesTalking = speaking;
  // onMicPcm() discards phone audio until this time, because the end of the glasses' voice may
  // still be in the room.
  if (!speaking) echoUntil = now() + ECHO_TAIL_MS;
}

void PhoneBrain::onWake(const std::optional<std::string>& text) {
  // No new epoch, nothing dropped, and the phone microphone is left as it is.
  mode = std::string("cotavro");
  armedUntil = now() + ARM_MS;
  warmLlm();
  wakeEcho = text;
  wakeEchoAt = now();
  pushState();
}

bool PhoneBrain::addressed() const {
  return hudOpen.get() || now() < armedUntil.get();
}

// True only for a line that matches the wake text and comes within WAKE_ECHO_MS of the wake.
// process() then waits for the real question.
bool PhoneBrain::justTheWakeWord(const std::optional<std::string>& line) const {
  const std::optional<std::string> echo = wakeEcho.get();
  if (!echo || !line) return false;
  if (now() - wakeEchoAt.get() > WAKE_ECHO_MS) return false;
  return BrainText::sameAsEcho(BrainText::utf16(*line), BrainText::utf16(*echo));
}

void PhoneBrain::onHud(bool open) {
  const bool was = hudOpen.get();
  hudOpen = open;
  // Runs for both directions: opening withdraws a release that is waiting, and closing again
  // replaces the old timer with a fresh one.
  cancelRelease();
  if (open) {
    // Only a change from closed to open starts a new conversation; a repeated open report keeps
    // the history.
    if (!was) forgetConversation();
    warmLlm();
  } else {
    // Ends the wake window too, otherwise addressed() could stay true after the view has closed.
    armedUntil = 0;
    postRelease(CLOSE_GRACE_MS);
  }
  if (open) {
    LinkLog::note(TAG, "HUD open — listening until the wearer closes it");
  } else {
    LinkLog::note(TAG,
                  "HUD closed — models released in " + std::to_string(CLOSE_GRACE_MS / 1000) + " s unless it reopens");
  }
  updatePhoneMic();
}

// Waiting work is cleared before the running answer is aborted. The cancelled flag then keeps
// answer() from sending further text or remembering the exchange.
void PhoneBrain::onCancel() {
  {
    std::lock_guard guard(segLock);
    seg.reset();
  }
  work.get()->clear();
  askWork.get()->clear();
  cancelled = true;
  parts.languageModel->abort();
}

void PhoneBrain::onRemembered(const std::optional<std::string>& question, const std::optional<std::string>& answer) {
  remember(question, answer);
}

void PhoneBrain::maybePartial() {
  if (!talking.get()) return;
  if (now() - lastPartialAt.get() < PARTIAL_EVERY_MS) return;
  if (isLive(mode.get()) || !addressed()) return;
  const int minSamples = static_cast<int>(MIN_PARTIAL_S * static_cast<float>(RATE));
  std::optional<Segment> snap;
  {
    std::lock_guard guard(segLock);
    snap = seg.snapshot(minSamples);
  }
  if (!snap) return;
  // A full recognition holds the same lock. A partial gives way instead of waiting, since it would
  // delay the next utterance and be out of date anyway.
  std::unique_lock recognising(asrLock, std::try_to_lock);
  if (!recognising.owns_lock()) return;
  // The wearer may have stopped between the snapshot and the lock, and the full recognition of
  // that utterance may have run in between: its partial would land after its FINAL.
  if (!talking.get()) return;
  // Stamped before the recogniser runs, so a failed or empty attempt also counts towards the pace
  // of PARTIAL_EVERY_MS.
  lastPartialAt = now();
  const auto count = static_cast<std::int64_t>(snap->size());
  Conditioning::forAsr(*snap, count);
  const std::string lang = AsrRouter::resolve(sourceLang.get());
  ensureRoots();
  std::shared_ptr<Transcriber> asr = AsrRouter::openAny(lang);
  if (!asr || !asr->partialsAffordable()) return;
  std::optional<std::string> text;
  try {
    text = asr->transcribe(*snap, count);
  } catch (const std::exception& e) {
    LinkLog::warn(TAG, std::string("partial ASR: ") + e.what());
  }
  if (!text) return;
  const std::string trimmed = BrainText::utf8(BrainText::jtrim(BrainText::utf16(*text)));
  // An unchanged partial is not sent twice. process() empties lastPartialText after each
  // successful recognition, so the next utterance may begin with the same words.
  if (trimmed.empty() || trimmed == lastPartialText.get()) return;
  lastPartialText = trimmed;
  send(Wire::PARTIAL, Wire::Dict{{"text", trimmed}});
}

}  // namespace tavro
