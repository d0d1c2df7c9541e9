// One utterance, from the addressing gate to the FINAL line and the queue it goes on; and the
// WAV dump of utterances for diagnosis.
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Assistant/Brain/BrainText.h"
#include "Assistant/Brain/Conditioning.h"
#include "Assistant/Brain/PhoneBrain.h"
#include "Assistant/Brain/PosixDate.h"
#include "Assistant/Models/PhoneModels.h"
#include "Assistant/Speech/Speaker/SpeakerEmbedder.h"
#include "Platform/Audio/WavFile.h"
#include "Platform/Log/LinkLog.h"
#include "Platform/Storage/AppPaths.h"

namespace tavro {

namespace fs = std::filesystem;

namespace {

// Takes one utterance from raw samples to a FINAL line, then passes it to the translator or the
// language model as the mode requires. process() goes through a series of gates, cheapest first:
// is it addressed, is it louder than the room, does it yield text, is the text plausible for the
// language. Each gate that fails ends the work there. The helpers measure loudness, judge scripts
// and write optional WAV dumps. Shared state includes the last line with its time, the last
// partial and the wake window.
std::string oneDecimal(double v) {
  char b[48];
  std::snprintf(b, sizeof b, "%.1f", v);
  return b;
}

std::string inQuotes(const std::string& text) {
  return "\"" + text + "\"";
}

// Uses Unicode case folding, so language codes such as "EN" and "en" compare equal.
bool equalIgnoringCase(const std::string& a, const std::string& b) {
  return icu::UnicodeString::fromUTF8(a).caseCompare(icu::UnicodeString::fromUTF8(b), U_FOLD_CASE_DEFAULT) == 0;
}

// Root-mean-square levels of the whole blocks of 800 samples.
std::vector<float> blockLevels(std::span<const float> samples) {
  std::vector<float> levels;
  const std::size_t block = PhoneBrain::LEVEL_BLOCK;
  // A tail shorter than a block is ignored: 2000 samples give two levels and the last 400 are not
  // measured. Under 800 samples the list is empty, and process() then takes the peak as 0.
  for (std::size_t at = 0; at + block <= samples.size(); at += block) {
    double sum = 0;
    for (std::size_t i = at; i < at + block; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    // Rounded to single precision, so a block of one value reads as that value.
    levels.push_back(static_cast<float>(std::sqrt(sum / static_cast<double>(block))));
  }
  return levels;
}

// Meant for characters already known to be letters; the first range also contains digits and
// punctuation. The later ranges add phonetic, extended and full-width Latin letters.
bool isLatinLetter(UChar32 c) {
  return c < 0x250 || (c >= 0x250 && c <= 0x2AF) || (c >= 0x1E00 && c <= 0x1EFF) || (c >= 0x2C60 && c <= 0x2C7F) ||
         (c >= 0xA720 && c <= 0xA7FF) || (c >= 0xFF21 && c <= 0xFF3A) || (c >= 0xFF41 && c <= 0xFF5A);
}

// Keeps the DUMP_KEEP newest regular files of the folder (by modification time, equal times by
// name, later names first) and never the file just written.
void trimDumps(const fs::path& folder, const fs::path& kept) {
  struct Entry {
    fs::file_time_type at;
    fs::path path;
  };
  std::vector<Entry> files;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type;
    if (!it->is_regular_file(type)) continue;
    std::error_code time;
    const fs::file_time_type at = fs::last_write_time(it->path(), time);
    // A file whose time cannot be read is neither counted nor removed. Errors are collected in
    // error codes, so a failed dump clean-up does not throw into the recognition.
    if (!time) files.push_back({at, it->path()});
  }
  if (files.size() <= PhoneBrain::DUMP_KEEP) return;
  std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) {
    if (a.at != b.at) return a.at > b.at;
    return a.path.filename() > b.path.filename();
  });
  for (std::size_t i = PhoneBrain::DUMP_KEEP; i < files.size(); ++i) {
    // If the new file sorts among the old ones, for instance after the clock was set back, it is
    // passed over and the folder holds one more than DUMP_KEEP.
    if (files[i].path == kept) continue;
    std::error_code gone;
    fs::remove(files[i].path, gone);
  }
}

}  // namespace

