#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavro {

// Thin BSD-socket calls for the cast beacon's UDP socket: descriptors stay plain ints, results
// are the system's (-1 and errno on failure).
namespace Udp {

// An IPv4 datagram socket.
int open();
// SO_REUSEADDR, SO_REUSEPORT and SO_BROADCAST on (each result ignored), then a receive time-out.
void setBeaconOptions(int fd, int receiveTimeoutSeconds);
// Binds to a dotted IPv4 address (0.0.0.0 for every address) at `port`; false on failure, also
// for a text that is no address.
bool bind(int fd, const std::string& host, std::uint16_t port);
// Sends `text` (no terminator) to a dotted IPv4 address; the result is the system's.
long sendTo(int fd, const std::string& text, const std::string& host, std::uint16_t port);
// One datagram into `buffer` (cut to `size`); the sender's address into `source`.
long receiveFrom(int fd, std::uint8_t* buffer, std::size_t size, sockaddr_in& source);
// Wakes a thread waiting in receiveFrom on `fd` (the result, ENOTCONN for UDP, is ignored).
void shutdownBoth(int fd);
void close(int fd);

}  // namespace Udp

}  // namespace tavro
