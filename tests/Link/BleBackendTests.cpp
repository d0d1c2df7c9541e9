// The central's behaviour over both Bluetooth back ends: the simulated radio's own manager and
// BlueZ's, through a stand-in BlueZ on a private bus bridged onto the same radio. Everything
// runs in real time and waits on events with deadlines.
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <cstdlib>
#include <mutex>
#include <set>

#include "BackendFixture.h"
#include "Link/Wire.h"
#include "Platform/Bluetooth/BluetoothBackend.h"
#include "Platform/Strings/S.h"
#include "RoundTrip.h"
#include "ScopedEnv.h"

using namespace tavro;
using namespace tavro::test;
using namespace std::chrono_literals;

namespace {

// Nothing here may reach the machine's own system bus: a manager that fell back to it would
// find this dead address instead.
[[maybe_unused]] const bool NO_SYSTEM_BUS = [] {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/ulvo-tests-use-their-own-bus", 1);
  return true;
}();

const LinkModel FAST_LINK{15ms, 64, 128};

// Another program on the same bus running a discovery of its own, without a filter: BlueZ then
// lets every device into its tree, whatever this manager's filter says.
class OtherBusClient {
 public:
  explicit OtherBusClient(const std::string& address) {
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
        sd_bus_start(bus_) < 0) {
      return;
    }
    sd_bus_error e{};  // SD_BUS_ERROR_NULL, without the C compound literal
    ok_ = sd_bus_call_method(bus_, "org.bluez", "/org/bluez/hci0", "org.bluez.Adapter1", "SetDiscoveryFilter", &e,
                             nullptr, "a{sv}", 0) >= 0 &&
          sd_bus_call_method(bus_, "org.bluez", "/org/bluez/hci0", "org.bluez.Adapter1", "StartDiscovery", &e, nullptr,
                             "") >= 0;
    sd_bus_error_free(&e);
  }
  ~OtherBusClient() { sd_bus_flush_close_unref(bus_); }
  bool ok() const { return ok_; }

 private:
  sd_bus* bus_ = nullptr;
  bool ok_ = false;
};

class BleBackend : public BackendFixture {
 protected:
  // Sends a megabyte each way through the glasses' echo and checks both directions byte for byte.
  void roundTrip(GlassesSim& g, int mtu) {
    events->setLogMessages(false);
    events->takeMessages();
    RoundTrip trip(mtu);
    const std::size_t before = events->messagesSeen();
    ASSERT_TRUE(trip.sendAllInRealTime(*central, *events, 90s));
    ASSERT_TRUE(events->waitForMessages(before + trip.messages(), 60s)) << LinkLog::text();
    EXPECT_TRUE(trip.matches(g.received()));
    EXPECT_TRUE(trip.matches(events->takeMessages()));
    auto stats = radio->stats(g.identifier());
    EXPECT_EQ(stats.writesWithoutCredit, 0);
    EXPECT_EQ(stats.oversizeWrites, 0);
    EXPECT_EQ(stats.notifyWithoutCredit, 0);
  }

  // The round trip at MTU 185 and at 247, each with new glasses and a new central.
  void roundTripsAtBothMtus() {
    GlassesSimOptions o;
    o.link = FAST_LINK;
    for (int mtu : {185, 247}) {
      SCOPED_TRACE(mtu);
      dropCentralAndGlasses();
      o.mtu = mtu;
      o.address = randomAddress();
      auto& g = upWithPinnedGlasses(o);
      ASSERT_EQ(central->mtu(), mtu);
      roundTrip(g, mtu);
      if (HasFatalFailure()) return;
    }
  }

  void denyAccess() {
    if (!bluez()) {
      radio->setState(ManagerState::unauthorized);
      return;
    }
    standIn.reset();
    bus = std::make_unique<PrivateBus>(PrivateBus::Policy::denyBluez);
    startStandIn();
  }
};

// What only BlueZ does: its own states, its failed connects, late services, socket hang-ups.
class BluezBackend : public BleBackend {};

}  // namespace

