#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "BeaconFinds.h"
#include "Cast/CastBeacon.h"
#include "Cast/CastShared.h"
#include "NetNamespaces.h"
#include "Tools/GlassesSim/GlassesBeacon.h"

using namespace tavro;
using namespace std::chrono_literals;

TEST(CastBeacon, ProbeAndAnnounceBetweenTwoNamespaces) {
  NEED_LAN(lan);
  GlassesBeacon glasses("ulvo-sim", 5600, "Living Room");
  {
    test::ScopedNetNamespace in(lan->glasses);
    ASSERT_TRUE(glasses.start());
  }
  test::BeaconFinds finds;
  auto beacon = CastBeacon::make([&](const CastPeer& p) { finds.add(p); });
  {
    test::ScopedNetNamespace in(lan->phone);
    beacon->start();
  }
  ASSERT_TRUE(beacon->isRunning());
  // Three probes leave in the first 0.6 s; each gets an answer, read once listening starts.
  ASSERT_TRUE(finds.waitFor(3));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(glasses.probesAnswered(), 3);
  for (const auto& p : finds.all()) EXPECT_EQ(p, (CastPeer{test::VethLan::GLASSES, 5600, "Living Room"}));
  beacon->stop();
  EXPECT_FALSE(beacon->isRunning());
  // The port is free again once the thread has closed its socket: a plain socket can take it.
  test::ScopedNetNamespace in(lan->phone);
  bool bound = false;
  for (int i = 0; i < 100 && !bound; ++i) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(CastShared::beaconPort);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (!bound) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(bound);
}

TEST(CastBeacon, AStopDuringTheProbesSendsNoMore) {
  NEED_LAN(lan);
  GlassesBeacon glasses("ulvo-sim", 5600, "G");
  {
    test::ScopedNetNamespace in(lan->glasses);
    ASSERT_TRUE(glasses.start());
  }
  auto beacon = CastBeacon::make(nullptr);
  {
    test::ScopedNetNamespace in(lan->phone);
    beacon->start();
  }
  beacon->stop();
  std::this_thread::sleep_for(1200ms);
  EXPECT_LE(glasses.probesAnswered(), 1);
}

TEST(CastBeacon, APortHeldWithoutReuseLeavesItIdle) {
  NEED_LAN(lan);
  GlassesBeacon glasses("ulvo-sim", 5600, "G");
  {
    test::ScopedNetNamespace in(lan->glasses);
    ASSERT_TRUE(glasses.start());
  }
  test::ScopedNetNamespace in(lan->phone);
  int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(CastShared::beaconPort);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto beacon = CastBeacon::make(nullptr);
  beacon->start();
  EXPECT_FALSE(beacon->isRunning());
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(glasses.probesAnswered(), 0);
  ::close(holder);
}

namespace {
std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

bool settlesAt(std::size_t n) {
  for (int i = 0; i < 300; ++i) {
    if (openDescriptors() == n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}
}  // namespace

// Stopped and started again: the first thread leaves at once and closes its own socket, the second
// probes and hears answers, and after the last stop no socket is left open.
TEST(CastBeacon, StartedAgainTheOldSocketIsClosedAndTheNewOneListens) {
  NEED_LAN(lan);
  GlassesBeacon glasses("ulvo-sim", 5600, "G");
  {
    test::ScopedNetNamespace in(lan->glasses);
    ASSERT_TRUE(glasses.start());
  }
  test::BeaconFinds finds;
  auto beacon = CastBeacon::make([&](const CastPeer& p) { finds.add(p); });
  test::ScopedNetNamespace in(lan->phone);
  const std::size_t before = openDescriptors();
  beacon->start();
  ASSERT_TRUE(finds.waitFor(3)) << "each of the three probes is answered";
  beacon->stop();
  // Counted before the new beacon starts: its answers may be read before the old thread has
  // closed its socket.
  const std::size_t found = finds.all().size();
  beacon->start();
  ASSERT_TRUE(beacon->isRunning());
  EXPECT_TRUE(settlesAt(before + 1)) << openDescriptors() - before << " sockets open";
  EXPECT_TRUE(finds.waitFor(found + 3)) << "the second beacon's probes were not answered";
  beacon->stop();
  EXPECT_TRUE(settlesAt(before)) << openDescriptors() - before << " sockets open";
}
