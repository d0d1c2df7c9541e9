// What a person types to the simulated glasses, and the touchpad messages in words.
#include <sstream>

#include "Tools/GlassesSim/GlassesProtocol.h"

namespace tavro {

namespace {

// Tries all 256 byte values against Wire::name, so the names are kept in one place only. The
// counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end. The
// match is exact, and the lowest value wins if two share a name.
std::optional<std::uint8_t> opNamed(const std::string& name) {
  for (int op = 0; op < 256; ++op) {
    if (Wire::name(static_cast<std::uint8_t>(op)) == name) return static_cast<std::uint8_t>(op);
  }
  return std::nullopt;
}

// Skips leading blanks and takes everything up to the line's end, inner and trailing spaces
// included. "loc on" followed by a space is therefore refused. With nothing left the result is
// empty.
std::string rest(std::istringstream& in) {
  std::string text;
  std::getline(in >> std::ws, text);
  return text;
}

// Read as two's complement, so 0xFF prints as -1 and not as 255.
std::string signedByte(std::uint8_t b) {
  return std::to_string(static_cast<int>(static_cast<std::int8_t>(b)));
}

}  // namespace

// The first byte picks the layout, and a layout is used only when the size fits it. A move of 5
// bytes with 00 05 FF FD after the type reads dx=5 dy=-3. A known type with a wrong size falls
// through to the last line, like an unknown one.
std::string GlassesProtocol::describePad(const Bytes& p) {
  if (p.empty()) return "PAD (empty)";
  auto s16 = [&](std::ptrdiff_t at) { return std::to_string(readBE<std::int16_t>(p, at).value_or(0)); };
  auto s32 = [&](std::ptrdiff_t at) { return std::to_string(readBE<std::int32_t>(p, at).value_or(0)); };
  switch (p[0]) {
    case Wire::PAD_MOVE:
      if (p.size() == 5) return "PAD move dx=" + s16(1) + " dy=" + s16(3);
      break;
    case Wire::PAD_BTN:
      if (p.size() == 3) return "PAD button " + std::to_string(p[1]) + (p[2] ? " down" : " up");
      break;
    case Wire::PAD_SCROLL:
      // The touch surface sends its vertical steps first.
      if (p.size() == 3) return "PAD scroll vertical=" + signedByte(p[1]) + " horizontal=" + signedByte(p[2]);
      break;
    case Wire::PAD_KEY:
      if (p.size() == 3) return "PAD key " + std::to_string(readBE<std::uint16_t>(p, 1).value_or(0));
      break;
    case Wire::PAD_IME:
      if (p.size() == 2) return std::string("PAD ime ") + (p[1] ? "on" : "off");
      break;
    case Wire::PAD_EDIT:
      // One type byte and two 4-byte numbers make 9; the rest is the text. Exactly 9 bytes is an
      // edit with empty text, which is a deletion when the range is not empty.
      if (p.size() >= 9) {
        return "PAD edit " + s32(1) + ".." + s32(5) + " \"" + std::string(p.begin() + 9, p.end()) + "\"";
      }
      break;
    case Wire::PAD_SEL:
      if (p.size() == 9) return "PAD select " + s32(1) + ".." + s32(5);
      break;
    case Wire::PAD_PAGE:
      // Page steps come as the scroll's: vertical, then horizontal.
      if (p.size() == 3) return "PAD page vertical=" + signedByte(p[1]) + " horizontal=" + signedByte(p[2]);
      break;
    default: break;
  }
  return "PAD sub-type " + std::to_string(p[0]) + ", " + std::to_string(p.size()) + " bytes";
}

// Written by hand and not built from command, so a new command word needs its own line here.
std::string GlassesProtocol::commandHelp() {
  return "commands:\n"
         "  hello                 send the glasses' HELLO (again)\n"
         "  ping [text]           PING with the text (default \"ulvo\"); the phone answers PONG\n"
         "  p2p                   ask for Wi-Fi Direct (P2P); the phone answers P2P_INFO\n"
         "  loc on|off            LOC_WANT 1 or 0: ask for the phone's position, or stop\n"
         "  focus [text]          a text field gains focus (PAD_FOCUS); the phone's edits change it\n"
         "  blur                  the field loses focus (PAD_BLUR)\n"
         "  send NAME [json]      any message by its name, with a JSON payload (MODE {\"mode\":\"translate\"})\n"
         "  status KEY JSON       change a status value (status battery 12, status charging true)\n"
         "  status                print the status\n"
         "  field                 print the focused field's text\n"
         "  power on|off          back on the air, or off it (as after SET power off)\n"
         "the assistant (its replies are printed as they come):\n"
         "  mode NAME [SRC [DST]] MODE: cotavro, translate or transcribe, with the languages\n"
         "  hud open|close        the assistant view opens or closes (HUD)\n"
         "  wake [text]           the wake word was heard (WAKE)\n"
         "  speech on|off         the wearer starts or stops speaking (SPEECH)\n"
         "  talking on|off        the glasses start or stop speaking aloud (TALKING)\n"
         "  cancel                the wearer cancels the answer (CANCEL)\n"
         "  remember Q | A        an exchange the glasses answered themselves (REMEMBER)\n"
         "  say FILE.wav          SPEECH on, the file as Opus voice packets every 20 ms, SPEECH off\n"
         "  voice FILE.wav        the voice packets alone\n"
         "  help\n";
}

// The first word chooses the action and the stream, now just behind it, supplies the arguments.
// What comes back is the text to show the person; a blank line gives an empty one.
std::string GlassesProtocol::command(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  if (!(in >> word)) return "";
  auto sent = [](bool ok) { return ok ? std::string("sent") : std::string("no phone on the link"); };
  if (word == "hello") return sent(sendHello());
  if (word == "ping") {
    std::string text = rest(in);
    return sent(ping(toBytes(text.empty() ? "ulvo" : text)));
  }
  if (word == "p2p") return sent(askP2p());
  if (word == "loc") {
    std::string arg = rest(in);
    if (arg != "on" && arg != "off") return "loc on or loc off";
    return sent(wantLocation(arg == "on"));
  }
  if (word == "focus") return sent(focus(rest(in)));
  if (word == "blur") return sent(blur());
  if (word == "field") return "\"" + fieldText() + "\"";
  if (word == "send") {
    std::string name;
    in >> name;
    auto op = opNamed(name);
    if (!op) return "no message type " + name;
    std::string body = rest(in);
    // The body is not parsed here but goes out exactly as typed; with none given, the payload is
    // empty.
    return sent(send(*op, toBytes(body)));
  }
  if (word == "status") {
    std::string key;
    if (!(in >> key)) return status().dump();
    // With false as the last argument, a parse error gives a discarded value and does not throw. A
    // plain word is not JSON: 12 and true pass, but text needs its quotes.
    Wire::Dict value = Wire::Dict::parse(rest(in), nullptr, false);
    if (value.is_discarded()) return "status " + key + " needs a JSON value";
    setStatus(key, value);
    return key + " = " + value.dump();
  }
  if (word == "power") {
    std::string arg = rest(in);
    if (arg != "on" && arg != "off") return "power on or power off";
    glasses_.setOnAir(arg == "on");
    return arg == "on" ? "on the air" : "off the air";
  }
  if (word == "help") return commandHelp();
  // Asked last, so the words above take precedence. An empty reply means the word is not one of
  // the assistant's, so assistantCommand has to return some text for each word it handles.
  if (std::string reply = assistantCommand(word, in); !reply.empty()) return reply;
  return "unknown command " + word + " (help lists them)";
}

}  // namespace tavro