TEST_P(BleBackend, ReportsTheStateAndFollowsThePowerSwitch) {
  auto& g = upWithPinnedGlasses();
  EXPECT_EQ(central->bluetoothState(), ManagerState::poweredOn);

  setPower(false);
  ASSERT_TRUE(waitFor("searching " + S::t("bt_off_blocker")));
  EXPECT_EQ(events->take(), (std::vector<std::string>{"down Bluetooth is off", "searching " + S::t("bt_off_blocker")}));
  EXPECT_EQ(central->bluetoothState(), ManagerState::poweredOff);
  EXPECT_TRUE(logged("I bluetooth OFF"));
  EXPECT_FALSE(central->ready());

  setPower(true);
  ASSERT_TRUE(waitFor("up Ulvo 185"));
  EXPECT_TRUE(logged("I bluetooth on"));
  EXPECT_TRUE(g.linked());
}

TEST_P(BleBackend, UnauthorizedAsksForAccess) {
  denyAccess();
  startCentral();
  ASSERT_TRUE(waitFor("searching allow Bluetooth for Ulvo Tavro")) << LinkLog::text();
  EXPECT_EQ(central->bluetoothState(), ManagerState::unauthorized);
  EXPECT_TRUE(logged("I bluetooth not allowed"));
}

TEST_P(BleBackend, ScanListsOnlyGlassesWithTheCompanionService) {
  auto& ours = addGlasses();
  GlassesSimOptions plain;
  plain.companionService = false;
  plain.localName = std::string("Speaker");
  plain.rssi = -40;  // stronger than ours: a missing filter would list it first
  auto& other = addGlasses(plain);
  std::unique_ptr<OtherBusClient> client;
  if (bluez()) {
    client = std::make_unique<OtherBusClient>(bus->address());
    ASSERT_TRUE(client->ok());
  }

  std::mutex lock;
  std::multiset<Uuid> sightings;
  makeCentral();
  central->setOnSeen([&](const std::vector<SeenGlasses>& list) {
    std::lock_guard guard(lock);
    for (auto& s : list) sightings.insert(s.id);
  });
  central->listGlasses(true);
  // Listing asks for every advertisement, so ours comes again and again.
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard guard(lock);
    return sightings.count(ours.identifier()) >= 3;
  }));
  std::this_thread::sleep_for(300ms);  // three more advertising rounds of the other device
  {
    std::lock_guard guard(lock);
    EXPECT_EQ(sightings.count(other.identifier()), 0u);
  }
  if (bluez()) {
    // BlueZ saw it for the other client, and the filter this manager set says what it wants.
    EXPECT_TRUE(standIn->hasDevice(addressOf(other)));
    auto filter = standIn->lastFilter();
    ASSERT_TRUE(filter);
    EXPECT_EQ(filter->uuids, std::vector<std::string>{Wire::service().lower()});
    EXPECT_EQ(filter->transport, "le");
    EXPECT_EQ(filter->duplicateData, true);
  }
  central.reset();  // before the list it fills goes
}

TEST_P(BleBackend, ASightingOfThePinnedGlassesLinksUp) {
  auto& g = addGlasses();
  pinInDefaults(g.identifier(), "Ulvo");  // pinned, but unknown to the phone: found by scanning
  startCentral();
  ASSERT_TRUE(waitFor("up Ulvo 185")) << LinkLog::text();
  auto lines = events->take();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "up Ulvo 185");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "searching looking for your glasses"), lines.end());
  // The identifier the phone pinned is the one the back end reports: it follows the address.
  EXPECT_EQ(central->pinnedId(), g.identifier());
  EXPECT_FALSE(logged("I Ulvo came back under a new identity — re-pinning"));
  EXPECT_EQ(central->describe().find("  sightings 0\n"), std::string::npos) << central->describe();
}

