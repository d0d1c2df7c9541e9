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
#include "ScopedEnv.h"

namespace tavro::test {

// Sets ULVO_LAN=loopback for the life of the object, and puts back what was there.
class ScopedLoopbackLan : public ScopedEnv {
 public:
  ScopedLoopbackLan() : ScopedEnv("ULVO_LAN", "loopback") {}
};

// Drains the main queue until `done` holds (real time, at most `timeout`).
inline bool mainUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
  return DispatchQueue::runMainUntil(done, timeout);
}

}  // namespace tavro::test
