#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace tavro {

// The glasses' side of the cast beacon: on UDP port 5602 it answers every "VEZIDIVE/1 PROBE"
// with "VEZIDIVE/1 ANNOUNCE <id> <port> <name>", and announces itself once when it starts. An
// answer goes to the probe's sender; the first announcement is a broadcast. Under
// ULVO_LAN=loopback it binds 127.255.255.255, as the phone's beacon does, and every line goes
// there instead: on Linux a datagram to one address reaches only one socket of a port-reuse
// group, a broadcast reaches all.
class GlassesBeacon final {
 public:
  GlassesBeacon(std::string id, std::uint16_t castPort, std::string name);
  ~GlassesBeacon();
  GlassesBeacon(const GlassesBeacon&) = delete;
  GlassesBeacon& operator=(const GlassesBeacon&) = delete;

  // False when the port cannot be had.
  bool start();
  void stop();
  int probesAnswered() const { return answered_; }
  std::string line() const;

 private:
  void run();

  const std::string id_;
  const std::uint16_t port_;
  const std::string name_;
  int fd_ = -1;
  std::atomic<bool> running_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

}  // namespace tavro
