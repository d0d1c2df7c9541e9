// UlvoTavroBroadcast: the screen-broadcast extension. The broadcast service starts it as a
// process of its own; it streams the screen and app audio to the glasses named in the app group.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Platform/Broadcast/BroadcastHost.h"
#include "Platform/System/ProcessSignals.h"
#include "ProjectVersion.h"
#include "UlvoTavroBroadcast/SampleHandler.h"

namespace {

const char* const USAGE =
    "usage: UlvoTavroBroadcast [--screen synthetic[:WxH]|x11] [--fps N] [--orientation N]\n"
    "                          [--audio tone[:HZ]|wav:PATH|monitor[:DEVICE]|none] [--mic tone|none]\n"
    "The screen-broadcast extension: the broadcast service starts it and speaks to it on its\n"
    "standard input and output; it casts the screen and the app's audio to the glasses named in\n"
    "the app group.\n"
    "  --screen      a synthetic picture (default 1179x2556) or the X11 display's screen\n"
    "  --fps N       frames per second, 1 to 240 (default 60)\n"
    "  --orientation N  the orientation the frames carry\n"
    "  --audio       the app audio: a tone (default 1000 Hz), a WAV file, the sound server's\n"
    "                capture of what apps play (or the named device), none\n"
    "  --mic         the microphone: a 440 Hz tone or none (default)\n"
    "  --version, --help\n";

void usage() {
  std::fputs(USAGE, stderr);
}

// Accepts sides from 1 to 8192, so "1280x720" gives 1280 and 720, while "1280" fails for lack of a
// second number. A failed parse may already have changed `w` or `h`, so the caller must not use
// them then.
bool parseSize(const std::string& s, int& w, int& h) {
  return std::sscanf(s.c_str(), "%dx%d", &w, &h) == 2 && w > 0 && h > 0 && w <= 8192 && h <= 8192;
}

}  // namespace

// Options are gathered first and sources built afterwards, so a repeated option takes its last
// value and an unknown one returns 2 before any source is opened.
int main(int argc, char** argv) {
  // A peer that resets a connection must never end the process; writes use MSG_NOSIGNAL too.
  tavro::ProcessSignals::ignoreBrokenPipes();

  tavro::BroadcastHost::Sources sources;
  std::string screen = "synthetic", audio = "tone", mic = "none";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the following argument by advancing `i`, so the loop does not read it as an option.
    // At the end of the line it yields an empty string.
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--help" || a == "-h") {
      std::fputs(USAGE, stdout);
      return 0;
    } else if (a == "--version") {
      return tavro::printVersion("UlvoTavroBroadcast");
    } else if (a == "--screen") {
      screen = value();
    } else if (a == "--fps") {
      sources.fps = std::atoi(value().c_str());
    } else if (a == "--orientation") {
      sources.orientation = std::int64_t(std::atoll(value().c_str()));
    } else if (a == "--audio") {
      audio = value();
    } else if (a == "--mic") {
      mic = value();
    } else {
      std::fprintf(stderr, "UlvoTavroBroadcast: unknown option %s\n", a.c_str());
      usage();
      return 2;
    }
  }
  // Text that is not a number, or a missing value, reads as 0 and so also ends up as 60.
  if (sources.fps < 1 || sources.fps > 240) sources.fps = 60;

  if (screen == "x11") {
    sources.screen = tavro::makeX11Screen();
    // Without a display the run goes on and the source stays null.
    if (!sources.screen) std::fprintf(stderr, "no X11 display with the shared-memory extension\n");
  } else if (screen.rfind("synthetic", 0) == 0) {
    int w = 1179, h = 2556;
    // "synthetic" has 9 characters, so the size starts at index 10, after the separator:
    // "synthetic:1280x720" parses "1280x720". Bare "synthetic" and "synthetic:" keep the default
    // size.
    if (screen.size() > 10 && !parseSize(screen.substr(10), w, h)) {
      usage();
      return 2;
    }
    sources.screen = std::make_unique<tavro::SyntheticScreen>(w, h);
  }
  if (audio.rfind("tone", 0) == 0) {
    // The frequency starts at index 5: "tone:440" gives 440 Hz. "tone", "tone:" and "tone:abc" all
    // give 1000 Hz, the last because `atof` returns 0. The value "none" matches no branch here, so
    // no app audio source is assigned.
    double hz = audio.size() > 5 ? std::atof(audio.c_str() + 5) : 1000.0;
    sources.app = std::make_unique<tavro::ToneAudio>(hz > 0 ? hz : 1000.0);
  } else if (audio.rfind("wav:", 0) == 0) {
    sources.app = tavro::makeWavAudio(audio.substr(4));
  } else if (audio.rfind("monitor", 0) == 0) {
    // The device name follows the 8 characters of "monitor:"; without one, an empty name is
    // passed.
    sources.app = tavro::makeMonitorAudio(audio.size() > 8 ? audio.substr(8) : "");
  }
  // `SampleHandler` drops microphone samples, so this source adds nothing to what is cast.
  if (mic == "tone") sources.mic = std::make_unique<tavro::ToneAudio>(440.0, 48000, 1);

  return tavro::BroadcastHost::runProcess(tavro::SampleHandler::make(), std::move(sources));
}
