/*
 * Turns typed lines into operations on a companion session and prints what the session publishes.
 * The constructor subscribes to the session's subjects, and their callbacks print as news arrives;
 * typed lines come in through the command method, which picks a handler by the first word and
 * returns the immediate reply. The two directions meet in the list of sightings: callbacks fill
 * it, and pairing reads it by number or leaves a flag for the next list to act on. None of this
 * state is locked, so callbacks and commands must run on the same queue.
 */
#include "Tools/CompanionConsole/CompanionConsole.h"

#include <map>
#include <sstream>

namespace tavro {

namespace {

// Takes what is left of the line without its leading blanks, so an argument may contain spaces.
// Trailing blanks stay. The result is empty when nothing is left.
std::string rest(std::istringstream& in) {
  std::string text;
  std::getline(in >> std::ws, text);
  return text;
}

std::optional<std::int64_t> number(const std::string& word) {
  if (word.empty()) return std::nullopt;
  std::size_t at = word[0] == '-' ? 1 : 0;
  // A lone "-" has no digits and is refused. The limit of 18 characters, sign included, keeps the
  // value within 64 bits, so stoll below can't throw for overflow; the digit check rules out its
  // other exception.
  if (at == word.size() || word.size() > 18 || word.find_first_not_of("0123456789", at) != std::string::npos) {
    return std::nullopt;
  }
  return std::stoll(word);
}

std::optional<std::int64_t> keyCode(const std::string& word) {
  static const std::map<std::string, std::int64_t> names = {
      {"home", PadLink::Key::HOME},        {"back", PadLink::Key::BACK},
      {"up", PadLink::Key::DPAD_UP},       {"down", PadLink::Key::DPAD_DOWN},
      {"left", PadLink::Key::DPAD_LEFT},   {"right", PadLink::Key::DPAD_RIGHT},
      {"volup", PadLink::Key::VOLUME_UP},  {"voldown", PadLink::Key::VOLUME_DOWN},
      {"enter", PadLink::Key::ENTER},      {"play", PadLink::Key::MEDIA_PLAY_PAUSE},
      {"recenter", PadLink::KEY_RECENTER},
  };
  // Names are tried first; any other word must be a numeric key code, so a misspelled name ends as
  // no value.
  if (auto it = names.find(word); it != names.end()) return it->second;
  return number(word);
}

// Words the outcome for the person. The flag is either the result of a send or, for operations
// whose result isn't used, the link's readiness read just before the call.
std::string sentOr(bool sent, const std::string& what) {
  return sent ? what + " sent" : what + " not sent: the glasses are not connected";
}

}  // namespace

// Shows the starting phase and then subscribes to everything the console reports. The callbacks
// capture this, so the console must stay at the same address while they can be called.
CompanionConsole::CompanionConsole(std::shared_ptr<Companion> companion, Printer print)
    : companion_(std::move(companion)), pad_(PadLink::make()), print_(std::move(print)) {
  pad_->attach(companion_);
  Companion& c = *companion_;
  // Listing from the start: a search scan begun without listing reports each pair of glasses
  // only once, before anyone could list it.
  if (!c.ble().isPaired()) c.listGlasses(true);
  // Remembered so that a later change whose description reads the same is not printed again.
  lastPhase_ = c.phase().describe();
  print_("phase: " + lastPhase_);
  subscriptions_.push_back(c.phase.changes().subscribe([this](const Companion::Phase& p) {
    if (p.describe() == lastPhase_) return;
    lastPhase_ = p.describe();
    print_("phase: " + lastPhase_);
  }));
  // The sequence number serves just as a signal that a status came; the text is read from the
  // session when the callback runs.
  subscriptions_.push_back(
      c.sysSeq.changes().subscribe([this](const std::int64_t&) { print_("status: " + companion_->sys().dump()); }));
  // The value is optional, and a change to none prints nothing.
  subscriptions_.push_back(c.lastAck.changes().subscribe([this](const std::optional<Wire::Dict>& ack) {
    if (ack) print_("acknowledged: " + ack->dump());
  }));
  subscriptions_.push_back(
      c.cfgReplies.subscribe([this](const Wire::Dict& reply) { print_("settings: " + reply.dump()); }));
  subscriptions_.push_back(c.padFocus.subscribe([this](const std::optional<Wire::Dict>& focus) {
    print_(focus ? "text field focused: " + focus->dump() : std::string("text field left"));
  }));
  subscriptions_.push_back(
      c.seenGlasses.changes().subscribe([this](const std::vector<SeenGlasses>& list) { seen(list); }));
  subscriptions_.push_back(c.phoneMicProblem.changes().subscribe([this](const std::optional<std::string>& problem) {
    if (problem) print_("phone microphone: " + *problem);
  }));
  subscriptions_.push_back(c.location().streaming.changes().subscribe(
      [this](const bool& on) { print_(on ? "location: streaming to the glasses" : "location: stopped"); }));
}

CompanionConsole::~CompanionConsole() = default;

// Takes in a new list of sightings. It either completes a waiting "pair" with the first entry or
// prints the list, if its entries changed.
void CompanionConsole::seen(const std::vector<SeenGlasses>& list) {
  bool changed = list.size() != sightings_.size();
  // Identifiers are compared position by position, and signal strength is left out, so a list that
  // differs only in strength isn't printed again. A new order does count, since it changes which
  // number stands for which glasses: A, B becoming B, A is printed.
  for (std::size_t i = 0; !changed && i < list.size(); ++i) changed = list[i].id != sightings_[i].id;
  // Stored before any return, so the numbers used by "pair N" follow the newest list even when it
  // isn't printed.
  sightings_ = list;
  if (pairWithFirst_ && !list.empty()) {
    // Cleared before the call to pair, so that another list arriving as a result can't start a
    // second pairing.
    pairWithFirst_ = false;
    print_("pairing with " + list[0].name);
    companion_->pair(list[0]);
    return;
  }
  if (!changed) return;
  for (std::size_t i = 0; i < list.size(); ++i) {
    print_("  " + std::to_string(i + 1) + ") " + list[i].name + "  " + std::to_string(list[i].rssi) + " dBm  " +
           list[i].id.upper());
  }
}

std::string CompanionConsole::help() {
  return "commands:\n"
         "  scan on|off                list nearby glasses\n"
         "  pair [N|ID]                pair with entry N of the list (default 1; waits for a sighting when\n"
         "                             the list is empty) or with the glasses of that identifier\n"
         "  unpair                     forget the pinned glasses\n"
         "  kick                       try to connect now\n"
         "  state                      the phase, the link and the last status\n"
         "  sys                        ask for the status now\n"
         "  watch on|off               ask for the status every 2 s\n"
         "  set KEY JSON               SET (set brightness 80, set autoBrightness true, set power \"restart\")\n"
         "  cam ACTION                 CAM (photo, ar_photo, video, ar_video, screenshot, screenrec, stop)\n"
         "  cast ACTION [HOST]         CAST\n"
         "  log KIND [LINES]           LOG_GET (crashes, ulvo, all, report; 200 lines unless given)\n"
         "  cfg screens | cfg screen ID | cfg set ID KEY [VALUE]\n"
         "                             the glasses' settings screens (CFG_GET)\n"
         "  pad move DX DY | pad click [B] | pad button B down|up | pad scroll V H | pad page V H\n"
         "  pad key CODE|home|back|up|down|left|right|volup|voldown|enter|play|recenter\n"
         "  pad ime on|off | pad edit START END [TEXT] | pad select START END\n"
         "  share on|off               share this machine's location when the glasses ask\n"
         "  help | quit\n";
}

// The last acknowledgement is added only once there is one.
std::string CompanionConsole::state() const {
  Companion& c = *companion_;
  return "phase " + c.phase().describe() + "\n" + c.ble().describe() + "status " + c.sys().dump() +
         (c.lastAck() ? "\nlast acknowledgement " + c.lastAck()->dump() : "");
}

// Each branch checks its arguments before touching the session and returns a usage text when they
// don't fit. A blank line gives an empty reply.
std::string CompanionConsole::command(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  if (!(in >> word)) return "";
  Companion& c = *companion_;
  if (word == "help") return help();
  if (word == "quit" || word == "exit") {
    // Only sets the flag; the caller has to look at quitting() after each command and end the loop
    // itself.
    quit_ = true;
    return "";
  }
  if (word == "state") return state();
  if (word == "scan") {
    std::string arg = rest(in);
    if (arg != "on" && arg != "off") return "scan on or scan off";
    // Forgetting the old entries makes the next non-empty list count as changed, so it is printed
    // even if the same glasses are still there. Until then, "pair" behaves as with an empty list.
    if (arg == "on") sightings_.clear();
    c.listGlasses(arg == "on");
    return arg == "on" ? "listing nearby glasses" : "listing stopped";
  }
  if (word == "pair") return pairCommand(in);
  if (word == "unpair") {
    c.unbind();
    return "unpaired";
  }
  if (word == "kick") {
    c.kick();
    return "trying to connect";
  }
  if (word == "sys") {
    if (!c.isUp()) return "not connected";
    c.refresh();
    return "status asked";
  }
  if (word == "watch") {
    std::string arg = rest(in);
    if (arg != "on" && arg != "off") return "watch on or watch off";
    c.watch(arg == "on");
    return arg == "on" ? "watching the status" : "not watching";
  }
  if (word == "set") {
    std::string key;
    if (!(in >> key)) return "set KEY JSON";
    // Parsing runs with exceptions off, so bad JSON comes back as a discarded value instead of a
    // throw. A bare word such as restart is bad JSON and needs its quotes; a missing value is
    // refused the same way.
    Wire::Dict value = Wire::Dict::parse(rest(in), nullptr, false);
    if (value.is_discarded()) return "set " + key + " needs a JSON value";
    // Read before the call because the result of set isn't used here, so the reply tells whether
    // the link was ready at that moment.
    bool ready = c.ble().ready();
    c.set(key, value);
    return sentOr(ready, "SET " + key);
  }
  if (word == "cam") {
    std::string action = rest(in);
    if (action.empty()) return "cam ACTION";
    bool ready = c.ble().ready();
    c.camera(action);
    return sentOr(ready, "CAM " + action);
  }
  if (word == "cast") {
    std::string action, host;
    if (!(in >> action)) return "cast ACTION [HOST]";
    in >> host;
    return sentOr(c.cast(action, host.empty() ? std::nullopt : std::optional<std::string>(host)), "CAST " + action);
  }
  if (word == "log") {
    std::string kind, lines;
    if (!(in >> kind)) return "log KIND [LINES]";
    in >> lines;
    // No count means 200 lines, while a count that isn't a number gives the usage text instead of
    // falling back to 200.
    auto n = lines.empty() ? std::optional<std::int64_t>(200) : number(lines);
    if (!n) return "log KIND [LINES]";
    if (!c.isUp()) return "not connected";
    return sentOr(c.askLog(kind, *n), "LOG_GET " + kind);
  }
  if (word == "cfg") return cfgCommand(in);
  if (word == "pad") return padCommand(in);
  if (word == "share") {
    std::string arg = rest(in);
    if (arg != "on" && arg != "off") return "share on or share off";
    // Switched before the reply is put together, so the permission shown is the one read after
    // enabling.
    c.location().setEnabled(arg == "on");
    return arg == "on" ? "sharing the location when the glasses ask (permission " +
                             std::string(toString(c.location().authorization())) + ")"
                       : "not sharing the location";
  }
  return "unknown command " + word + " (help lists them)";
}

std::string CompanionConsole::pairCommand(std::istringstream& in) {
  std::string arg;
  in >> arg;
  // An identifier is tried before a list number and needs no sighting: the entry is built here
  // with a fixed name and a signal strength of 0.
  if (auto id = Uuid::parse(arg)) {  // the identifier ulvo-glasses-sim prints at its start
    companion_->pair(SeenGlasses{*id, "Ulvo", 0, {}});
    return "pairing with " + id->upper();
  }
  auto n = arg.empty() ? std::optional<std::int64_t>(1) : number(arg);
  if (!n || *n < 1) return "pair [N]";
  // With no sightings the number is not used: "pair 3" also waits, and seen() then pairs with the
  // first entry of the next non-empty list.
  if (sightings_.empty()) {
    pairWithFirst_ = true;
    companion_->listGlasses(true);
    return "looking for glasses to pair with";
  }
  if (static_cast<std::size_t>(*n) > sightings_.size()) return "no entry " + arg;
  // A copy, not a reference: a list published while pair runs would replace sightings_, and the
  // name is still needed for the reply. The index can't go below zero because n is at least 1
  // here.
  const SeenGlasses g = sightings_[static_cast<std::size_t>(*n - 1)];
  companion_->pair(g);
  return "pairing with " + g.name;
}

// Builds the request step by step and sends it only when complete. "cfg set display size 2 x"
// gives op "set", screen "display", key "size" and value "2 x".
std::string CompanionConsole::cfgCommand(std::istringstream& in) {
  std::string op;
  in >> op;
  Wire::Dict request{{"op", op}};
  if (op == "screen" || op == "set") {
    std::string screen;
    if (!(in >> screen)) return "cfg " + op + " ID";
    request["screen"] = screen;
  }
  if (op == "set") {
    std::string key;
    if (!(in >> key)) return "cfg set ID KEY [VALUE]";
    request["key"] = key;
    // The value goes out as text, whatever it looks like, and is empty when left out.
    request["value"] = rest(in);
  } else if (op != "screens" && op != "screen") {
    return "cfg screens | cfg screen ID | cfg set ID KEY [VALUE]";
  }
  if (!companion_->isUp()) return "not connected";
  // Counted up after all checks, so refused commands use no token; the first request carries
  // 1000001.
  request["token"] = ++cfgToken_;
  return sentOr(companion_->sendJson(Wire::CFG_GET, request), "CFG_GET " + op);
}

std::string CompanionConsole::padCommand(std::istringstream& in) {
  std::string what;
  in >> what;
  // Reads two numbers and writes a and b only when both are valid. It consumes words from the
  // line, so it must be called only after the subcommand has matched, as the && in the conditions
  // below ensures. When it fails, the chain runs on to the general usage text at its end.
  auto two = [&](std::int64_t& a, std::int64_t& b) {
    std::string x, y;
    if (!(in >> x >> y)) return false;
    auto nx = number(x), ny = number(y);
    if (!nx || !ny) return false;
    a = *nx;
    b = *ny;
    return true;
  };
  std::int64_t a = 0, b = 0;
  if (what == "move" && two(a, b)) {
    pad_->move(a, b);
  } else if (what == "scroll" && two(a, b)) {
    pad_->scroll(a, b);
  } else if (what == "page" && two(a, b)) {
    pad_->page(a, b);
  } else if (what == "select" && two(a, b)) {
    pad_->select(a, b);
  } else if (what == "edit" && two(a, b)) {
    // two() has already taken START and END, so the rest is the text, spaces included: "pad edit 0
    // 3 hello world" passes 0, 3 and "hello world".
    pad_->edit(a, b, rest(in));
  } else if (what == "click") {
    std::string button;
    in >> button;
    // Without a number the click uses button 1; "pad button" has no such default and insists on
    // both words.
    auto code = button.empty() ? std::optional<std::int64_t>(1) : number(button);
    if (!code) return "pad click [B]";
    pad_->click(*code);
  } else if (what == "button") {
    std::string button, state;
    in >> button >> state;
    auto code = number(button);
    if (!code || (state != "down" && state != "up")) return "pad button B down|up";
    pad_->button(*code, state == "down");
  } else if (what == "key") {
    std::string name;
    in >> name;
    auto code = keyCode(name);
    if (!code) return "pad key CODE or a key name";
    pad_->key(*code);
  } else if (what == "ime") {
    std::string arg = rest(in);
    if (arg != "on" && arg != "off") return "pad ime on|off";
    pad_->session(arg == "on");
  } else {
    return "pad move|click|button|scroll|page|key|ime|edit|select (help shows their arguments)";
  }
  // The message has already been handed to the pad at this point, so this only tells the person
  // about the link.
  return companion_->isUp() ? "" : "not connected: the touchpad's messages wait or are dropped";
}

}  // namespace tavro
