#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

#include "Platform/Dispatch/DispatchQueue.h"

namespace tavro::test {

// A loopback TCP port that nothing listens on right now.
inline std::uint16_t freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Sets ULVO_LAN=loopback for the life of the object.
class ScopedLoopbackLan {
 public:
  ScopedLoopbackLan() { ::setenv("ULVO_LAN", "loopback", 1); }
  ~ScopedLoopbackLan() { ::unsetenv("ULVO_LAN"); }
};

// Drains the main queue until `done` holds (real time, at most `timeout`).
inline bool mainUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
  return DispatchQueue::runMainUntil(done, timeout);
}

}  // namespace tavro::test
