/*
 * Turns the state of the glasses link into a plain-text report in two steps: gather() copies what
 * the session, the phone and the log hold into a DiagnosticsFacts, and text() formats that copy
 * without going back to the session. The glasses' JSON values pass through at(), which gives null
 * for an absent key, and then through a reader that accepts null. A missing or oddly typed value
 * therefore becomes a placeholder such as "?" or -1 instead of an exception.
 */
#include "UI/Diagnostics/DiagnosticsReport.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "Platform/Log/LinkLog.h"
#include "Platform/System/DeviceFacts.h"
#include "UI/Diagnostics/ReportText.h"
#include "UI/Diagnostics/TavroNet.h"

namespace tavro::DiagnosticsReport {

namespace {

using ReportText::label;

// The upper literal rounds to 2^63 as a double, one above the largest 64-bit integer, so the test
// has to be >=. The next double below it is 2^63 - 1024, which casts without overflow.
std::int64_t truncated(double d) {
  // JSON has no NaN or infinity; a number beyond 64 bits keeps the nearest end.
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// With no precision given, to_chars writes the fewest digits that read back as the same double, so
// 0.1 gives "0.1". It writes no terminating zero, hence the length is taken from r.ptr.
std::string shortest(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

// Unlike str(), a number or boolean is not converted here: anything but a JSON string gives the
// fallback.
std::string textOr(const Wire::Dict* v, std::string fallback) {
  return v && v->is_string() ? v->get<std::string>() : std::move(fallback);
}

std::string glassesBlock(const Wire::Dict& sys) {
  if (sys.empty() || !sys.is_object()) return label("glasses") + "nothing reported yet\n";
  // An absent key reaches the readers as null, so a status without "battery" prints -1%, one
  // without "device" prints "?", and a missing flag reads as off.
  auto v = [&](const char* key) { return at(sys, key); };
  std::string out;
  out += label("glasses") + str(v("device")) + "  android " + str(v("android")) + "\n";
  out += label("rom") + "Ulvo OS " + str(v("rom")) + "\n";
  out += label("battery") + std::to_string(intValue(v("battery"))) + "%" +
         (boolValue(v("charging")) ? "  charging" : "") + "\n";
  // An absent count reads as -1, which mb() turns into "?", so the line still prints.
  out += label("storage") + mb(int64(v("freeBytes"))) + " free of " + mb(int64(v("totalBytes"))) + "\n";
  out += label("brightness") + std::to_string(intValue(v("brightness"))) + "%" +
         (boolValue(v("autoBrightness")) ? "  auto" : "") + "\n";
  out += label("volume") + std::to_string(intValue(v("volume"))) + "%\n";
  out += label("assistant") + (boolValue(v("assistant")) ? "on" : "off") + "  mode " + str(v("mode")) + "\n";
  out += label("wake word") + str(v("wakeWord")) +
         (boolValue(v("dsp")) ? "  (running on the DSP)" : "  (running on the CPU)") + "\n";
  return out;
}

}  // namespace

// The result points into `dict` and is good only while that dictionary lives and is not changed. A
// non-object gives null, so callers need not check the type first.
const Wire::Dict* at(const Wire::Dict& dict, const char* key) {
  if (!dict.is_object()) return nullptr;
  auto it = dict.find(key);
  return it == dict.end() ? nullptr : &*it;
}

std::string str(const Wire::Dict* v) {
  if (!v) return "?";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "1" : "0";
  // Unsigned is tested before signed so that values above 2^63 - 1 keep all their digits.
  if (v->is_number_unsigned()) return std::to_string(v->get<std::uint64_t>());
  if (v->is_number_integer()) return std::to_string(v->get<std::int64_t>());
  if (v->is_number_float()) {
    // 3.0 prints as "3" and 2.5 as "2.5". From 2^53 on, doubles no longer hold every integer, so
    // such values take the shortest form, as 1e16 gives "1e+16".
    const double d = v->get<double>();
    // A whole number reads as an integer, as the phone prints a decoded JSON number.
    if (std::trunc(d) == d && std::fabs(d) < 9007199254740992.0) return std::to_string(static_cast<std::int64_t>(d));
    return shortest(d);
  }
  return "?";
}

// 2.9 gives 2 and -2.9 gives -2. A real -1 cannot be told from an absent value.
std::int64_t intValue(const Wire::Dict* v) {
  if (!v) return -1;
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    // Values beyond the signed range stop at its maximum; a bare cast would turn them negative.
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_float()) return truncated(v->get<double>());
  return -1;
}

std::int64_t int64(const Wire::Dict* v) {
  return intValue(v);
}

bool boolValue(const Wire::Dict* v) {
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number_unsigned()) return v->get<std::uint64_t>() != 0;
  if (v->is_number_integer()) return v->get<std::int64_t>() != 0;
  if (v->is_number_float()) {
    // Only a whole number has a truth value; 0.5 is none, so false.
    const double d = v->get<double>();
    // 2.0 is true, 0.0 and 0.5 are false.
    return d != 0 && std::trunc(d) == d;
  }
  return false;
}

// Units are binary. The shift drops the remainder, so 1073741823 bytes read "1023 MB", while
// 1610612736 bytes divide to "1.5 GB".
std::string mb(std::int64_t bytes) {
  constexpr std::int64_t GIB = 1073741824;
  if (bytes < 0) return "?";
  if (bytes < GIB) return std::to_string(bytes >> 20) + " MB";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(bytes) / 1073741824.0, std::chars_format::fixed, 1);
  return std::string(buf, r.ptr) + " GB";
}