TEST_P(BleBackend, KnownPinnedGlassesLinkUpAndAgainAfterARestart) {
  auto& g = addGlasses();
  remember(g);
  pinInDefaults(g.identifier(), "Ulvo");
  startCentral();
  ASSERT_TRUE(waitFor("up Ulvo 185")) << LinkLog::text();
  EXPECT_TRUE(logged("I connect #1 to Ulvo"));
  EXPECT_TRUE(logged("I LINK IS UP with Ulvo (mtu 185)"));
  auto lines = events->take();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "searching looking for Ulvo"), lines.end());

  // A new process: the pinned identifier still names the same glasses.
  central.reset();
  LinkLog::clear();
  startCentral();
  ASSERT_TRUE(waitFor("up Ulvo 185")) << LinkLog::text();
  EXPECT_EQ(central->pinnedId(), g.identifier());
  EXPECT_TRUE(g.linked());
}

TEST_P(BleBackend, ARefusedConnectIsReportedAndTriedAgain) {
  auto& g = addGlasses();
  remember(g);
  pinInDefaults(g.identifier(), "Ulvo");
  refuseNextConnect(g, "refused by the glasses");
  startCentral();
  ASSERT_TRUE(waitUntil([] { return logged("W connect failed: refused by the glasses"); })) << LinkLog::text();
  const auto failed = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitFor("up Ulvo 185")) << LinkLog::text();
  EXPECT_GE(std::chrono::steady_clock::now() - failed, BleCentral::RETRY_AFTER_FAILED_CONNECT - 50ms);
  EXPECT_TRUE(logged("I connect #2 to Ulvo"));
  EXPECT_NE(central->describe().find("last error    connect failed: refused by the glasses\n"), std::string::npos);
}

TEST_P(BleBackend, HelloGoesOutAndComesBack) {
  auto& g = upWithPinnedGlasses();
  const Bytes hello = Wire::json({{"ver", Wire::version}});
  ASSERT_TRUE(central->send(Wire::HELLO, hello));
  ASSERT_TRUE(events->waitForMessages(1, DEADLINE));
  auto back = events->takeMessages();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].op, Wire::HELLO);
  auto got = g.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].op, Wire::HELLO);
  EXPECT_EQ(got[0].payload, hello);
}

TEST_P(BleBackend, AMegabyteEachWayArrivesWholeAtEitherMtu) {
  roundTripsAtBothMtus();
  if (bluez()) {
    // All of it went through the acquired sockets.
    auto s = standIn->stats();
    EXPECT_GT(s.socketWrites, 0u);
    EXPECT_GT(s.socketNotifications, 0u);
    EXPECT_EQ(s.valueWrites, 0u);
    EXPECT_EQ(s.valueNotifications, 0u);
  }
}

TEST_P(BleBackend, AFullLinkHoldsWritesBackWithoutLosingAny) {
  auto& g = upWithPinnedGlasses();
  events->setLogMessages(false);
  radio->holdCredits(g.identifier(), true);
  // About as many packets as the framer queues: far more than a socket or the credits hold.
  const Bytes payload = [] {
    Bytes b(4096);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return b;
  }();
  constexpr int MESSAGES = 40;
  for (int i = 0; i < MESSAGES; ++i) ASSERT_TRUE(central->send(Wire::ANSWER, payload));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(g.receivedMessages(), 0u);
  EXPECT_GT(central->backlog(), 0);

  radio->holdCredits(g.identifier(), false);
  ASSERT_TRUE(waitUntil([&] { return g.receivedMessages() == MESSAGES; }, 60s)) << g.receivedMessages();
  for (auto& m : g.received()) EXPECT_EQ(m.payload, payload);
  ASSERT_TRUE(events->waitForMessages(MESSAGES, 60s));
  EXPECT_EQ(radio->stats(g.identifier()).writesWithoutCredit, 0);
}