// Compares only the first non-empty part of the code, in lower case: "pt-BR" is looked up as "pt",
// and "-en" as "en". A missing language counts as not Latin, so the alphabet check in process() is
// skipped for it.
bool PhoneBrain::latinScript(const std::optional<std::string>& lang) {
  if (!lang) return false;
  std::string lower = *lang;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string first;
  std::size_t at = 0;
  while (at <= lower.size()) {
    const std::size_t dash = std::min(lower.find('-', at), lower.size());
    if (dash > at) {
      first = lower.substr(at, dash - at);
      break;
    }
    at = dash + 1;
  }
  if (first.empty()) first = lower;
  return std::find(LATIN.begin(), LATIN.end(), first) != LATIN.end();
}

bool PhoneBrain::foreignLetters(const std::string& text) {
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  // Steps by code point, not by UTF-16 unit, so a letter outside the basic plane is judged whole.
  for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) {
    const UChar32 c = u.char32At(i);
    // Digits, spaces and punctuation say nothing about the language. Combining marks pass too, as
    // they may sit on Latin letters. A single other letter is enough: "Hello мир" returns true at
    // the "м".
    if (!u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) continue;
    const bool combining = c >= 0x300 && c <= 0x36F;
    if (!isLatinLetter(c) && !combining) return true;
  }
  return false;
}

// No value means the name was not found and the line stands as it is. An empty string means
// nothing followed the name, which process() treats as a reason to keep listening.
std::optional<std::string> PhoneBrain::afterName(const std::optional<std::string>& text) const {
  if (!text) return std::nullopt;
  const std::u16string line = BrainText::utf16(*text);
  std::optional<std::u16string> rest =
      BrainText::afterName(std::u16string_view(line), BrainText::utf16(wakeName.get()));
  if (!rest) return std::nullopt;
  return BrainText::utf8(*rest);
}

bool PhoneBrain::repeatOfLast(const std::string& text) {
  const std::int64_t t = now();
  const std::string key = BrainText::utf8(BrainText::lineKey(BrainText::utf16(text)));
  const bool repeat = lastLine.get() == key && t - lastLineAt.get() < REPEAT_WINDOW_MS;
  // Key and time are updated for repeats too, so a line that keeps coming back is held off as long
  // as each gap is shorter than REPEAT_WINDOW_MS.
  lastLine = key;
  lastLineAt = t;
  return repeat;
}

// A speaker of -1 means no voice was assigned. The language key is left out when there is none.
void PhoneBrain::sendFinal(const std::string& text, const std::optional<std::string>& lang, int speaker) {
  Wire::Dict d{{"text", text}, {"speaker", speaker}};
  if (lang) d["lang"] = *lang;
  send(Wire::FINAL, d);
}

std::optional<std::string> PhoneBrain::dumpSegment(std::span<const float> samples, std::int64_t count) {
  const fs::path documents = AppPaths::documents();
  std::error_code ec;
  // Dumping is switched on by the presence of this marker file, which is checked for every
  // utterance, so no restart is needed. Failures return no name and recognition goes on.
  if (!fs::exists(documents / "asr_dump.on", ec)) return std::nullopt;
  const fs::path folder = documents / "asr_dump";
  fs::create_directories(folder, ec);
  if (ec) return std::nullopt;
  const std::string name = posixDate("HHmmss_SSS", Clock::shared().wallNow()) + ".wav";
  WavAudio wav;
  const auto n =
      static_cast<std::size_t>(std::clamp<std::int64_t>(count, 0, static_cast<std::int64_t>(samples.size())));
  wav.samples.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Clamping first keeps loud samples from overflowing 16 bits: 1.5 becomes 32767, while 0.5
    // becomes 16383 because the fraction is cut off.
    wav.samples.push_back(static_cast<std::int16_t>(std::clamp(samples[i], -1.0f, 1.0f) * 32767.0f));
  }
  if (!writeWav(folder / name, wav)) return std::nullopt;
  trimDumps(folder, folder / name);
  return name;
}