std::string linkStatus(const Companion::Phase& phase, std::int64_t mtu) {
  using K = Companion::Phase::Kind;
  // There is no default case, so a compiler can warn when a new kind is left out; the return after
  // the switch covers a value outside the enum.
  switch (phase.kind) {
    case K::searching: return "searching — " + phase.text;
    case K::connected: return "connected to " + phase.text + "  mtu " + std::to_string(mtu);
    case K::awaitingApproval: return "waiting for approval on the glasses";
    case K::notPaired: return "not paired";
  }
  return "not paired";
}

// The facts own their values, so they stay as read even if the session moves on before text()
// runs.
DiagnosticsFacts gather(Companion& c) {
  DiagnosticsFacts f;
  f.phase = c.phase();
  f.mtu = c.mtu();
  f.sys = c.sys();
  f.lastAck = c.lastAck();
  f.paired = c.ble().isPaired();
  f.pinnedId = c.ble().pinnedId();
  f.pinnedName = c.ble().pinnedName();
  f.model = Companion::modelName();
  f.systemName = DeviceFacts::systemName();
  f.wifiIp = TavroNet::wifiIp();
  f.central = c.ble().describe();
  f.log = LinkLog::text();
  return f;
}

// Equal facts give equal text, which lets the screen compare reports to see whether anything
// changed.
std::string text(const DiagnosticsFacts& f) {
  std::string out;
  out += label("link") + linkStatus(f.phase, f.mtu) + "\n";
  out += label("service") + "running\n";
  out += label("pairing");
  if (f.paired) {
    out += "pinned " + (f.pinnedId ? f.pinnedId->upper() : std::string("?")) + " " + f.pinnedName;
  } else {
    out += "not paired";
  }
  out += "\n";
  out += label("this phone") + f.model + "  " + f.systemName + "\n";
  out += label("network") + f.wifiIp.value_or("none") + "\n";
  out += "\n" + f.central + "\n";
  out += glassesBlock(f.sys);
  // The block appears only once a command was acknowledged. An acknowledgement without "ok" counts
  // as failed, and a missing action or error leaves its place blank rather than "?".
  if (f.lastAck) {
    const Wire::Dict& ack = *f.lastAck;
    out += "\n" + label("last command") + textOr(at(ack, "action"), "");
    out += boolValue(at(ack, "ok")) ? "  ok" : "  FAILED " + textOr(at(ack, "error"), "");
    out += "\n";
  }
  // A line feed at the very end counts as one of the lines: the last 2 of "a\nb\n" are "b\n".
  if (!f.log.empty()) out += "\n---- link log ----\n" + ReportText::lastLines(f.log, LOG_LINES);
  return out;
}

}  // namespace tavro::DiagnosticsReport
