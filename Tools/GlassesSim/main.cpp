// ulvo-glasses-sim: a simulated pair of glasses on the radio shared through a Unix socket. It
// serves the radio when no other process does, or joins the one that does; when that process
// ends it takes the radio over or joins the one that did. It advertises the companion service and
// speaks the glasses' side of the protocol (or, with --echo, echoes what the phone sends) until it
// is told to stop; lines typed on standard input are its commands.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Link/Wire.h"
#include "Platform/Bluetooth/RadioSocket.h"
#include "Platform/Bluetooth/SharedRadio.h"
#include "Platform/Storage/AppPaths.h"
#include "Platform/System/ProcessSignals.h"
#include "ProjectVersion.h"
#include "Tools/GlassesSim/GlassesCast.h"
#include "Tools/GlassesSim/GlassesProtocol.h"
#include "Tools/GlassesSim/GlassesSim.h"
#include "Tools/GlassesSim/GlassesSimArgs.h"

using namespace tavro;

namespace {

std::mutex outputLock;

void printLine(const std::string& line) {
  std::lock_guard guard(outputLock);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The protocol and the commands typed on standard input, read until the program stops.
class GlassesCommandLine {
 public:
  GlassesCommandLine(GlassesSim& glasses, const GlassesSimArgs& args) {
    if (args.echoMode) return;
    protocol_ = GlassesProtocol::attach(glasses, args.protocol);
    if (args.verbose) {
      protocol_->setPrinter(printLine);
      glasses.setOnSubscribed([] { printLine("the phone subscribed"); });
    } else {
      // Every message is printed with --verbose; without it the assistant's replies still are.
      protocol_->setReplyPrinter(printLine);
    }
    reader_ = std::thread([this] { read(); });
  }
  ~GlassesCommandLine() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }

 private:
  void read() {
    std::string line;
    char buffer[512];
    while (!stop_) {
      pollfd in{STDIN_FILENO, POLLIN, 0};
      if (::poll(&in, 1, 200) <= 0) continue;
      ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) return;  // no more input: keep running without it
      line.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; (end = line.find('\n')) != std::string::npos; line.erase(0, end + 1)) {
        std::string reply = protocol_->command(line.substr(0, end));
        if (!reply.empty()) printLine(reply);
      }
    }
  }

  std::shared_ptr<GlassesProtocol> protocol_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

void say(const std::string& line) {
  printLine("ulvo-glasses-sim: " + line);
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
  if (args->version) return printVersion("ulvo-glasses-sim");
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

  // The glasses' cast endpoint, driven by the phone's CAST messages; made before the glasses, so
  // it outlives every message they deliver.
  GlassesCast cast({}, [](const std::string& line) { say(line); });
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
    if (m.op == Wire::CAST) cast.handle(m.payload);
    if (!record.is_open()) return;
    // One record per message: type, 32-bit big-endian length, payload. Messages come one at a
    // time, on the glasses' queue.
    Bytes head{m.op};
    appendBE(head, static_cast<std::uint32_t>(m.payload.size()));
    record.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
    record.write(reinterpret_cast<const char*>(m.payload.data()), static_cast<std::streamsize>(m.payload.size()));
    record.flush();
  });
  std::optional<GlassesCommandLine> commandLine;
  commandLine.emplace(*glasses, *args);

  say(args->options.localName.value_or("(no name)") + " as " + glasses->identifier().upper() + " (" +
      formatAddress(args->options.address) + ")");

  int sig = 0;
  sigwait(&stopSignals, &sig);
  const auto messages = glasses->receivedMessages();
  const auto bytes = glasses->receivedBytes();
  commandLine.reset();
  glasses.reset();
  // A clean exit leaves no socket behind; the other processes take the radio over.
  radio->stop();
  say("stopping after " + std::to_string(messages) + " messages (" + std::to_string(bytes) + " bytes)");
  return 0;
}