// Owns the samples and changes them in place when they are conditioned. The order matters: the
// dump and the level check need the audio as it was heard, the recogniser gets the conditioned
// form.
void PhoneBrain::process(Segment samples) {
  const auto count = static_cast<std::int64_t>(samples.size());
  const double seconds = static_cast<double>(count) / RATE;
  const bool live = isLive(mode.get());

  if (!live && !addressed()) {
    LinkLog::note(TAG, "dropped " + oneDecimal(seconds) + " s: mode=" + mode.get() +
                           " and no wake word — nothing is addressed to the assistant. (In translate/transcribe "
                           "this would have been transcribed.)");
    return;
  }

  // Written before the noise check, so utterances dropped as noise can be listened to as well; the
  // file name goes into the log line.
  const std::optional<std::string> dumped = dumpSegment(samples, count);
  const std::string dump = dumped ? " [" + *dumped + "]" : "";

  std::vector<float> levels = blockLevels(samples);
  const float peak = levels.empty() ? 0.0f : *std::max_element(levels.begin(), levels.end());
  bool noise;
  if (phoneMicLive.get()) {
    std::sort(levels.begin(), levels.end());
    // The level a fifth of the way up the sorted list stands for the room's background: with 10
    // blocks it is index 2, the third quietest. The lower bound keeps a nearly silent room from
    // turning a faint sound into a huge ratio.
    const float floor = levels.empty() ? 0.0f : std::max(LEVEL_FLOOR_MIN, levels[levels.size() / 5]);
    noise = peak / std::max(floor, LEVEL_FLOOR_MIN) < PHONE_MIC_PEAK_RATIO;
  } else {
    // The glasses' audio is judged by a fixed peak, without comparing it to a background level.
    noise = peak < ROOM_SILENCE_PEAK;
  }
  if (noise) {
    char line[96];
    std::snprintf(line, sizeof line, "%.1f s: room noise (peak %.3f < %.3f)", seconds, static_cast<double>(peak),
                  static_cast<double>(ROOM_SILENCE_PEAK));
    LinkLog::note(TAG, "dropped " + std::string(line) + dump);
    return;
  }

  Conditioning::forAsr(samples, count);
  const std::int64_t t0 = now();
  // Stamped only after the noise check, so room noise alone does not keep the recogniser loaded.
  heardAt = t0;
  armIdle();

  std::string lang = AsrRouter::resolve(sourceLang.get());
  ensureRoots();
  std::shared_ptr<Transcriber> asr = AsrRouter::openAny(lang);
  if (!asr) {
    LinkLog::warn(TAG, "no ASR for '" + lang + "': " + AsrRouter::failureReason().value_or("?"));
    return;
  }
  std::optional<std::string> heard;
  {
    std::unique_lock recognising(asrLock);
    try {
      heard = asr->transcribe(samples, count);
    } catch (const std::exception& e) {
      recognising.unlock();
      LinkLog::error(TAG, std::string("segment failed: ") + e.what());
      return;
    }
    // Read while asrLock is still held, because a partial on the same recogniser could otherwise
    // change the detected language. The checks and the FINAL line below use the detected one.
    if (std::optional<std::string> detected = asr->lastLanguage()) {
      if (!equalIgnoringCase(*detected, lang)) {
        LinkLog::note(TAG, "model heard " + *detected + " (session " + lang + ")");
        lang = *detected;
      }
    }
  }
  // Lets the next utterance send a partial even if it equals the last one of this utterance.
  lastPartialText = "";
  const std::int64_t asrMs = now() - t0;
  if (!heard) return;
  std::string text = BrainText::utf8(BrainText::jtrim(BrainText::utf16(*heard)));
  if (text.empty()) return;

  int speaker = -1;
  if (wantSpeakers.get() && live) {
    const std::int64_t t1 = now();
    if (!parts.speakers->isReady()) parts.speakers->init(PhoneModels::dir().string());
    // Clips shorter than MIN_SECONDS keep speaker -1, as do those for which embed() gives no
    // voice.
    if (parts.speakers->isReady() && static_cast<double>(SpeakerEmbedder::MIN_SECONDS) <= seconds) {
      if (std::optional<std::vector<float>> voice = parts.speakers->embed(samples, count)) {
        speaker = book.assign(voice, seconds);
      }
    }
    LinkLog::note(TAG, "diarize " + std::to_string(now() - t1) + " ms -> speaker " + std::to_string(speaker));
  }

  text = BrainText::utf8(BrainText::joinCjk(BrainText::utf16(text)));
  if (text.empty()) return;

  // Applies only when the language is written in Latin script; for others, foreign letters are no
  // sign of a wrong guess.
  if (latinScript(lang) && foreignLetters(text)) {
    LinkLog::note(
        TAG, "dropped " + inQuotes(text) + " — not in " + lang + "'s alphabet (the model guessed another language)");
    return;
  }
  const std::u16string lang16 = BrainText::utf16(lang);
  if (std::optional<std::string> junk = BrainText::junkReason(BrainText::utf16(text), std::u16string_view(lang16))) {
    LinkLog::note(TAG, "dropped " + inQuotes(text) + " — " + *junk);
    return;
  }

  if (!live) {
    // Only outside the room modes is the name cut off, so the model gets the bare question. In a
    // room mode it is part of what was said and stays in the line.
    if (std::optional<std::string> rest = afterName(text)) {
      if (rest->empty()) {
        LinkLog::note(TAG, inQuotes(text) + " is just the name — still listening");
        armedUntil = now() + ARM_MS;
        return;
      }
      text = *rest;
    }
  }

  LinkLog::note(TAG, "ASR[" + lang + " " + std::to_string(asrMs) + " ms / " + oneDecimal(seconds) +
                         " s]: " + inQuotes(text) + dump);

  const std::string m = mode.get();
  // Speech already in the target language serves as its own translation, so both messages carry
  // the same text and the translator queue is not used.
  if (m == "translate" && equalIgnoringCase(lang, targetLang.get())) {
    sendFinal(text, lang, speaker);
    sendTranslationText(text, text, lang, speaker);
    return;
  }
  if (isLive(m)) {
    // Must be read before repeatOfLast(), which overwrites it with the current time. Assistant
    // questions skip this check, so asking the same thing twice gets two answers.
    const std::int64_t before = lastLineAt.get();
    if (repeatOfLast(text)) {
      LinkLog::note(TAG, "same line as " + std::to_string(now() - before) + " ms ago — not repeated");
      return;
    }
  }
  if (m == "translate") {
    sendFinal(text, lang, speaker);
    // The line is shown at once as FINAL and translated later. The current epoch travels with it,
    // and a full queue gives up its oldest line, not this one.
    if (mtWork.get()->offerDroppingOldest(Said{text, speaker, lang, epoch.get()})) {
      LinkLog::warn(TAG, "dropped a line from the translation backlog");
    }
  } else if (m == "transcribe") {
    sendFinal(text, lang, speaker);
  } else {
    sendFinal(text, lang, speaker);
    if (justTheWakeWord(text)) {
      LinkLog::note(TAG, inQuotes(text) + " is the wake word itself — waiting for the question" +
                             " instead of asking the model about it");
      // The wearer has said only the wake phrase, so the window is renewed to give them time for
      // the question. The FINAL line has been sent all the same.
      armedUntil = now() + ARM_MS;
    } else if (askWork.get()->offerDroppingOldest(text)) {
      LinkLog::warn(TAG, "dropped an older question from the backlog");
    }
  }
}

}  // namespace tavro
