/*
 * Wraps the system calls for one UDP socket that broadcasts and listens. The order is `open`,
 * `setBeaconOptions`, `bind`, because the address reuse options must be set before binding. The
 * caller owns the descriptor and has to close it.
 */
#include "Platform/Network/Udp.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace tavro::Udp {

int open() {
  return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
}

void setBeaconOptions(int fd, int receiveTimeoutSeconds) {
  std::int32_t one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  // A time-out of 0 seconds means waiting without limit.
  timeval tv{receiveTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool bind(int fd, const std::string& host, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return false;
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

long sendTo(int fd, const std::string& text, const std::string& host, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  return ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

long receiveFrom(int fd, std::uint8_t* buffer, std::size_t size, sockaddr_in& source) {
  // Cleared first, so a failed receive does not leave an earlier sender's address behind.
  source = sockaddr_in{};
  socklen_t len = sizeof source;
  ssize_t n;
  do {
    n = ::recvfrom(fd, buffer, size, 0, reinterpret_cast<sockaddr*>(&source), &len);
  } while (n < 0 && errno == EINTR);
  // Only signals are retried: an expired time-out returns -1 with EAGAIN, which gives the caller's
  // loop a chance to stop. 0 can also be an empty datagram.
  return n;
}

void shutdownBoth(int fd) {
  ::shutdown(fd, SHUT_RDWR);
}

void close(int fd) {
  ::close(fd);
}

}  // namespace tavro::Udp
