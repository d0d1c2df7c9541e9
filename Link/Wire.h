#pragma once

#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

#include "Base/Bytes.h"
#include "Base/Uuid.h"

namespace tavro {

// The message vocabulary shared with the glasses: protocol constants, message and touchpad
// types, the per-packet budget, and the JSON writer and reader every payload goes through.
namespace Wire {

using Dict = nlohmann::json;  // a JSON object

inline constexpr int version = 1;
inline constexpr const char* serviceText = "70657861-6c2d-6c69-6e6b-000000000001";
inline constexpr const char* charUpText = "70657861-6c2d-6c69-6e6b-000000000002";
inline constexpr const char* charDownText = "70657861-6c2d-6c69-6e6b-000000000003";
const Uuid& service();
const Uuid& charUp();
const Uuid& charDown();

inline constexpr int HDR = 4;
inline constexpr std::uint8_t F_FIRST = 1;
inline constexpr std::uint8_t F_LAST = 2;
inline constexpr int maxAttr = 512;

// Message types.
inline constexpr std::uint8_t HELLO = 0x01;
inline constexpr std::uint8_t BYE = 0x02;
inline constexpr std::uint8_t PING = 0x03;
inline constexpr std::uint8_t PONG = 0x04;
inline constexpr std::uint8_t MIC_ON = 0x10;
inline constexpr std::uint8_t MIC_OFF = 0x11;
inline constexpr std::uint8_t AUDIO = 0x12;
inline constexpr std::uint8_t SPEECH = 0x13;
inline constexpr std::uint8_t PARTIAL = 0x20;
inline constexpr std::uint8_t FINAL = 0x21;
inline constexpr std::uint8_t TRANSL = 0x22;
inline constexpr std::uint8_t ANSWER = 0x23;
inline constexpr std::uint8_t SAY = 0x24;
inline constexpr std::uint8_t STATE = 0x25;
inline constexpr std::uint8_t WOKE = 0x26;
inline constexpr std::uint8_t ACT = 0x27;
inline constexpr std::uint8_t WAKE = 0x30;
inline constexpr std::uint8_t MODE = 0x31;
inline constexpr std::uint8_t CANCEL = 0x32;
inline constexpr std::uint8_t REMEMBER = 0x33;
inline constexpr std::uint8_t HUD = 0x34;
inline constexpr std::uint8_t TALKING = 0x35;
inline constexpr std::uint8_t STATS = 0x40;
inline constexpr std::uint8_t SYS_GET = 0x50;
inline constexpr std::uint8_t SYS = 0x51;
inline constexpr std::uint8_t SET = 0x52;
inline constexpr std::uint8_t CAM = 0x53;
inline constexpr std::uint8_t CAM_ACK = 0x54;
inline constexpr std::uint8_t CAST = 0x55;
inline constexpr std::uint8_t SHOT = 0x56;
inline constexpr std::uint8_t NOTIFY = 0x57;
inline constexpr std::uint8_t LOG_GET = 0x58;
inline constexpr std::uint8_t LOG = 0x59;
inline constexpr std::uint8_t CFG_GET = 0x5A;
inline constexpr std::uint8_t CFG = 0x5B;
inline constexpr std::uint8_t P2P = 0x5C;
inline constexpr std::uint8_t P2P_INFO = 0x5D;
inline constexpr std::uint8_t PAD = 0x60;
inline constexpr std::uint8_t PAD_FOCUS = 0x61;
inline constexpr std::uint8_t PAD_BLUR = 0x62;
inline constexpr std::uint8_t LOC_WANT = 0x63;
inline constexpr std::uint8_t LOC = 0x64;
inline constexpr std::uint8_t OFFLOAD = 0x65;
inline constexpr std::uint8_t PHONE_APPS = 0x66;
inline constexpr std::uint8_t PHONE_ICON_GET = 0x67;
inline constexpr std::uint8_t PHONE_ICON = 0x68;
inline constexpr std::uint8_t PHONE_OPEN = 0x69;

// Touchpad sub-types: the first byte of a PAD payload.
inline constexpr std::uint8_t PAD_MOVE = 1;
inline constexpr std::uint8_t PAD_BTN = 2;
inline constexpr std::uint8_t PAD_SCROLL = 3;
inline constexpr std::uint8_t PAD_KEY = 4;
inline constexpr std::uint8_t PAD_TEXT = 5;
inline constexpr std::uint8_t PAD_IME = 6;
inline constexpr std::uint8_t PAD_EDIT = 7;
inline constexpr std::uint8_t PAD_SEL = 8;
inline constexpr std::uint8_t PAD_PAGE = 9;

// Payload bytes one packet carries on a link with this ATT MTU: 16 to 508.
int budget(int mtu);
bool isSheddable(std::uint8_t op);
bool isBinary(std::uint8_t op);
// "HELLO", "CAM_ACK", ... or "op:0x%02x" for a number outside the vocabulary.
std::string name(std::uint8_t op);

// The largest payload `parse` reads and the deepest nesting it accepts: outside input must not
// exhaust memory or the stack.
inline constexpr std::size_t maxParseBytes = 1u << 20;
inline constexpr int maxParseDepth = 64;

// Compact JSON of an object; "{}" when it cannot be written (a non-finite number, text that is
// not UTF-8, a value that is not an object).
Bytes json(const Dict& dict);
// The object a payload holds; an empty object for anything else.
Dict parse(std::span<const std::uint8_t> bytes);
inline Dict parse(const Bytes& bytes) {
  return parse(std::span<const std::uint8_t>(bytes));
}

// Readers of one key as one kind; another kind reads as absent. Numbers are one kind: an integer
// is read where a real is asked for and a real with an integral value where an integer is. A
// boolean reads as 1 or 0 where a number is asked for and a number 0 or 1 as a boolean.
std::optional<std::string> text(const Dict& d, const std::string& key);
std::optional<std::int64_t> integer(const Dict& d, const std::string& key);
std::optional<double> real(const Dict& d, const std::string& key);
std::optional<bool> boolean(const Dict& d, const std::string& key);
std::optional<Dict> object(const Dict& d, const std::string& key);
std::optional<Dict> array(const Dict& d, const std::string& key);

}  // namespace Wire

}  // namespace tavro
