// The glasses' side of the assistant: the eight messages that drive it, the voice stream, and
// the replies printed for a person.
#include <sstream>

#include "Platform/Audio/OpusPacketEncoder.h"
#include "Platform/Audio/WavFile.h"
#include "Tools/GlassesSim/GlassesProtocol.h"

namespace tavro {

namespace {

// The glasses' voice stream: 16 kHz mono Opus at 24 kbit/s, 20 ms per packet.
constexpr int VOICE_RATE = 16000;
// In bits per second.
constexpr int VOICE_BITRATE = 24000;
// In samples: 16000 per second * 0.020 s = 320.
constexpr std::size_t VOICE_FRAME = 320;

Bytes flagByte(bool on) {
  return Bytes{static_cast<std::uint8_t>(on ? 1 : 0)};
}

std::string restOf(std::istringstream& in) {
  std::string text;
  std::getline(in >> std::ws, text);
  return text;
}

// Strips blanks and tabs from both ends. For " a b " the first kept index is 1 and the last is 3,
// so 3 - 1 + 1 = 3 characters remain. Text made only of blanks returns early, which means the
// second search always finds something.
std::string trimmed(const std::string& s) {
  const auto begin = s.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  return s.substr(begin, s.find_last_not_of(" \t") - begin + 1);
}

}  // namespace

// Lists the message types that count as the assistant's replies; a new reply type has to be added
// here to be recognised.
bool GlassesProtocol::isAssistantReply(std::uint8_t op) {
  switch (op) {
    case Wire::STATE:
    case Wire::PARTIAL:
    case Wire::FINAL:
    case Wire::TRANSL:
    case Wire::ANSWER:
    case Wire::ACT:
    case Wire::WOKE: return true;
    default: return false;
  }
}

// Replaced under the lock, so the printer can be changed from another thread than the one that
// uses it.
void GlassesProtocol::setReplyPrinter(std::function<void(const std::string&)> printer) {
  std::lock_guard guard(mutex_);
  replyPrinter_ = std::move(printer);
}

// Options that aren't given are left out of the message altogether rather than sent as null, so
// the receiver can tell them from an empty text. The result is that of the send.
bool GlassesProtocol::mode(const std::string& m, const std::optional<std::string>& source,
                           const std::optional<std::string>& target, std::optional<bool> speakers,
                           const std::optional<std::string>& name) {
  Wire::Dict d{{"mode", m}};
  if (source) d["source"] = *source;
  if (target) d["target"] = *target;
  if (speakers) d["speakers"] = *speakers;
  if (name) d["name"] = *name;
  return sendJson(Wire::MODE, d);
}

bool GlassesProtocol::hud(bool open) {
  return sendJson(Wire::HUD, {{"open", open}});
}

// Without a text the message still carries a JSON object, an empty one.
bool GlassesProtocol::wake(const std::optional<std::string>& text) {
  return sendJson(Wire::WAKE, text ? Wire::Dict{{"text", *text}} : Wire::Dict::object());
}

bool GlassesProtocol::speech(bool speaking) {
  return send(Wire::SPEECH, flagByte(speaking));
}

bool GlassesProtocol::talking(bool speaking) {
  return send(Wire::TALKING, flagByte(speaking));
}

bool GlassesProtocol::cancel() {
  return send(Wire::CANCEL, {});
}

bool GlassesProtocol::remember(const std::string& question, const std::string& answer) {
  return sendJson(Wire::REMEMBER, {{"q", question}, {"a", answer}});
}

// Encodes the whole recording on the caller's thread, then leaves the sending to the glasses'
// queue and returns the packet count before the stream has ended. 700 samples make 3 packets,
// starting at 0, 320 and 640, the last holding 60 samples and 260 zeros. With flags set,
// speech(true) goes out before the first packet and speech(false) after the last.
int GlassesProtocol::speak(const std::vector<std::int16_t>& voice, bool flags) {
  // One encoder serves all the frames, since Opus carries state from each frame to the next.
  OpusPacketEncoder encoder(VOICE_RATE, VOICE_BITRATE);
  auto packets = std::make_shared<std::vector<Bytes>>();
  for (std::size_t at = 0; at < voice.size(); at += VOICE_FRAME) {
    std::vector<std::int16_t> frame(VOICE_FRAME, 0);  // the last one padded with silence
    std::copy(voice.begin() + static_cast<std::ptrdiff_t>(at),
              voice.begin() + static_cast<std::ptrdiff_t>(std::min(voice.size(), at + VOICE_FRAME)), frame.begin());
    packets->push_back(encoder.encode(frame));
  }
  const int count = static_cast<int>(packets->size());
  // Only a weak reference waits in the queue, so a pending stream doesn't keep this object alive;
  // if it is gone by then, nothing is sent.
  glasses_.queue().async([weak = weak_from_this(), packets, flags] {
    auto self = weak.lock();
    if (!self) return;
    if (flags) self->speech(true);
    self->sendVoice(packets, 0, flags);
  });
  return count;
}

// Returns -1 when the file can't be read, which keeps a failure apart from 0 packets for a
// recording without samples.
int GlassesProtocol::speakWav(const std::filesystem::path& path, bool flags, std::string* why) {
  std::optional<std::vector<std::int16_t>> voice = readMonoWav(path, VOICE_RATE, why);
  if (!voice) return -1;
  return speak(*voice, flags);
}

// On the glasses' queue: one packet now, the next a frame's time later.
void GlassesProtocol::sendVoice(std::shared_ptr<const std::vector<Bytes>> packets, std::size_t next, bool flags) {
  // Reached one frame's time after the last packet, so the closing flag doesn't cut the last frame
  // short. An empty recording comes here at once.
  if (next >= packets->size()) {
    if (flags) speech(false);
    return;
  }
  Bytes payload;
  // Each packet starts with its number, high byte first. The count isn't reset here, so a second
  // recording carries on where the first stopped.
  appendBE(payload, voicePackets_++);
  const Bytes& packet = (*packets)[next];
  payload.insert(payload.end(), packet.begin(), packet.end());
  send(Wire::AUDIO, payload);
  // 1000 * 320 / 16000 = 20 ms. The multiplication has to come first, as 320 / 16000 in whole
  // numbers is 0. The packets are shared with the next step rather than copied.
  later(std::chrono::milliseconds(1000 * VOICE_FRAME / VOICE_RATE),
        [packets, next, flags](GlassesProtocol& self) { self.sendVoice(packets, next + 1, flags); });
}

// The assistant's commands of `command`; empty when the word is none of them.
std::string GlassesProtocol::assistantCommand(const std::string& word, std::istringstream& in) {
  auto sent = [](bool ok) { return ok ? std::string("sent") : std::string("no phone on the link"); };
  // Shared by hud, speech and talking, so each of them takes on and open, or off and close, alike.
  // Any other argument returns the usage text and sends nothing.
  auto onOff = [&](const char* usage, auto action) {
    const std::string arg = restOf(in);
    if (arg != "on" && arg != "off" && arg != "open" && arg != "close") return std::string(usage);
    return sent(action(arg == "on" || arg == "open"));
  };
  if (word == "mode") {
    // Words missing from the line leave their strings empty, and these become absent options
    // below. "mode translate de" sends a source and no target.
    std::string m, source, target;
    in >> m >> source >> target;
    if (m.empty()) return "mode NAME [SOURCE [TARGET]]";
    return sent(mode(m, source.empty() ? std::nullopt : std::optional(source),
                     target.empty() ? std::nullopt : std::optional(target)));
  }
  if (word == "hud") return onOff("hud open or hud close", [this](bool on) { return hud(on); });
  if (word == "speech") return onOff("speech on or speech off", [this](bool on) { return speech(on); });
  if (word == "talking") return onOff("talking on or talking off", [this](bool on) { return talking(on); });
  if (word == "wake") {
    const std::string text = restOf(in);
    return sent(wake(text.empty() ? std::nullopt : std::optional(text)));
  }
  if (word == "cancel") return sent(cancel());
  if (word == "remember") {
    const std::string line = restOf(in);
    // Splits at the first bar, so the answer may contain more of them. The blanks around both
    // parts are trimmed away.
    const auto bar = line.find('|');
    if (bar == std::string::npos) return "remember QUESTION | ANSWER";
    return sent(remember(trimmed(line.substr(0, bar)), trimmed(line.substr(bar + 1))));
  }
  if (word == "say" || word == "voice") {
    const std::string file = restOf(in);
    std::string why;
    // "say" wraps the voice in the speech flags, while "voice" streams the packets alone.
    const int packets = speakWav(file, word == "say", &why);
    if (packets < 0) return "cannot read " + file + " as a 16-bit PCM WAV file: " + why;
    return "streaming " + std::to_string(packets) + " voice packets";
  }
  return "";
}

}  // namespace tavro
