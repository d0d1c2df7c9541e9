#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Base/Uuid.h"
#include "Link/Companion.h"
#include "Link/Wire.h"

namespace tavro {

// Everything the diagnostics report shows, as read at one moment.
struct DiagnosticsFacts {
  Companion::Phase phase;
  std::int64_t mtu = 0;
  Wire::Dict sys = Wire::Dict::object();  // the glasses' last SYS reply
  std::optional<Wire::Dict> lastAck;      // the last CAM_ACK reply
  bool paired = false;
  std::optional<Uuid> pinnedId;
  std::string pinnedName;
  std::string model;       // the phone's hardware model
  std::string systemName;  // the phone's system as people read its name
  std::optional<std::string> wifiIp;
  std::string central;  // the central's own description, eight lines
  std::string log;      // the app-wide log
};

// The diagnostics screen's plain-text report of the glasses link, and the readers that turn the
// glasses' JSON values into text and numbers without ever failing.
namespace DiagnosticsReport {

// The log lines the report keeps.
inline constexpr std::size_t LOG_LINES = 80;

// Reads the session, its central, the phone and the log now. Main thread.
DiagnosticsFacts gather(Companion& c);
std::string text(const DiagnosticsFacts& facts);

// The link line's value for a phase.
std::string linkStatus(const Companion::Phase& phase, std::int64_t mtu);

// The value readers take a value as looked up in a dictionary: null when the key is absent.
// A JSON boolean counts as the number 1 or 0, as the glasses' JSON decodes on the phone.
// A text unchanged; a number in plain decimal; else "?".
std::string str(const Wire::Dict* v);
// A number's integer value, fractions cut toward 0; else -1 (a numeric-looking text included).
std::int64_t intValue(const Wire::Dict* v);
// A number's 64-bit integer value; else -1.
std::int64_t int64(const Wire::Dict* v);
// A number's truth value (0 false, any other whole number true); else false.
bool boolValue(const Wire::Dict* v);
// A byte count as "<n> MB" below 1 GiB, "<x.y> GB" from there, "?" when negative.
std::string mb(std::int64_t bytes);

// The value under `key` of an object, or null.
const Wire::Dict* at(const Wire::Dict& dict, const char* key);

}  // namespace DiagnosticsReport

}  // namespace tavro
