#pragma once

#include <netinet/in.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Cast/CastNet.h"
#include "Cast/CastPeer.h"

namespace tavro {

// Finds the glasses' cast endpoint without DNS-SD: broadcasts "VEZIDIVE/1 PROBE" three times on
// UDP port 5602 and then listens there for ANNOUNCE lines ("VEZIDIVE/1 ANNOUNCE <any> <port>
// <name…>"), whose sender address is the glasses' address. Each accepted line goes to `onPeer` on
// the beacon's own thread "vezidive-beacon". Discovery makes a new beacon for every run.
//
// The found address is where the phone's screen goes, so the beacon hears only the local
// network: on a real one its socket binds every address (the glasses may broadcast their
// ANNOUNCE) and lines from senders outside the subnet of the phone's Wi-Fi address are dropped
// (all of them while the phone has no such address); under ULVO_LAN=loopback it binds the
// loopback broadcast, which no other host can reach.
class CastBeacon final : public std::enable_shared_from_this<CastBeacon> {
 public:
  static constexpr const char* magic = "VEZIDIVE/1";
  static constexpr const char* PROBE = "VEZIDIVE/1 PROBE";
  static constexpr std::size_t MAX_DATAGRAM = 512;
  using OnPeer = std::function<void(const CastPeer&)>;

  static std::shared_ptr<CastBeacon> make(OnPeer onPeer);
  CastBeacon(const CastBeacon&) = delete;
  CastBeacon& operator=(const CastBeacon&) = delete;

  // Opens and binds the socket and starts the thread; without a socket (or a bind) it stays
  // idle and says nothing. At most once per beacon.
  void start();
  // Marks it stopped and wakes its thread, which closes the socket as it leaves. Harmless on a
  // beacon that never ran or has stopped.
  void stop();
  bool isRunning() const;

  // The peer a datagram's bytes (already cut to 512) name when it came from `source`; none when
  // it is no ANNOUNCE line.
  static std::optional<CastPeer> parse(const std::uint8_t* data, std::size_t count, const sockaddr_in& source);
  // Whether a line from `source` is heard when the phone's address is `lan` (none: no address).
  static bool hears(const std::optional<CastNet::WifiAddress>& lan, const sockaddr_in& source);

 private:
  explicit CastBeacon(OnPeer onPeer) : onPeer_(std::move(onPeer)) {}
  static void send(int socket, const std::string& text, const std::string& address);
  // `lan`: the subnet senders must be in; none on loopback, where every sender is this machine.
  void loop(int socket, bool anySender, const std::optional<CastNet::WifiAddress>& lan);
  // Whether the beacon runs, and on this socket.
  bool runsOn(int socket) const;

  const OnPeer onPeer_;
  mutable std::mutex lock_;  // fd_ and running_
  std::condition_variable stopped_;
  int fd_ = -1;
  bool running_ = false;
};

}  // namespace tavro