TEST_P(BleBackend, LinkLossReconnectsAfterTheBackOff) {
  auto& g = upWithPinnedGlasses();
  radio->dropLink(g.identifier(), "the connection timed out");
  ASSERT_TRUE(waitFor("down glasses stopped answering"));
  const auto down = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitFor("up Ulvo 185")) << LinkLog::text();
  EXPECT_GE(std::chrono::steady_clock::now() - down, BleCentral::RETRY_AFTER_DISCONNECT - 50ms);
  EXPECT_NE(central->describe().find("connects      2  drops 1\n"), std::string::npos) << central->describe();
}

TEST_P(BleBackend, WithdrawnServiceEndsTheLinkAndIsReported) {
  auto& g = upWithPinnedGlasses();
  g.withdrawService();
  ASSERT_TRUE(waitFor("down glasses disconnected")) << LinkLog::text();
  EXPECT_TRUE(logged("W the glasses withdrew the companion service — reconnecting"));
  ASSERT_TRUE(waitFor("searching connected, but these glasses are not running Ulvo's companion service"))
      << LinkLog::text();
}

INSTANTIATE_TEST_SUITE_P(Backends, BleBackend, ::testing::Values(Backend::sim, Backend::bluez), backendName);

// ---- BlueZ only

TEST_P(BluezBackend, NoBluezOrNoAdapterIsUnsupportedAndBluezComingBackResets) {
  standIn.reset();
  auto& g = addGlasses();
  pinInDefaults(g.identifier(), "Ulvo");
  startCentral();
  ASSERT_TRUE(waitUntil([] { return logged("I bluetooth unsupported"); })) << LinkLog::text();
  EXPECT_EQ(central->bluetoothState(), ManagerState::unsupported);

  BluezStandInOptions none;
  none.adapter = false;
  startStandIn(none);
  ASSERT_TRUE(waitUntil([] { return logged("I bluetooth resetting"); })) << LinkLog::text();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(central->bluetoothState(), ManagerState::unsupported);

  LinkLog::clear();
  standIn.reset();
  startStandIn();
  ASSERT_TRUE(waitFor("up Ulvo 185")) << LinkLog::text();
  auto log = centralLog();
  ASSERT_GE(log.size(), 2u);
  EXPECT_NE(std::find(log.begin(), log.end(), "I bluetooth resetting"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "I bluetooth on"), log.end());
}

TEST_P(BluezBackend, BluezRestartingTakesTheLinkDownAndItComesBack) {
  upWithPinnedGlasses();
  standIn.reset();
  ASSERT_TRUE(waitFor("down Bluetooth is off"));
  ASSERT_TRUE(waitUntil([] { return logged("I bluetooth resetting"); }));
  startStandIn();
  remember(*glasses.back());
  ASSERT_TRUE(waitFor("up Ulvo 185")) << LinkLog::text();
}

TEST_P(BluezBackend, AConnectWaitsThroughBluezGivingUp) {
  auto& g = addGlasses();
  remember(g);
  pinInDefaults(g.identifier(), "Ulvo");
  standIn->refuseConnects(addressOf(g), 3, "le-connection-abort-by-local");
  startCentral();
  ASSERT_TRUE(waitFor("up Ulvo 185")) << LinkLog::text();
  EXPECT_TRUE(logged("I connect #1 to Ulvo"));
  EXPECT_FALSE(logged("I connect #2 to Ulvo"));
  for (auto& line : centralLog()) EXPECT_EQ(line.rfind("W connect failed", 0), std::string::npos) << line;
  EXPECT_EQ(standIn->stats().connects, 4u);
}

TEST_P(BluezBackend, LateServicesAreWaitedFor) {
  standIn->setServicesResolveDelay(800ms);
  auto& g = addGlasses();
  remember(g);
  pinInDefaults(g.identifier(), "Ulvo");
  startCentral();
  ASSERT_TRUE(waitUntil([] { return logged("I connected — discovering the companion service"); }));
  const auto connected = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitFor("up Ulvo 185")) << LinkLog::text();
  EXPECT_GE(std::chrono::steady_clock::now() - connected, 700ms);
  EXPECT_NE(central->describe().find("last error    —\n"), std::string::npos);
}

