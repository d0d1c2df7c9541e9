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
