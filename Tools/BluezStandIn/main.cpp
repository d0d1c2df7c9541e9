// ulvo-bluez-standin: a stand-in BlueZ for watching the app's BlueZ path work without a Bluetooth
// adapter. It owns org.bluez on the bus named by --bus or DBUS_SYSTEM_BUS_ADDRESS (a private
// bus: never the machine's own system bus) and bridges its devices onto the simulated radio,
// which it joins (serving it when no other process does), so ulvo-glasses-sim answers through it.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "Platform/Bluetooth/BluetoothAddress.h"
#include "Platform/Bluetooth/RadioSocket.h"
#include "Platform/System/ProcessSignals.h"
#include "ProjectVersion.h"
#include "Tools/BluezStandIn/BluezStandIn.h"
#include "Tools/BluezStandIn/BusAddress.h"

using namespace tavro;

namespace {

const char* const USAGE =
    "usage: ulvo-bluez-standin [--bus ADDRESS] [--radio PATH] [--no-adapter] [--powered-off]\n"
    "                          [--resolve-delay-ms N] [--connect-timeout-ms N] [--refuse-connects ADDRESS]\n"
    "  --bus ADDRESS           the private bus to own org.bluez on (default: $DBUS_SYSTEM_BUS_ADDRESS)\n"
    "  --radio PATH            the simulated radio's socket (default: $ULVO_RADIO_SOCKET or\n"
    "                          <runtime>/radio.sock)\n"
    "  --no-adapter            run without an adapter (clients see Bluetooth as unsupported)\n"
    "  --powered-off           start with the adapter off\n"
    "  --resolve-delay-ms N    report services resolved N ms after a connection\n"
    "  --connect-timeout-ms N  give up a connect after N ms (default 5000)\n"
    "  --refuse-connects ADDRESS  turn down every connect to the device at AA:BB:CC:DD:EE:FF, as a\n"
    "                          device that rejects the phone does\n"
    "  --version, --help\n";

// Reads a whole decimal number from 0 to 600000, which as milliseconds is ten minutes. "12x" is
// refused because parsing stops at the x, and a number too large for long is refused because
// strtol then returns the largest long, which is above the limit.
std::optional<long> number(const char* text) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (!end || *end || v < 0 || v > 600000) return std::nullopt;
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  ProcessSignals::ignoreBrokenPipes();
  std::string busAddress;
  // Read before the options, so that --bus replaces the value from the environment.
  if (const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) busAddress = env;
  std::filesystem::path radioPath = RadioSocket::defaultPath();
  BluezStandInOptions options;
  std::optional<BluetoothAddress> refused;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option that needs a value but comes last matches none of the branches asking for
    // hasValue, and so ends in the unknown option message.
    const bool hasValue = i + 1 < argc;
    if (a == "--help" || a == "-h") {
      std::fputs(USAGE, stdout);
      return 0;
    } else if (a == "--version") {
      return printVersion("ulvo-bluez-standin");
    } else if (a == "--bus" && hasValue) {
      busAddress = argv[++i];
    } else if (a == "--radio" && hasValue) {
      radioPath = argv[++i];
    } else if (a == "--no-adapter") {
      options.adapter = false;
    } else if (a == "--powered-off") {
      options.powered = false;
    } else if (a == "--refuse-connects" && hasValue) {
      refused = parseAddress(argv[++i]);
      if (!refused) {
        std::fprintf(stderr, "ulvo-bluez-standin: bad address for %s\n%s", a.c_str(), USAGE);
        return 2;
      }
    } else if ((a == "--resolve-delay-ms" || a == "--connect-timeout-ms") && hasValue) {
      // The value is checked once for both delay options; the conditional expression below then
      // picks which field of the options receives it.
      auto ms = number(argv[++i]);
      if (!ms) {
        std::fprintf(stderr, "ulvo-bluez-standin: bad value for %s\n%s", a.c_str(), USAGE);
        return 2;
      }
      (a == "--resolve-delay-ms" ? options.servicesResolveDelay : options.connectTimeout) =
          std::chrono::milliseconds(*ms);
    } else {
      std::fprintf(stderr, "ulvo-bluez-standin: unknown option %s\n%s", a.c_str(), USAGE);
      return 2;
    }
  }
  // Checked after the whole command line is read, so an address from the environment and one from
  // --bus pass the same test. It has to come before the start, which is where the bus address is
  // put to use.
  if (busAddress.empty() || namesSystemBus(busAddress)) {
    std::fprintf(stderr,
                 "ulvo-bluez-standin: name a private bus with --bus or DBUS_SYSTEM_BUS_ADDRESS "
                 "(start one with: dbus-daemon --session --fork --print-address)\n");
    return 2;
  }

  // Signals are taken by sigwait below, never by a handler.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::string why;
  auto standIn = BluezStandIn::start(busAddress, RadioSocket::join(radioPath), options, &why);
  if (!standIn) {
    std::fprintf(stderr, "ulvo-bluez-standin: %s\n", why.c_str());
    return 1;
  }
  if (refused) {
    // The largest int serves as the number of connects to refuse, which in practice means every
    // one.
    standIn->refuseConnects(*refused, std::numeric_limits<int>::max(), "le-connection-abort-by-remote");
  }
  std::printf("ulvo-bluez-standin: org.bluez on %s, radio %s\n", busAddress.c_str(), radioPath.c_str());
  // Output to a pipe or file is buffered in blocks, so without the flush a script waiting for this
  // line would not see it while the process sleeps in sigwait.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stopSignals, &sig);
  std::printf("ulvo-bluez-standin: stopping\n");
  std::fflush(stdout);
  return 0;
}
