/*
 * Plays the glasses' end of the companion protocol over a GlassesSim, which does the framing and
 * the radio. A message from the phone comes in through the callback that attach() installs, is
 * printed, kept if it is of a recorded kind, and then dispatched by opcode in handle(). Replies
 * leave through send(), which prints what the link accepted. Handlers run on the glasses' queue
 * while other threads may read the state, so mutex_ guards it; the lock is released before
 * anything is sent or printed, because printing takes it again. Delayed answers are queued with
 * later() and lapse if the protocol is gone by then.
 */
#include "Tools/GlassesSim/GlassesProtocol.h"

#include <unicode/unistr.h>

#include <algorithm>
#include <map>

#include "Base/Utf8.h"
#include "Platform/Storage/AppPaths.h"
#include "Platform/Storage/Files.h"

namespace tavro {

namespace {

// 64 bits wide because the sizes built from it overflow 32: 21 * GIB + GIB / 2 is 23085449216
// bytes, or 21.5 GiB.
constexpr std::int64_t GIB = std::int64_t{1} << 30;

std::optional<std::int64_t> tokenOf(const Wire::Dict& request) {
  return Wire::integer(request, "token");
}

// Echoes the request's integer token so that the reply can be matched to it; a request without one
// gets a reply without the key.
Wire::Dict withToken(Wire::Dict reply, const Wire::Dict& request) {
  if (auto t = tokenOf(request)) reply["token"] = *t;
  return reply;
}

// A free function, not part of onCamera, because the closing acknowledgement of a still is built
// after onCamera has returned. Absent mode and error leave their keys out rather than sending
// null.
Wire::Dict captureAck(const Wire::Dict& request, const std::string& action, const std::string& state,
                      const std::optional<std::string>& mode, bool ok, const std::optional<std::string>& error) {
  Wire::Dict d{{"event", "capture"}, {"state", state}, {"action", action}, {"ok", ok}};
  if (mode) d["mode"] = *mode;
  if (error) d["error"] = *error;
  return withToken(std::move(d), request);
}

// A payload in a printed line: its text when it is text, else its size.
std::string shown(const Bytes& payload) {
  // Control characters other than newline and tab make the payload count as binary, even though
  // they are valid UTF-8: the single byte 0x01 is shown as "1 byte".
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  bool printable = Utf8::isValid(text) && std::none_of(text.begin(), text.end(), [](char c) {
                     return static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t';
                   });
  return printable ? std::string(text) : std::to_string(payload.size()) + (payload.size() == 1 ? " byte" : " bytes");
}

// The one flag byte of LOC_WANT, SPEECH and TALKING.
bool isFlag(std::uint8_t op) {
  // printOut needs to tell these apart, since shown() would render the payload 0x01 as "1 byte"
  // instead of the flag's value.
  return op == Wire::LOC_WANT || op == Wire::SPEECH || op == Wire::TALKING;
}

// Whole numbers with an optional sign: "+7" gives 7, while "", "-", "7.5" and " 7" give nothing.
// At most 18 characters are taken, and 18 digits fit in 64 bits, so stoll cannot throw for range.
std::optional<std::int64_t> decimal(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::size_t at = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (at == text.size() || text.find_first_not_of("0123456789", at) != std::string::npos || text.size() > 18) {
    return std::nullopt;
  }
  return std::stoll(text);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::vector<std::string> lastLines(const std::vector<std::string>& all, std::int64_t lines) {
  // Zero, which onLog passes when the request names no count, and negative counts mean the whole
  // log. The test also keeps the subtraction below from running past the beginning.
  if (lines <= 0 || static_cast<std::size_t>(lines) >= all.size()) return all;
  return {all.end() - lines, all.end()};
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// The logs the glasses keep: their crashes, the errors of their own software and of the system.
const std::vector<std::string>& storedLog(const std::string& kind) {
  // Built once and never changed, so the references handed out stay valid and onLog may take begin
  // and end from two separate calls.
  static const std::map<std::string, std::vector<std::string>> logs = {
      {"crashes",
       {
           "01-14 21:03:11.482 F DEBUG: *** *** *** *** *** *** *** *** *** *** *** *** *** *** *** ***",
           "01-14 21:03:11.482 F DEBUG: pid: 2231, name: com.ulvo.camera  >>> com.ulvo.camera <<<",
           "01-14 21:03:11.483 F DEBUG: signal 11 (SIGSEGV), code 1 (SEGV_MAPERR), fault addr 0x18",
           "01-14 21:03:11.490 F DEBUG: backtrace: #00 pc 0004a1c8 /vendor/lib64/libulvocam.so (frame_release+24)",
           "01-15 07:41:02.117 E AndroidRuntime: FATAL EXCEPTION: main Process: com.ulvo.launcher, PID: 1187",
           "01-15 07:41:02.117 E AndroidRuntime: java.lang.IllegalStateException: surface already released",
       }},
      {"ulvo",
       {
           "01-15 08:02:40.311 E UlvoAssistant: wake word model took 2310 ms to warm up",
           "01-15 08:05:12.904 E UlvoHud: dropped 3 frames while the assistant view opened",
           "01-15 08:17:55.020 E UlvoLink: phone write queue full, 12 packets shed",
           "01-15 08:31:09.677 E UlvoCast: encoder restarted after a stall of 640 ms",
       }},
      {"system",
       {
           "01-15 06:58:30.002 E wpa_supplicant: CTRL-EVENT-SSID-TEMP-DISABLED id=1 ssid=\"Office\" auth_failures=1",
           "01-15 07:12:44.518 E BatteryService: battery temperature 41.2 C above the soft limit",
           "01-15 07:50:21.733 E AudioFlinger: write blocked for 118 ms on output 13",
       }},
  };
  // Throws for an unknown kind; callers pass just the three keys above.
  return logs.at(kind);
}

// The values of the status that settings rows show under the same key.
bool linkedToStatus(const std::string& key) {
  // autoBrightness is a boolean in the status but the text "true" or "false" in a row, so
  // onSettings converts it separately from the two numbers.
  return key == "brightness" || key == "volume" || key == "autoBrightness";
}

}  // namespace

// The one way to create a protocol: later() relies on weak_from_this(), which works only for an
// object owned by a shared_ptr. The sim is held by reference and must outlive the result.
std::shared_ptr<GlassesProtocol> GlassesProtocol::attach(GlassesSim& glasses, GlassesProtocolOptions options) {
  auto p = std::shared_ptr<GlassesProtocol>(new GlassesProtocol(glasses, std::move(options)));
  std::weak_ptr<GlassesProtocol> weak = p;
  // The callback holds a weak reference, so the sim does not keep the protocol alive, and a
  // message that arrives during teardown is ignored.
  glasses.setProtocol([weak](const Framer::Message& m) {
    if (auto self = weak.lock()) self->handle(m);
  });
  return p;
}

// status_ is built from options_.device after options_ has been moved in, which depends on
// options_ being declared before status_ in the class.
GlassesProtocol::GlassesProtocol(GlassesSim& glasses, GlassesProtocolOptions options)
    : glasses_(glasses), options_(std::move(options)), status_(defaultStatus(options_.device)) {
  auto file =
      options_.settingsFile.empty() ? AppPaths::resources() / "glasses" / "settings.json" : options_.settingsFile;
  auto bytes = readWholeFile(file, 1u << 20);
  settings_ = bytes ? Wire::parse(*bytes) : Wire::Dict::object();
  // Whatever the file gave, "screens" is an array from here on; onSettings iterates it without
  // checking.
  if (!Wire::array(settings_, "screens")) settings_ = Wire::Dict{{"screens", Wire::Dict::array()}};
}

GlassesProtocol::~GlassesProtocol() {
  glasses_.setProtocol(nullptr);
}

// The starting values for SYS_GET. device, android and rom are text because the report in onLog
// reads them as text.
Wire::Dict GlassesProtocol::defaultStatus(const std::string& device) {
  return Wire::Dict{
      {"device", device},       {"android", "14"},   {"rom", "2.3.1"},
      {"battery", 82},          {"charging", false}, {"freeBytes", 21 * GIB + GIB / 2},
      {"totalBytes", 32 * GIB}, {"brightness", 60},  {"autoBrightness", false},
      {"volume", 40},           {"assistant", true}, {"mode", "cotavro"},
      {"wakeWord", "Ulvo"},     {"dsp", true},       {"runOn", "auto"},
      {"canPower", true},
  };
}

// ---- sending

bool GlassesProtocol::send(std::uint8_t op, const Bytes& payload) {
  // True means the sim accepted the message, not that the phone has it. Besides a missing link, a
  // message needing more packets than the framer's queue holds gives false, and neither case is
  // printed.
  if (!glasses_.send(op, payload)) return false;
  printOut(op, payload);
  return true;
}

bool GlassesProtocol::sendJson(std::uint8_t op, const Wire::Dict& object) {
  return send(op, Wire::json(object));
}

bool GlassesProtocol::sendHello() {
  return sendJson(Wire::HELLO, {{"role", "glasses"}, {"device", options_.device}, {"ver", Wire::version}});
}

bool GlassesProtocol::ping(const Bytes& payload) {
  return send(Wire::PING, payload);
}

bool GlassesProtocol::askP2p() {
  return send(Wire::P2P, {});
}

bool GlassesProtocol::wantLocation(bool on) {
  return send(Wire::LOC_WANT, Bytes{static_cast<std::uint8_t>(on ? 1 : 0)});
}

bool GlassesProtocol::focus(const std::string& text, std::int64_t type, std::int64_t ime) {
  // Offsets in the field count UTF-16 units, as onPad applies them, not UTF-8 bytes: "a" followed
  // by one emoji outside the basic plane has length 3. Start and end are both the length, which
  // puts the caret behind the text.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  {
    // The field is set before PAD_FOCUS goes out, so an edit sent in answer to it finds the new
    // text.
    std::lock_guard guard(mutex_);
    field_.assign(u.getBuffer(), static_cast<std::size_t>(u.length()));
  }
  return sendJson(Wire::PAD_FOCUS,
                  {{"text", text}, {"start", u.length()}, {"end", u.length()}, {"type", type}, {"ime", ime}});
}

bool GlassesProtocol::blur() {
  return send(Wire::PAD_BLUR, {});
}

void GlassesProtocol::later(Duration delay, std::function<void(GlassesProtocol&)> job) {
  // The job gets a strong reference for as long as it runs. It starts without mutex_ held, so it
  // may send, but must lock for itself to touch state.
  glasses_.queue().asyncAfter(delay, [weak = weak_from_this(), job = std::move(job)] {
    if (auto self = weak.lock()) job(*self);
  });
}

// ---- state for tests and the command line

Wire::Dict GlassesProtocol::status() const {
  std::lock_guard guard(mutex_);
  return status_;
}

void GlassesProtocol::setStatus(const std::string& key, const Wire::Dict& value) {
  // Takes any key and value as given, without the clamping that onSet does. Nothing is sent; the
  // phone sees the change in the next SYS it asks for.
  std::lock_guard guard(mutex_);
  status_[key] = value;
}

Wire::Dict GlassesProtocol::settings() const {
  std::lock_guard guard(mutex_);
  return settings_;
}

std::vector<Framer::Message> GlassesProtocol::records() const {
  std::lock_guard guard(mutex_);
  return records_;
}

std::vector<Bytes> GlassesProtocol::recordsOf(std::uint8_t op) const {
  std::vector<Bytes> out;
  std::lock_guard guard(mutex_);
  for (const auto& m : records_) {
    if (m.op == op) out.push_back(m.payload);
  }
  return out;
}

std::optional<bool> GlassesProtocol::phoneCarries() const {
  std::lock_guard guard(mutex_);
  return phoneCarries_;
}

std::string GlassesProtocol::fieldText() const {
  std::lock_guard guard(mutex_);
  std::string out;
  icu::UnicodeString(field_.data(), static_cast<std::int32_t>(field_.size())).toUTF8String(out);
  return out;
}

void GlassesProtocol::setPrinter(std::function<void(const std::string&)> printer) {
  std::lock_guard guard(mutex_);
  printer_ = std::move(printer);
}

// ---- the phone's messages, on the glasses' queue

void GlassesProtocol::handle(const Framer::Message& m) {
  // PAD payloads are binary, so they are decoded for the line instead of being shown as a size.
  print("phone → glasses  " + (m.op == Wire::PAD   ? describePad(m.payload)
                               : m.payload.empty() ? Wire::name(m.op)
                                                   : Wire::name(m.op) + " " + shown(m.payload)));
  if (isAssistantReply(m.op)) {
    std::function<void(const std::string&)> printer;
    {
      // Copied under the lock and called outside it, so the callback may use this object's locking
      // methods without deadlock.
      std::lock_guard guard(mutex_);
      printer = replyPrinter_;
    }
    if (printer) printer(Wire::name(m.op) + " " + shown(m.payload));
  }
  // Kept before being acted on: whoever sees a status changed by a SET also finds that SET in
  // records().
  switch (m.op) {
    case Wire::PAD:
    case Wire::SET:
    case Wire::CAST:
    case Wire::LOC: {
      std::lock_guard guard(mutex_);
      records_.push_back(m);
      break;
    }
    default: break;
  }
  switch (m.op) {
    case Wire::HELLO: onHello(m); return;
    case Wire::SYS_GET: sendJson(Wire::SYS, status()); return;
    case Wire::SET: onSet(Wire::parse(m.payload)); return;
    case Wire::CAM: onCamera(Wire::parse(m.payload)); return;
    case Wire::CFG_GET: onSettings(Wire::parse(m.payload)); return;
    case Wire::LOG_GET: onLog(Wire::parse(m.payload)); return;
    case Wire::PAD: onPad(m.payload); return;
    case Wire::MIC_ON:
    case Wire::MIC_OFF: {
      std::lock_guard guard(mutex_);
      phoneCarries_ = m.op == Wire::MIC_ON;
      events_.push_back(m.op == Wire::MIC_ON ? "the phone carries the assistant" : "the assistant runs here");
      return;
    }
    default: return;  // PONG, P2P_INFO, CAST, LOC and the assistant's messages are only kept or shown
  }
}

void GlassesProtocol::onHello(const Framer::Message&) {
  if (!options_.helloDelay) return;  // approval withheld
  // Without a delay the HELLO goes out within this call. A delayed one holds nothing else back: a
  // SYS_GET that comes in the meantime is answered at once.
  if (*options_.helloDelay <= Duration::zero()) {
    sendHello();
  } else {
    later(*options_.helloDelay, [](GlassesProtocol& self) { self.sendHello(); });
  }
}

// Applies each key on its own. Unknown keys and values of the wrong type are passed over, and no
// reply is sent.
void GlassesProtocol::onSet(const Wire::Dict& request) {
  for (const auto& [key, value] : request.items()) {
    if (key == "token") continue;
    if (key == "power") {
      const std::string what = value.is_string() ? value.get<std::string>() : "";
      if (what == "restart") {
        // Off the air for a while, then back: the phone finds the glasses again by itself.
        later(std::chrono::milliseconds(200), [](GlassesProtocol& self) { self.glasses_.setOnAir(false); });
        // Both delays count from now, so the time off the air is restartTime itself: with the
        // default of 3 s the glasses go at 200 ms and return at 3200 ms.
        later(std::chrono::milliseconds(200) + options_.restartTime,
              [](GlassesProtocol& self) { self.glasses_.setOnAir(true); });
      } else if (what == "off") {
        // No return is scheduled here; the glasses stay off the air until something calls
        // setOnAir(true).
        later(std::chrono::milliseconds(200), [](GlassesProtocol& self) { self.glasses_.setOnAir(false); });
      }
      continue;
    }
    std::lock_guard guard(mutex_);
    const bool isInt = value.is_number_integer() || value.is_number_unsigned();
    if ((key == "brightness" || key == "volume") && isInt) {
      // Out of range is pulled to the nearest end, 130 to 100 and -5 to 0, while a fraction such
      // as 55.5 fails the integer test and changes nothing.
      status_[key] = std::clamp<std::int64_t>(value.get<std::int64_t>(), 0, 100);
    } else if (key == "autoBrightness" && value.is_boolean()) {
      status_[key] = value;
    } else if (key == "runOn" && value.is_string()) {
      status_[key] = value;
    }
  }
}

// A small state machine: idle, busy with a still, or recording, never the last two together. A
// still is acknowledged twice with the same token, "busy" at once and "done" after captureTime. So
// "photo" with token 7 gets both answers, and a "video" in between is refused as busy.
void GlassesProtocol::onCamera(const Wire::Dict& request) {
  const std::string action = Wire::text(request, "action").value_or("");
  static const std::vector<std::string> stills = {"photo", "ar_photo", "screenshot"};
  static const std::vector<std::string> recordings = {"video", "ar_video", "screenrec"};
  auto ack = [&](const std::string& state, const std::optional<std::string>& mode, bool ok,
                 const std::optional<std::string>& error) {
    return captureAck(request, action, state, mode, ok, error);
  };
  // A unique_lock, so that each path can release it before sendJson: sending prints, and printing
  // locks mutex_, which is not recursive.
  std::unique_lock guard(mutex_);
  if (action == "stop") {
    // A still in progress does not count here; it cannot be stopped and ends by its own timer.
    if (!recording_) {
      guard.unlock();
      sendJson(Wire::CAM_ACK, ack("idle", std::nullopt, false, "nothing is recording"));
      return;
    }
    // Takes the mode and clears the recording in one step under the lock, so a second "stop" is
    // told that nothing is recording.
    std::string mode = *std::exchange(recording_, std::nullopt);
    events_.push_back("stopped recording " + mode);
    guard.unlock();
    sendJson(Wire::CAM_ACK, ack("done", mode, true, std::nullopt));
    return;
  }
  const bool still = std::find(stills.begin(), stills.end(), action) != stills.end();
  const bool record = std::find(recordings.begin(), recordings.end(), action) != recordings.end();
  // Tested before busy, so an unknown action is reported as such even while a capture runs.
  if (!still && !record) {
    guard.unlock();
    sendJson(Wire::CAM_ACK, ack("idle", std::nullopt, false, "unknown action " + action));
    return;
  }
  if (stillBusy_ || recording_) {
    guard.unlock();
    sendJson(Wire::CAM_ACK, ack(recording_ ? "recording" : "busy", recording_, false, "busy"));
    return;
  }
  // A recording has no timer; it lasts until "stop" ends it.
  if (record) {
    recording_ = action;
    events_.push_back("recording " + action);
    guard.unlock();
    sendJson(Wire::CAM_ACK, ack("recording", action, true, std::nullopt));
    return;
  }
  stillBusy_ = true;
  guard.unlock();
  sendJson(Wire::CAM_ACK, ack("busy", action, true, std::nullopt));
  // Captures copies and calls captureAck directly, because the ack lambda refers to locals that
  // are gone when this runs.
  later(options_.captureTime, [request, action](GlassesProtocol& self) {
    {
      std::lock_guard g(self.mutex_);
      self.stillBusy_ = false;
      self.events_.push_back("took a " + action);
    }
    self.sendJson(Wire::CAM_ACK, captureAck(request, action, "done", action, true, std::nullopt));
  });
}

// Collects the lines of the wanted kind, then cuts them to the last ones asked for. The reply is
// plain text without a token, and an unknown kind is answered by a line of log rather than an
// error object.
void GlassesProtocol::onLog(const Wire::Dict& request) {
  const std::string kind = Wire::text(request, "kind").value_or("");
  const std::int64_t lines = Wire::integer(request, "lines").value_or(0);
  std::vector<std::string> all;
  if (kind == "crashes" || kind == "ulvo") {
    all = storedLog(kind);
  } else if (kind == "all") {
    // Joined part after part, not merged by time. The cut keeps the end, so asking for 5 of these
    // 13 lines gives crash lines alone.
    for (const char* part : {"system", "ulvo", "crashes"}) {
      all.insert(all.end(), storedLog(part).begin(), storedLog(part).end());
    }
  } else if (kind == "report") {
    // Fetched before the lock below, since status() takes the same mutex.
    Wire::Dict s = status();
    all.push_back("Ulvo OS " + Wire::text(s, "rom").value_or("?") + " on " + Wire::text(s, "device").value_or("?") +
                  " (Android " + Wire::text(s, "android").value_or("?") + ")");
    // Values are written as JSON, so text keeps its quotes: battery: 82, but rom: "2.3.1".
    for (const auto& [key, value] : s.items()) all.push_back(key + ": " + value.dump());
    std::lock_guard guard(mutex_);
    for (const auto& e : events_) all.push_back("event: " + e);
  } else {
    all.push_back("no log of the kind \"" + kind + "\"");
  }
  send(Wire::LOG, toBytes(joined(lastLines(all, lines))));
}

// Serves the list of screens, one screen, or a change to one row. A successful "set" is answered
// with the whole screen, just like "screen", so the phone sees the value as it was stored.
void GlassesProtocol::onSettings(const Wire::Dict& request) {
  const std::string op = Wire::text(request, "op").value_or("");
  const std::string screenId = Wire::text(request, "screen").value_or("");
  // Call it with the guard released, as it sends and therefore prints.
  auto fail = [&](const std::string& why) { sendJson(Wire::CFG, withToken({{"error", why}}, request)); };
  std::unique_lock guard(mutex_);
  // A reference into settings_, valid only under the guard; what is sent after unlocking is a
  // copy.
  Wire::Dict& screens = settings_["screens"];
  if (op == "screens") {
    Wire::Dict list = Wire::Dict::array();
    for (const auto& s : screens) {
      list.push_back({{"id", Wire::text(s, "id").value_or("")},
                      {"title", Wire::text(s, "title").value_or("")},
                      {"summary", Wire::text(s, "summary").value_or("")}});
    }
    guard.unlock();
    sendJson(Wire::CFG, withToken({{"screens", list}}, request));
    return;
  }
  auto screen = std::find_if(screens.begin(), screens.end(),
                             [&](const Wire::Dict& s) { return Wire::text(s, "id") == screenId; });
  if (op != "screen" && op != "set") {
    guard.unlock();
    return fail("unknown request \"" + op + "\"");
  }
  if (screen == screens.end()) {
    guard.unlock();
    return fail("no settings screen \"" + screenId + "\"");
  }
  // Also a reference, so a row changed below stays changed for later requests.
  Wire::Dict& rows = (*screen)["rows"];
  if (op == "set") {
    const std::string key = Wire::text(request, "key").value_or("");
    const std::string value = Wire::text(request, "value").value_or("");
    auto row = std::find_if(rows.begin(), rows.end(), [&](const Wire::Dict& r) { return Wire::text(r, "key") == key; });
    if (row == rows.end()) {
      guard.unlock();
      return fail("no setting \"" + key + "\" here");
    }
    // A row without a kind counts as "info", which ends in the refusal at the bottom.
    const std::string kind = Wire::text(*row, "kind").value_or("info");
    if (kind == "toggle") {
      // Case is folded, so "TRUE" is stored as the text "true"; the status gets a real boolean.
      const std::string v = lower(value);
      if (v != "true" && v != "false") {
        guard.unlock();
        return fail("a switch is true or false");
      }
      (*row)["value"] = v;
      if (key == "autoBrightness") status_[key] = v == "true";
    } else if (kind == "choice") {
      // The value is an index into the row's options, not its label: with three options, 0 to 2
      // are accepted.
      auto i = decimal(value);
      auto options = Wire::array(*row, "options").value_or(Wire::Dict::array());
      if (!i || *i < 0 || *i >= static_cast<std::int64_t>(options.size())) {
        guard.unlock();
        return fail("no such option");
      }
      (*row)["value"] = *i;
    } else if (kind == "slider") {
      // Unlike a choice, a slider clamps: "150" is stored as 100. Text that is no whole number is
      // still refused.
      auto i = decimal(value);
      if (!i) {
        guard.unlock();
        return fail("a slider takes a whole number");
      }
      (*row)["value"] = std::clamp<std::int64_t>(*i, 0, 100);
      if (linkedToStatus(key)) status_[key] = (*row)["value"];
    } else if (kind == "action") {
      // An action stores no value; it leaves its title among the events, which the "report" log
      // lists.
      events_.push_back(Wire::text(*row, "title").value_or(key));
    } else {
      guard.unlock();
      return fail("\"" + key + "\" cannot be changed");
    }
  }
  // Rows that show a status value show it as it is now.
  Wire::Dict reply = *screen;
  // Done on the copy, so settings_ keeps its own values. A SET of brightness to 30 touches the
  // status alone, and this is what makes the slider's row show 30.
  for (auto& r : reply["rows"]) {
    if (!r.is_object()) continue;
    const std::string key = Wire::text(r, "key").value_or("");
    if (key == "autoBrightness") {
      r["value"] = Wire::boolean(status_, "autoBrightness").value_or(false) ? "true" : "false";
    } else if (linkedToStatus(key)) {
      r["value"] = status_[key];
    }
  }
  guard.unlock();
  sendJson(Wire::CFG, withToken(std::move(reply), request));
}

// Applies text edits to the focused field; other touchpad messages have no effect here beyond the
// record and the line that handle() made.
void GlassesProtocol::onPad(const Bytes& payload) {
  if (payload.empty()) return;
  std::lock_guard guard(mutex_);
  // Reads a signed big-endian 32-bit offset and clamps it to the field, so that replace() below
  // cannot throw for a position past the end.
  auto offset = [&](std::ptrdiff_t at) {
    std::int64_t v = readBE<std::int32_t>(payload, at).value_or(0);
    return static_cast<std::size_t>(std::clamp<std::int64_t>(v, 0, static_cast<std::int64_t>(field_.size())));
  };
  // Byte 0 is the kind, 1 to 4 the start, 5 to 8 the end, and the rest UTF-8 text. Exactly 9 bytes
  // means empty text, which deletes the range.
  if (payload[0] == Wire::PAD_EDIT && payload.size() >= 9) {
    std::size_t start = offset(1), end = offset(5);
    if (start > end) std::swap(start, end);
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        std::string_view(reinterpret_cast<const char*>(payload.data()) + 9, payload.size() - 9));
    // With "hello" in the field, start 1, end 4 and the text "i" give "hio". A reversed range, 4
    // to 1, gives the same thanks to the swap.
    field_.replace(start, end - start, std::u16string(text.getBuffer(), static_cast<std::size_t>(text.length())));
  }
}

void GlassesProtocol::print(const std::string& line) {
  std::function<void(const std::string&)> printer;
  {
    // Callers must not hold mutex_. The printer is copied out and called unlocked, so it may call
    // back into this object.
    std::lock_guard guard(mutex_);
    printer = printer_;
  }
  if (printer) printer(line);
}

void GlassesProtocol::printOut(std::uint8_t op, const Bytes& payload) {
  std::string body;
  // A log can run to many lines, so its size stands for it in the printed line.
  if (op == Wire::LOG) {
    body = " " + std::to_string(payload.size()) + " bytes of log";
  } else if (isFlag(op)) {
    body = !payload.empty() && payload[0] ? " 1" : " 0";
  } else if (!payload.empty()) {
    body = " " + shown(payload);
  }
  print("glasses → phone  " + Wire::name(op) + body);
}

}  // namespace tavro
