/*
 * Turns the simulator's command line into a filled GlassesSimArgs, or into a reason for refusing
 * it, and builds the help text. Parsing is one pass from left to right: small lambdas take an
 * option's value by moving the loop index and turn it into a number, and the first bad option or
 * value ends the pass. An option that isn't given leaves its field at the struct's own default,
 * except for recording and echo, which are settled after the loop. Nothing is opened or printed
 * here; the caller acts on the help and version flags and replaces an empty radio path.
 */
#include "Tools/GlassesSim/GlassesSimArgs.h"

#include <charconv>
#include <chrono>

#include "Platform/Bluetooth/LinkModel.h"
#include "Platform/Bluetooth/RadioMessage.h"
#include "Platform/Bluetooth/SimRadio.h"

namespace tavro {

namespace {

// The cast drops a fraction of a millisecond. Being constexpr, it lets the two limits below be
// compile-time constants.
constexpr int milliseconds(Duration d) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Taken from the link model, so the check and the error text of --interval-ms follow it; the
// interval limits in the help text are written out and have to be changed by hand.
constexpr int MIN_INTERVAL_MS = milliseconds(LinkModel::MIN_INTERVAL);
constexpr int MAX_INTERVAL_MS = milliseconds(LinkModel::MAX_INTERVAL);

// Both ends are inclusive, as in the checks that use it: range(1, 6) gives "1 to 6".
std::string range(int low, int high) {
  return std::to_string(low) + " to " + std::to_string(high);
}

// The whole text has to be the number. For "30ms" from_chars reads 30 and stops at the m, so end
// falls short of the last character and the result is false, though out already holds 30. Empty
// text, a leading space or plus sign and a value too large for int fail as well; a minus sign is
// accepted.
bool toInt(const std::string& text, int& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

// Only the packet and credit limits and the list of typed commands are computed; the other numbers
// and defaults are plain text and have to follow any change made elsewhere.
std::string GlassesSimArgs::usage() {
  return "usage: ulvo-glasses-sim [options]\n"
         "Simulated glasses on the radio shared through a Unix socket. They speak the companion\n"
         "protocol: they answer the phone's HELLO with their own, SYS_GET with their status, CAM with\n"
         "capture acknowledgements, CFG_GET from a file of settings screens, LOG_GET with log text,\n"
         "and follow SET. Commands typed on standard input make them send messages of their own.\n"
         "\n"
         "  --radio PATH       the radio's socket (default $ULVO_RADIO_SOCKET or <runtime>/radio.sock)\n"
         "  --name NAME        advertised and device name (default Ulvo)\n"
         "  --address ADDR     device address AA:BB:CC:DD:EE:FF (default random; give one to be\n"
         "                     found again by a phone that pinned these glasses)\n"
         "  --mtu N            ATT MTU the glasses ask for (default 185)\n"
         "  --rssi N           signal strength of the advertisements (default -55)\n"
         "  --interval-ms N    connection interval, 15 to 30 (default 15)\n"
         "  --packets N        packets per connection interval and direction, 1 to " +
         std::to_string(LinkModel::MAX_PACKETS) +
         " (default 6)\n"
         "  --credits N        writes without response in flight, 1 to " +
         std::to_string(LinkModel::MAX_CREDITS) +
         " (default 12)\n"
         "  --device TEXT      the model the glasses report (HELLO and status \"device\", default Ulvo One)\n"
         "  --hello-delay-ms N let the phone in N ms after its HELLO (default 0)\n"
         "  --no-hello         never let the phone in: it stays awaiting approval\n"
         "  --settings FILE    the settings screens served to CFG_GET (default glasses/settings.json\n"
         "                     in the app's resources)\n"
         "  --verbose          print every message both ways, touchpad messages in words\n"
         "  --record FILE      truncate FILE and write the phone's messages to it (type, length, payload)\n"
         "  --echo             no protocol: send every message of the phone straight back\n"
         "  --no-echo          no protocol and no echo: only count and record\n"
         "  --version, --help\n"
         "\n"
         "What these glasses choose for themselves (no phone screen depends on it):\n"
         "  status    Android 14, Ulvo OS 2.3.1, battery 82 %, 21.5 of 32 GiB free, brightness 60,\n"
         "            volume 40, assistant on in mode cotavro, wake word Ulvo on the DSP, runOn auto,\n"
         "            power commands accepted; SYS carries exactly these keys, without a token\n"
         "  SET       brightness and volume (0 to 100), autoBrightness and runOn change the status;\n"
         "            power restart leaves the air for 3 s and comes back, power off stays off\n"
         "            until \"power on\" is typed\n"
         "  CAM       photo, ar_photo, screenshot: \"busy\", then \"done\" 1.5 s later; video,\n"
         "            ar_video, screenrec: \"recording\" until stop (\"done\"); a capture while one\n"
         "            runs, an unknown action or a stop with nothing recording: ok false with an\n"
         "            error; each acknowledgement carries the request's token\n"
         "  CFG_GET   screens Wi-Fi, Display, Sound and About; \"set\" answers with the screen\n"
         "            again, brightness, volume and automatic brightness rows follow the status;\n"
         "            a refused change answers with \"error\"\n"
         "  LOG_GET   crashes, ulvo, all (system, Ulvo and crash lines) and report (the status and\n"
         "            what happened); the last \"lines\" lines; another kind gets a line saying so\n"
         "  HELLO     {\"role\":\"glasses\",\"device\":...,\"ver\":1} after each HELLO of the phone\n"
         "\n" +
         GlassesProtocol::commandHelp();
}

// Each option overwrites its field, so the last one wins: "--packets 4 --packets 8" gives 8. Help
// and version only set a flag and the pass goes on, so a bad option after --help is still an
// error.
std::optional<GlassesSimArgs> GlassesSimArgs::parse(int argc, const char* const* argv, std::string* error) {
  GlassesSimArgs a;
  // The reason is written only if the caller passed somewhere to put it.
  auto fail = [&](const std::string& why) -> std::optional<GlassesSimArgs> {
    if (error) *error = why;
    return std::nullopt;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    // Takes the next argument whatever it looks like, which lets "--rssi -70" through but also
    // makes "--name --verbose" a name. Moving i here keeps the loop from reading the value as an
    // option.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    // A missing value and a malformed number both give false, so one message serves for both.
    auto number = [&](int& out) {
      std::string v;
      return value(v) && toInt(v, out);
    };
    std::string v;
    int n = 0;
    if (opt == "--help" || opt == "-h") {
      a.help = true;
    } else if (opt == "--version") {
      a.version = true;
    } else if (opt == "--radio") {
      // An empty path is refused because main takes an empty radioPath to mean that the default
      // socket is wanted.
      if (!value(v) || v.empty()) return fail("--radio needs a path");
      a.radioPath = v;
    } else if (opt == "--name") {
      if (!value(v)) return fail("--name needs a value");
      a.options.name = v;
      a.options.localName = v;
    } else if (opt == "--address") {
      auto address = value(v) ? parseAddress(v) : std::nullopt;
      if (!address) return fail("--address needs AA:BB:CC:DD:EE:FF");
      a.options.address = *address;
    } else if (opt == "--mtu") {
      // The order of the tests matters: n is compared only after number has succeeded, so a partly
      // read value never counts.
      if (!number(n) || n < SimRadio::MIN_MTU || n > SimRadio::CENTRAL_MAX_MTU) {
        return fail("--mtu needs a number from " + range(SimRadio::MIN_MTU, SimRadio::CENTRAL_MAX_MTU));
      }
      a.options.mtu = n;
    } else if (opt == "--rssi") {
      if (!number(n) || n < RadioMessage::MIN_RSSI || n > RadioMessage::MAX_RSSI) {
        return fail("--rssi needs a number from " + range(RadioMessage::MIN_RSSI, RadioMessage::MAX_RSSI));
      }
      a.options.rssi = n;
    } else if (opt == "--interval-ms") {
      if (!number(n) || n < MIN_INTERVAL_MS || n > MAX_INTERVAL_MS) {
        return fail("--interval-ms needs a number from " + range(MIN_INTERVAL_MS, MAX_INTERVAL_MS));
      }
      a.options.link.interval = std::chrono::milliseconds(n);
    } else if (opt == "--packets") {
      if (!number(n) || n < 1 || n > LinkModel::MAX_PACKETS) {
        return fail("--packets needs a number from " + range(1, LinkModel::MAX_PACKETS));
      }
      a.options.link.packetsPerInterval = n;
    } else if (opt == "--credits") {
      if (!number(n) || n < 1 || n > LinkModel::MAX_CREDITS) {
        return fail("--credits needs a number from " + range(1, LinkModel::MAX_CREDITS));
      }
      a.options.link.credits = n;
    } else if (opt == "--no-echo") {
      // Either echo option switches the protocol off for good, while the last one decides about
      // echoing: "--echo --no-echo" ends with echoMode true and echo false.
      a.echoMode = true;
      a.options.echo = false;
    } else if (opt == "--echo") {
      a.echoMode = true;
      a.options.echo = true;
    } else if (opt == "--device") {
      if (!value(v) || v.empty()) return fail("--device needs a name");
      a.protocol.device = v;
    } else if (opt == "--hello-delay-ms") {
      if (!number(n) || n < 0) return fail("--hello-delay-ms needs a number of 0 or more");
      a.protocol.helloDelay = std::chrono::milliseconds(n);
    } else if (opt == "--no-hello") {
      // No value means never, whereas a delay of 0 means at once. A later --hello-delay-ms sets a
      // delay again.
      a.protocol.helloDelay = std::nullopt;
    } else if (opt == "--settings") {
      if (!value(v) || v.empty()) return fail("--settings needs a file");
      a.protocol.settingsFile = v;
    } else if (opt == "--verbose") {
      a.verbose = true;
    } else if (opt == "--record") {
      if (!value(v) || v.empty()) return fail("--record needs a file");
      a.recordPath = v;
    } else {
      // A stray argument without dashes ends up here too, since no positional arguments are taken.
      return fail("unknown option " + opt);
    }
  }
  // The program keeps no list of its own: what it receives goes to the record file.
  a.options.record = false;
  // Echo is on by default in GlassesSimOptions. Clearing it keeps the glasses from sending back a
  // message that arrives before the protocol is attached.
  if (!a.echoMode) a.options.echo = false;
  return a;
}

}  // namespace tavro
