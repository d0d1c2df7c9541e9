// ulvo-glasses-sim: a simulated pair of glasses on the radio shared through a Unix socket. It
// serves the radio when no other process does, or joins the one that does; when that process
// ends it takes the radio over or joins the one that did. It advertises the companion service and
// echoes and records what the phone sends until it is told to stop.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "Platform/Bluetooth/RadioSocket.h"
#include "Platform/Bluetooth/SharedRadio.h"
#include "Platform/Storage/AppPaths.h"
#include "Platform/System/ProcessSignals.h"
#include "Tools/GlassesSim/GlassesSim.h"
#include "Tools/GlassesSim/GlassesSimArgs.h"

using namespace tavro;

namespace {

void say(const std::string& line) {
  std::printf("ulvo-glasses-sim: %s\n", line.c_str());
  std::fflush(stdout);
}

std::string describe(const SharedRadio::Event& e) {
  switch (e.kind) {
    case SharedRadio::Event::Kind::serving: return "serving the radio at " + e.path.string();
    case SharedRadio::Event::Kind::joined: return "joined the radio at " + e.path.string();
    case SharedRadio::Event::Kind::lost:
      return "the radio at " + e.path.string() + " went away; taking it over or rejoining";
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  ProcessSignals::ignoreBrokenPipes();
  std::string error;
  auto args = GlassesSimArgs::parse(argc, argv, &error);
  if (!args) {
    std::fprintf(stderr, "ulvo-glasses-sim: %s\n%s", error.c_str(), GlassesSimArgs::usage().c_str());
    return 2;
  }
  if (args->help) {
    std::fputs(GlassesSimArgs::usage().c_str(), stdout);
    return 0;
  }
  if (args->radioPath.empty()) {
    try {
      args->radioPath = RadioSocket::defaultPath();
    } catch (const AppPaths::NoHomeFolder& e) {
      std::fprintf(stderr, "ulvo-glasses-sim: no place for the radio's socket: %s\n", e.what());
      return 1;
    }
  }

  // Signals are taken by sigwait below, never by a handler.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::ofstream record;
  if (!args->recordPath.empty()) {
    record.open(args->recordPath, std::ios::binary | std::ios::trunc);
    if (!record) {
      std::fprintf(stderr, "ulvo-glasses-sim: cannot write %s\n", args->recordPath.c_str());
      return 1;
    }
  }

  auto radio = SharedRadio::at(args->radioPath);
  radio->addListener([](const SharedRadio::Event& e) { say(describe(e)); });
  auto connection = radio->connect(&error);
  if (!connection) {
    std::fprintf(stderr, "ulvo-glasses-sim: cannot serve or join the radio at %s: %s\n", args->radioPath.c_str(),
                 error.c_str());
    return 1;
  }
  auto glasses = std::make_unique<GlassesSim>(connection, args->options);
  glasses->setOnMessage([&](const Framer::Message& m) {
    if (!record.is_open()) return;
    // One record per message: type, 32-bit big-endian length, payload. Messages come one at a
    // time, on the glasses' queue.
    Bytes head{m.op};
    appendBE(head, static_cast<std::uint32_t>(m.payload.size()));
    record.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
    record.write(reinterpret_cast<const char*>(m.payload.data()), static_cast<std::streamsize>(m.payload.size()));
    record.flush();
  });

  say(args->options.localName.value_or("(no name)") + " as " + glasses->identifier().upper() + " (" +
      formatAddress(args->options.address) + ")");

  int sig = 0;
  sigwait(&stopSignals, &sig);
  const auto messages = glasses->receivedMessages();
  const auto bytes = glasses->receivedBytes();
  glasses.reset();
  // A clean exit leaves no socket behind; the other processes take the radio over.
  radio->stop();
  say("stopping after " + std::to_string(messages) + " messages (" + std::to_string(bytes) + " bytes)");
  return 0;
}
