/*
 * Turns message payloads into JSON bytes and back, and answers questions about message types by
 * number. Outgoing objects pass a finiteness check before they are dumped; incoming bytes pass a
 * size limit and a nesting scan before the parser sees them. The keyed readers share one lookup
 * and differ only in which kinds of value they accept. Nothing here keeps state beyond tables and
 * identifiers built on first use, and bad input comes back as an empty object or an absent value
 * instead of an exception.
 */
#include "Link/Wire.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "Base/JsonNumber.h"

namespace tavro::Wire {

namespace {

const std::array<const char*, 256>& names() {
  // Built once on first call. Slots that no `put` fills stay null, which is how `name` recognises
  // a number outside the vocabulary.
  static const std::array<const char*, 256> table = [] {
    std::array<const char*, 256> t{};
    auto put = [&](std::uint8_t op, const char* n) { t[op] = n; };
    put(HELLO, "HELLO");
    put(BYE, "BYE");
    put(PING, "PING");
    put(PONG, "PONG");
    put(MIC_ON, "MIC_ON");
    put(MIC_OFF, "MIC_OFF");
    put(AUDIO, "AUDIO");
    put(SPEECH, "SPEECH");
    put(PARTIAL, "PARTIAL");
    put(FINAL, "FINAL");
    put(TRANSL, "TRANSL");
    put(ANSWER, "ANSWER");
    put(SAY, "SAY");
    put(STATE, "STATE");
    put(WOKE, "WOKE");
    put(ACT, "ACT");
    put(WAKE, "WAKE");
    put(MODE, "MODE");
    put(CANCEL, "CANCEL");
    put(REMEMBER, "REMEMBER");
    put(HUD, "HUD");
    put(TALKING, "TALKING");
    put(STATS, "STATS");
    put(SYS_GET, "SYS_GET");
    put(SYS, "SYS");
    put(SET, "SET");
    put(CAM, "CAM");
    put(CAM_ACK, "CAM_ACK");
    put(CAST, "CAST");
    put(SHOT, "SHOT");
    put(NOTIFY, "NOTIFY");
    put(LOG_GET, "LOG_GET");
    put(LOG, "LOG");
    put(CFG_GET, "CFG_GET");
    put(CFG, "CFG");
    put(P2P, "P2P");
    put(P2P_INFO, "P2P_INFO");
    put(PAD, "PAD");
    put(PAD_FOCUS, "PAD_FOCUS");
    put(PAD_BLUR, "PAD_BLUR");
    put(LOC_WANT, "LOC_WANT");
    put(LOC, "LOC");
    put(OFFLOAD, "OFFLOAD");
    put(PHONE_APPS, "PHONE_APPS");
    put(PHONE_ICON_GET, "PHONE_ICON_GET");
    put(PHONE_ICON, "PHONE_ICON");
    put(PHONE_OPEN, "PHONE_OPEN");
    return t;
  }();
  return table;
}

// True when every number in the value is finite.
bool allFinite(const Dict& v) {
  // Only floats can be infinite or NaN. The JSON library would write those as null without an
  // error, so `json` has to look for them before dumping.
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& child : v) {
      if (!allFinite(child)) return false;
    }
  }
  return true;
}

// The deepest nesting of arrays and objects in a JSON text, without parsing it.
int nestingDepth(std::span<const std::uint8_t> bytes, int stopAt) {
  // Brackets inside strings must not count: {"a":"[["} has depth 1. The escape flag keeps a quote
  // written as \" from ending the string early.
  int depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (std::uint8_t c : bytes) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
      // One level past the limit settles the answer, so the rest of the text is not scanned.
      if (deepest > stopAt) return deepest;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return deepest;
}

// The pointer refers into `d`, so it holds only while `d` lives unchanged. A payload that is not
// an object has no keys and gives null.
const Dict* find(const Dict& d, const std::string& key) {
  if (!d.is_object()) return nullptr;
  auto it = d.find(key);
  return it == d.end() ? nullptr : &*it;
}

}  // namespace

const Uuid& service() {
  // The parse result is dereferenced unchecked, so the text constant must remain a valid UUID.
  static const Uuid u = *Uuid::parse(serviceText);
  return u;
}
const Uuid& charUp() {
  static const Uuid u = *Uuid::parse(charUpText);
  return u;
}
const Uuid& charDown() {
  static const Uuid u = *Uuid::parse(charDownText);
  return u;
}

// Three bytes of the MTU go to the ATT header and HDR to the packet's own. An MTU of 247 gives 244
// - 4 = 240; anything below 23 counts as 23 and gives 16.
int budget(int mtu) {
  // Clamped before the arithmetic, so no MTU a caller computes can overflow it.
  const int attribute = std::clamp(mtu, 23, maxAttr + 3) - 3;
  return attribute - HDR;
}

bool isSheddable(std::uint8_t op) {
  return op == AUDIO || op == SAY || op == SHOT;
}

bool isBinary(std::uint8_t op) {
  return op == AUDIO || op == SAY || op == SHOT || op == PHONE_ICON;
}

std::string name(std::uint8_t op) {
  if (const char* n = names()[op]) return n;
  // Seven characters such as "op:0x7f" and the terminator fill the buffer exactly.
  char buf[8];
  std::snprintf(buf, sizeof buf, "op:0x%02x", op);
  return buf;
}

Bytes json(const Dict& dict) {
  static const Bytes empty = {'{', '}'};
  if (!dict.is_object() || !allFinite(dict)) return empty;
  try {
    std::string text = dict.dump();  // throws on text that is not UTF-8
    return Bytes(text.begin(), text.end());
  } catch (const nlohmann::json::exception&) {
    return empty;
  }
}

Dict parse(std::span<const std::uint8_t> bytes) {
  // The size test comes first so that the depth scan is bounded, and the scan precedes parsing.
  if (bytes.empty() || bytes.size() > maxParseBytes || nestingDepth(bytes, maxParseDepth) > maxParseDepth) {
    return Dict::object();
  }
  // With exceptions turned off, malformed text yields a discarded value, which fails the object
  // test below.
  Dict d = Dict::parse(bytes.begin(), bytes.end(), nullptr, false);
  return d.is_object() ? d : Dict::object();
}

std::optional<std::string> text(const Dict& d, const std::string& key) {
  const Dict* v = find(d, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::int64_t> integer(const Dict& d, const std::string& key) {
  const Dict* v = find(d, key);
  if (!v) return std::nullopt;
  // The library does not class booleans as numbers, so they are converted here before the number
  // reader.
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  return JsonNumber::int64(*v);
}

std::optional<double> real(const Dict& d, const std::string& key) {
  const Dict* v = find(d, key);
  if (!v) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
  return JsonNumber::real(*v);
}

std::optional<bool> boolean(const Dict& d, const std::string& key) {
  const Dict* v = find(d, key);
  if (!v) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) {
    // Compared as a double, so 1 and 1.0 both read as true, while 2 or 0.5 reads as absent.
    double n = v->get<double>();
    if (n == 0) return false;
    if (n == 1) return true;
  }
  return std::nullopt;
}

std::optional<Dict> object(const Dict& d, const std::string& key) {
  const Dict* v = find(d, key);
  if (!v || !v->is_object()) return std::nullopt;
  return *v;
}

std::optional<Dict> array(const Dict& d, const std::string& key) {
  const Dict* v = find(d, key);
  if (!v || !v->is_array()) return std::nullopt;
  return *v;
}

}  // namespace tavro::Wire