TEST_P(BluezBackend, ServicesResolvingAgainEndLinkAndTheSocketsAreAcquiredAgain) {
  auto& g = upWithPinnedGlasses();
  standIn->refreshServices(addressOf(g));
  ASSERT_TRUE(waitFor("down glasses stopped answering"));
  ASSERT_TRUE(waitFor("up Ulvo 185")) << LinkLog::text();
  const auto before = standIn->stats();
  ASSERT_TRUE(central->send(Wire::HELLO, Wire::json(Wire::Dict::object())));
  ASSERT_TRUE(events->waitForMessages(1, DEADLINE));
  const auto after = standIn->stats();
  EXPECT_GT(after.socketWrites, before.socketWrites);
  EXPECT_GT(after.socketNotifications, before.socketNotifications);
}

TEST_P(BluezBackend, AHungUpSocketIsALinkLoss) {
  auto& g = upWithPinnedGlasses();
  standIn->hangUpSockets(addressOf(g));
  ASSERT_TRUE(waitFor("down glasses stopped answering"));
  ASSERT_TRUE(waitFor("up Ulvo 185")) << LinkLog::text();
  ASSERT_TRUE(central->send(Wire::HELLO, Wire::json(Wire::Dict::object())));
  EXPECT_TRUE(events->waitForMessages(1, DEADLINE));
}

TEST_P(BluezBackend, ARefusedAcquireWriteFallsBackToWriteValue) {
  standIn->failAcquireWrite(true);
  auto& g = upWithPinnedGlasses();
  EXPECT_EQ(central->mtu(), 185);  // from the characteristic's MTU, without a socket to say it
  ASSERT_TRUE(central->send(Wire::HELLO, Wire::json({{"ver", Wire::version}})));
  ASSERT_TRUE(events->waitForMessages(1, DEADLINE));
  EXPECT_EQ(g.received().size(), 1u);
  auto s = standIn->stats();
  EXPECT_GT(s.valueWrites, 0u);
  EXPECT_EQ(s.socketWrites, 0u);
  EXPECT_GT(s.socketNotifications, 0u);  // notifications still come on their socket
}

TEST_P(BluezBackend, AMegabyteEachWayThroughWriteValueAndStartNotify) {
  standIn->failAcquireWrite(true);
  standIn->failAcquireNotify(true);
  roundTripsAtBothMtus();
  auto s = standIn->stats();
  EXPECT_GT(s.valueWrites, 0u);
  EXPECT_GT(s.valueNotifications, 0u);
  EXPECT_EQ(s.socketWrites, 0u);
  EXPECT_EQ(s.socketNotifications, 0u);
}

INSTANTIATE_TEST_SUITE_P(Backends, BluezBackend, ::testing::Values(Backend::bluez), backendName);

// A central on the process's own back end says in the log which one it resolved to.
TEST(ProcessCentral, NamesTheBackEndItResolvedToInTheLog) {
  ScopedAppHome home;
  TempFolder folder("ulvo-radio");
  const std::string socket = (folder.path() / "radio.sock").string();
  ScopedEnv radioSocket("ULVO_RADIO_SOCKET", socket);
  {
    ScopedEnv choice(BluetoothBackendChoice::ENVIRONMENT, std::nullopt);
    LinkLog::clear();
    BleCentral central;  // run from the build tree: the radio, with nothing asked for
    EXPECT_EQ(logLinesOf("Bluetooth"), std::vector<std::string>{"I simulated radio at " + socket});
  }
  PrivateBus bus;
  ASSERT_TRUE(bus.up());
  auto radio = SimRadio::make();
  auto standIn = BluezStandIn::start(bus.address(), radio->connect());
  ASSERT_TRUE(standIn);
  ScopedEnv systemBus("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
  ScopedEnv choice(BluetoothBackendChoice::ENVIRONMENT, "auto");
  LinkLog::clear();
  BleCentral central;
  EXPECT_EQ(logLinesOf("Bluetooth"), std::vector<std::string>{"I BlueZ on the system bus"});
}
