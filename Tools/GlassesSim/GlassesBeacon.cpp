/*
 * Answers UDP probes from a thread of its own. start binds the socket, broadcasts one line and
 * launches run, which replies until stop clears running_, shuts the socket down and joins the
 * thread. The greeting and the replies come from the same line(), so both carry the same id, port
 * and name.
 */
#include "Tools/GlassesSim/GlassesBeacon.h"

#include <arpa/inet.h>
#include <poll.h>

#include <string_view>

#include "Cast/CastShared.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Network/Lan.h"
#include "Platform/Network/Udp.h"

namespace tavro {

GlassesBeacon::GlassesBeacon(std::string id, std::uint16_t castPort, std::string name)
    : id_(std::move(id)), port_(castPort), name_(std::move(name)) {}

GlassesBeacon::~GlassesBeacon() {
  stop();
}

std::string GlassesBeacon::line() const {
  return "VEZIDIVE/1 ANNOUNCE " + id_ + " " + std::to_string(port_) + " " + name_;
}

bool GlassesBeacon::start() {
  if (running_) return true;
  fd_ = Udp::open();
  if (fd_ < 0) return false;
  Udp::setBeaconOptions(fd_, 1);
  if (!Udp::bind(fd_, Lan::beaconAddress(), CastShared::beaconPort)) {
    Udp::close(fd_);
    fd_ = -1;
    return false;
  }
  // Set before the thread starts, since run would otherwise find it false and return at once.
  running_ = true;
  Udp::sendTo(fd_, line(), Lan::broadcastAddress(), CastShared::beaconPort);
  thread_ = startNamedThread("glasses-beacon", [this] { run(); });
  return true;
}

void GlassesBeacon::stop() {
  if (!running_.exchange(false)) return;
  Udp::shutdownBoth(fd_);
  if (thread_.joinable()) thread_.join();
  // Closed only after the join, because run still uses the descriptor until then.
  Udp::close(fd_);
  fd_ = -1;
}

void GlassesBeacon::run() {
  std::uint8_t buffer[512];
  while (running_) {
    sockaddr_in source{};
    long n = Udp::receiveFrom(fd_, buffer, sizeof buffer, source);
    if (n <= 0) continue;
    std::string_view text(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
    if (text != "VEZIDIVE/1 PROBE") continue;
    char from[16] = {};
    ::inet_ntop(AF_INET, &source.sin_addr, from, sizeof from);
    // The reply goes to the fixed beacon port, not to the port the probe came from.
    Udp::sendTo(fd_, line(), Lan::loopback() ? Lan::broadcastAddress() : std::string(from), CastShared::beaconPort);
    ++answered_;
  }
}

}  // namespace tavro
