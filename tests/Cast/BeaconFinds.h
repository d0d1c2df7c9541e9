// What the beacon tests share: the peers a beacon found, and the veth LAN they need.
#pragma once

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "Cast/CastPeer.h"
#include "NetNamespaces.h"

namespace tavro::test {

// What a beacon found, from its own thread.
struct BeaconFinds {
  std::mutex mutex;
  std::vector<CastPeer> peers;
  void add(const CastPeer& p) {
    std::lock_guard lock(mutex);
    peers.push_back(p);
  }
  std::vector<CastPeer> all() {
    std::lock_guard lock(mutex);
    return peers;
  }
  bool waitFor(std::size_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (all().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return all().size() >= n;
  }
};

}  // namespace tavro::test

// A veth LAN named `lan`, or the test is skipped with the reason.
#define NEED_LAN(lan)                   \
  std::string why;                      \
  auto lan = test::VethLan::make(&why); \
  if (!lan) GTEST_SKIP() << why;
