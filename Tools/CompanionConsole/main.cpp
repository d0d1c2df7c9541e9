// ulvo-companion-console: the companion session in a terminal. It starts a session on the
// simulated radio shared through a Unix socket (serving the radio when no other process does),
// prints what the session hears and publishes, and takes commands from standard input.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "Assistant/Brain/PhoneBrain.h"
#include "Link/Companion.h"
#include "Link/PhoneLocation.h"
#include "Platform/Bluetooth/RadioSocket.h"
#include "Platform/Bluetooth/SimCentralManager.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Location/SimLocation.h"
#include "Platform/System/ProcessSignals.h"
#include "ProjectVersion.h"
#include "Tools/CompanionConsole/CompanionConsole.h"

using namespace tavro;
using namespace std::chrono_literals;

namespace {

// Keeps a text, its newline and the flush together when several threads print.
std::mutex outputLock;
// Ends both loops, the main one and the reader's. It is set by a signal, by the end of the input
// or by "quit".
std::atomic<bool> stopping{false};

// Adds a newline only where one is missing, so the help text, which ends in its own, gets no blank
// line after it.
void printLine(const std::string& line) {
  std::lock_guard guard(outputLock);
  std::fputs(line.c_str(), stdout);
  if (line.empty() || line.back() != '\n') std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Does nothing but set the flag, since little else may be done inside a signal handler. The loops
// see it when their current wait ends.
void onSignal(int) {
  stopping = true;
}

const char* USAGE =
    "usage: ulvo-companion-console [options]\n"
    "The phone's companion session in a terminal, on the simulated radio: run ulvo-glasses-sim\n"
    "beside it, then type \"pair\".\n"
    "  --radio PATH          the radio's socket (default $ULVO_RADIO_SOCKET or <runtime>/radio.sock)\n"
    "  --sim-location LAT,LON\n"
    "                        a simulated position walking north-east from there (permission Always)\n"
    "                        instead of this machine's location service\n"
    "  --version, --help\n";

// Both numbers must fill their side of the comma exactly. "48.1,11.5" passes, but "48.1, 11.5"
// fails because from_chars doesn't skip blanks. The range checks also turn away "nan", which
// compares false with every bound. On failure lat and lon may already have been written, so
// callers must go by the result.
bool parseLatLon(const std::string& text, double& lat, double& lon) {
  auto comma = text.find(',');
  if (comma == std::string::npos) return false;
  auto a = std::from_chars(text.data(), text.data() + comma, lat);
  auto b = std::from_chars(text.data() + comma + 1, text.data() + text.size(), lon);
  return a.ec == std::errc() && b.ec == std::errc() && a.ptr == text.data() + comma &&
         b.ptr == text.data() + text.size() && lat >= -90 && lat <= 90 && lon >= -180 && lon <= 180;
}

}  // namespace

int main(int argc, char** argv) {
  ProcessSignals::ignoreBrokenPipes();
  std::filesystem::path radio = RadioSocket::defaultPath();
  std::optional<std::pair<double, double>> simulated;
  for (int i = 1; i < argc; ++i) {
    std::string opt = argv[i];
    if (opt == "--help" || opt == "-h") {
      std::fputs(USAGE, stdout);
      std::fputs(CompanionConsole::help().c_str(), stdout);
      return 0;
    }
    if (opt == "--version") return printVersion("ulvo-companion-console");
    // An empty path isn't accepted and falls through to the unknown option message.
    if (opt == "--radio" && i + 1 < argc && argv[i + 1][0] != '\0') {
      radio = argv[++i];
    } else if (opt == "--sim-location" && i + 1 < argc) {
      double lat = 0, lon = 0;
      if (!parseLatLon(argv[++i], lat, lon)) {
        std::fprintf(stderr, "ulvo-companion-console: --sim-location needs LAT,LON in degrees\n");
        return 2;
      }
      simulated = std::make_pair(lat, lon);
    } else {
      std::fprintf(stderr, "ulvo-companion-console: unknown option %s\n%s", opt.c_str(), USAGE);
      return 2;
    }
  }
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  DispatchQueue::drainMain();  // this thread is the main thread

  std::shared_ptr<SimLocation> world;
  PhoneLocation::Parts locationParts;
  if (simulated) {
    world = SimLocation::make(LocationAuthorization::always);
    LocationFix start;
    start.latitude = simulated->first;
    start.longitude = simulated->second;
    start.horizontalAccuracy = 5;
    start.timestamp = Clock::shared().wallNow();
    // The walk starts from this same fix, so the last known position and the first steps agree.
    world->setLastKnown(start);
    world->walk(start, 1s, 1.4);
    locationParts.locations = world->factory();
  }
  // Without --sim-location the parts keep their defaults, which select the machine's own location
  // service.
  auto location = PhoneLocation::make(locationParts);

  PhoneBrain::installAsDefault();  // the session carries the real assistant
  Companion::Parts parts;
  // The path is captured by value, and the radio is joined when the factory's function is called,
  // not on this line.
  parts.central = SimCentralManager::factory([radio] { return RadioSocket::join(radio); });
  parts.location = location;
  auto companion = Companion::make(parts);
  // Created before the session starts, so its subscriptions are in place for whatever start()
  // publishes.
  CompanionConsole console(companion, printLine);
  printLine("ulvo-companion-console on " + radio.string() + " (help lists the commands)");
  companion->start();

  // Reads standard input on its own thread, so that waiting for a person doesn't hold up the main
  // queue. It never calls the console directly but posts each line to the main queue.
  std::thread reader([&] {
    std::string line;
    char buffer[512];
    while (!stopping) {
      pollfd in{STDIN_FILENO, POLLIN, 0};
      // Waits at most 200 ms, so the thread notices stopping without any input. A blocking read
      // here could leave the join below waiting for another key press.
      if (::poll(&in, 1, 200) <= 0) continue;
      ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) {
        stopping = true;  // the input ended
        return;
      }
      line.append(buffer, static_cast<std::size_t>(n));
      // One read may bring several lines or part of one. After "scan on\nsta" the first line is
      // posted and "sta" stays until its newline comes.
      for (std::size_t end; (end = line.find('\n')) != std::string::npos; line.erase(0, end + 1)) {
        // The text is copied because line changes right after. The console is captured by
        // reference, which holds because main joins this thread and drains the queue before the
        // console goes out of scope.
        DispatchQueue::main().async([&console, text = line.substr(0, end)] {
          std::string reply = console.command(text);
          if (!reply.empty()) printLine(reply);
          if (console.quitting()) stopping = true;
        });
      }
    }
  });
  while (!stopping) DispatchQueue::drainMainWaiting(100ms);
  // Joined first, so nothing more can be posted. The drain after it then runs commands still
  // queued, as when piped input ends before the main loop has reached its last lines.
  reader.join();
  DispatchQueue::drainMain();
  return 0;
}
