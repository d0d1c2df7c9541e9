/*
 * Checks that CastDiscovery reports the glasses whether they answer its beacon probes or appear
 * through mDNS, and that one run reports a host and port once. The first test lets a simulated
 * beacon answer across two network namespaces. The others isolate the beacon and publish services
 * through a fake DNS-SD, with a virtual clock for the resolve timeout. Finds arrive through the
 * main queue, so the tests have to run it before they look at the peers or the log.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "Cast/CastDiscovery.h"
#include "CastNetSupport.h"
#include "LogLines.h"
#include "NetNamespaces.h"
#include "Platform/Log/LinkLog.h"
#include "Platform/Network/FakeDnsSd.h"
#include "TestClock.h"
#include "Tools/GlassesSim/GlassesBeacon.h"

using namespace tavro;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> nsdLog() {
  return test::logLinesOf(CastDiscovery::TAG);
}

}  // namespace

TEST(CastDiscovery, FindsTheGlassesByTheirBeaconOncePerRun) {
  std::string why;
  auto lan = test::VethLan::make(&why);
  // Namespaces need rights that not every machine grants; there the test is skipped with the
  // reason.
  if (!lan) GTEST_SKIP() << why;
  LinkLog::clear();
  auto dnsSd = FakeDnsSd::install();  // nothing to browse: only the beacon can find them
  GlassesBeacon glasses("ulvo-sim", 5600, "Ulvo");
  {
    // A socket stays in the namespace it was opened in, so the glasses keep answering from theirs
    // after this scope ends.
    test::ScopedNetNamespace in(lan->glasses);
    ASSERT_TRUE(glasses.start());
  }
  test::ScopedNetNamespace in(lan->phone);
  auto discovery = CastDiscovery::make();
  std::vector<CastPeer> peers;
  discovery->onPeer = [&](const CastPeer& p) { peers.push_back(p); };
  discovery->start();
  ASSERT_TRUE(test::mainUntil([&] { return glasses.probesAnswered() == 3; }, 5000ms));
  // The condition is never true: this simply runs the main queue for 1.5 s, so that duplicates
  // from the second and third answers would have time to show up.
  test::mainUntil([] { return false; }, 1500ms);  // every answer has been read
  EXPECT_EQ(peers, (std::vector<CastPeer>{{test::VethLan::GLASSES, 5600, "Ulvo"}}));
  EXPECT_EQ(nsdLog(), std::vector<std::string>{"I found Ulvo at 10.77.0.2:5600 (beacon)"});
  discovery->stop();
  discovery->start();  // a new run reports it again
  ASSERT_TRUE(test::mainUntil([&] { return peers.size() == 2; }, 5000ms));
  discovery->stop();
  EXPECT_EQ(nsdLog().size(), 2u);
}

// The members are destroyed from the bottom up: discovery goes before the fake service and the
// clock, and the thread leaves the namespace before the namespace itself is released.
class FakedDnsSd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The beacon runs too: in a namespace of its own its broadcasts go nowhere.
    std::string why;
    auto ns = test::NetNamespace::fresh(&why);
    if (!ns) GTEST_SKIP() << why;
    isolated_ = std::move(*ns);
    in_ = std::make_unique<test::ScopedNetNamespace>(isolated_);
    LinkLog::clear();
    discovery = CastDiscovery::make();
    discovery->onPeer = [this](const CastPeer& p) { peers.push_back(p); };
  }
  void TearDown() override {
    // A skipped SetUp leaves this null, and TearDown still runs. Stopping here ends the search
    // before the members its callback uses are destroyed.
    if (discovery) discovery->stop();
  }
  static FakeDnsSd::Service service(std::string name, std::vector<Bytes> addresses, std::int64_t port) {
    FakeDnsSd::Service s;
    s.name = std::move(name);
    s.addresses = std::move(addresses);
    s.port = port;
    return s;
  }

  test::NetNamespace isolated_;
  std::unique_ptr<test::ScopedNetNamespace> in_;
  test::ScopedVirtualClock clock;
  std::shared_ptr<FakeDnsSd> dnsSd = FakeDnsSd::install();
  std::shared_ptr<CastDiscovery> discovery;
  std::vector<CastPeer> peers;
};

TEST_F(FakedDnsSd, ReportsEachHostAndPortOnce) {
  dnsSd->publish(service("Ulvo One", {socketAddressIPv6("fe80::1", 0), socketAddressIPv4("10.0.0.5", 0)}, 0));
  // The same host and port under another name, so it is dropped: the name plays no part in telling
  // endpoints apart.
  dnsSd->publish(service("Same place", {socketAddressIPv4("10.0.0.5", 5600)}, 5600));
  dnsSd->publish(service("Only v6", {socketAddressIPv6("fe80::2", 5600)}, 5600));
  dnsSd->publish(service("Other port", {socketAddressIPv4("10.0.0.5", 5700)}, 5700));
  discovery->start();
  DispatchQueue::drainMain();
  EXPECT_EQ(peers, (std::vector<CastPeer>{{"10.0.0.5", 5600, "Ulvo One"}, {"10.0.0.5", 5700, "Other port"}}));
  EXPECT_EQ(nsdLog(), (std::vector<std::string>{"I found Ulvo One at 10.0.0.5:5600 (mDNS)",
                                                "I found Other port at 10.0.0.5:5700 (mDNS)"}));
  // A service that appears later is reported too; one seen already is not.
  dnsSd->publish(service("Late", {socketAddressIPv4("10.0.0.9", 5600)}, 5600));
  dnsSd->publish(service("Ulvo One again", {socketAddressIPv4("10.0.0.5", 5600)}, 5600));
  DispatchQueue::drainMain();
  EXPECT_EQ(peers.size(), 3u);
  // After a stop, a new run reports every endpoint again.
  discovery->stop();
  discovery->start();
  DispatchQueue::drainMain();
  // Three from the first run and the same three again: two published at the start and the late
  // one.
  EXPECT_EQ(peers.size(), 6u);
}

TEST_F(FakedDnsSd, WithoutACallbackFindsAreStillLogged) {
  discovery->onPeer = nullptr;
  dnsSd->publish(service("Ulvo", {socketAddressIPv4("10.0.0.5", 5600)}, 5600));
  discovery->start();
  DispatchQueue::drainMain();
  EXPECT_EQ(nsdLog(), std::vector<std::string>{"I found Ulvo at 10.0.0.5:5600 (mDNS)"});
}

TEST_F(FakedDnsSd, FailuresAreWarnedAndTheSearchGoesOn) {
  dnsSd->refuseBrowsing(DnsSdError{-72008, "no permission"});
  discovery->start();
  DispatchQueue::drainMain();
  EXPECT_EQ(nsdLog(), std::vector<std::string>{"W browse failed: {errorCode = -72008; errorText = no permission} — "
                                               "is Local Network allowed for Ulvo Tavro?"});
  LinkLog::clear();
  dnsSd->refuseBrowsing(std::nullopt);
  auto silent = service("Mute", {socketAddressIPv4("10.0.0.6", 5600)}, 5600);
  silent.resolves = false;
  dnsSd->publish(silent);
  // Started again with no stop in between: a refused browse does not block the next attempt.
  discovery->start();
  DispatchQueue::drainMain();
  // 4.9 s passes in silence; the 0.1 s after it completes the 5 s a resolve is given.
  clock->advance(4900ms);
  EXPECT_TRUE(nsdLog().empty());
  clock->advance(100ms);
  EXPECT_EQ(nsdLog(),
            std::vector<std::string>{"W could not resolve Mute: {errorCode = -72007; errorText = timed out}"});
  EXPECT_TRUE(peers.empty());
}

TEST_F(FakedDnsSd, StopEndsThePendingResolves) {
  auto silent = service("Mute", {socketAddressIPv4("10.0.0.6", 5600)}, 5600);
  silent.resolves = false;
  dnsSd->publish(silent);
  discovery->start();
  DispatchQueue::drainMain();
  EXPECT_EQ(dnsSd->searching(), 1);
  EXPECT_EQ(dnsSd->resolvesStarted(), 1);
  // Ends the browse and the unanswered resolve together.
  discovery->stop();
  EXPECT_EQ(dnsSd->searching(), 0);
  EXPECT_EQ(dnsSd->resolvesStopped(), 1);
  // Goes past the 5 s timeout, at which a resolve still pending would have logged its warning.
  clock->advance(6s);
  EXPECT_TRUE(nsdLog().empty()) << "a stopped resolve never reports";
}
