/*
 * Runs a simulated central manager and a simulated peripheral against each other over one
 * in-process radio, on a virtual clock that moves only when a test calls `run`. Most tests open
 * the peripheral and the manager, bring up a link with `connectAndSubscribe`, then act on one end
 * and compare the lines that the recorders at both ends wrote. Taking the lines empties a
 * recorder, so each comparison covers what happened since the last one. Expected times follow from
 * advertisements every 100 ms and connection events every 15 ms, which makes the length of each
 * `run` part of the check.
 */
#include <gtest/gtest.h>

#include "Platform/Bluetooth/SimCentralManager.h"
#include "Platform/Bluetooth/SimPeripheral.h"
#include "Platform/Bluetooth/SimRadio.h"
#include "RadioRecorder.h"
#include "TestClock.h"

using namespace tavro;
using namespace tavro::test;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

namespace {

// The members are public because one test passes the fixture to lambdas as a `SimRadioTest&`, and
// a derived test class cannot reach protected members through a reference to its base.
class SimRadioTest : public ::testing::Test {
 public:
  // Both ends closed and every queue idle before the recorders go.
  void TearDown() override {
    peripheral.reset();
    manager.reset();
    clock->settle();
  }
  void openManager(const std::string& restoreId = "") {
    CentralOptions options;
    options.restoreIdentifier = restoreId;
    manager = std::make_unique<SimCentralManager>(radio->connect(), central, phoneQueue, options);
    central.manager = manager.get();
    // The manager reports its state only after this delay, 5 ms as the recorded "+5 state 5"
    // shows. Requests made earlier would be ignored.
    run(SimRadio::STATE_REPORT_DELAY);
  }
  // The reference returned is good until `peripheral` is reset or replaced. Settling finishes the
  // queued work without moving the time, so advertising counts from the moment of this call.
  SimPeripheral& openPeripheral(int mtu = 185, LinkModel link = {}) {
    SimPeripheral::Config config;
    config.name = "Dev";
    config.preferredMtu = mtu;
    config.link = link;
    peripheral = std::make_unique<SimPeripheral>(radio->connect(), config, device, deviceQueue);
    peripheral->publish(testDatabase());
    peripheral->startAdvertising("Dev", {SERVICE}, -50);
    clock->settle();
    return *peripheral;
  }
  // Scans, connects and subscribes to the up characteristic; returns the central's peripheral.
  std::shared_ptr<Peripheral> connectAndSubscribe() {
    // A peripheral found earlier is used again without a scan, so a test can call this repeatedly
    // to reconnect after a link has ended.
    if (!central.peripheral()) {
      manager->scanForPeripherals({SERVICE}, {});
      // One advertising interval, enough to hear the peripheral once.
      run(100ms);
      manager->stopScan();
    }
    auto p = central.peripheral();
    EXPECT_TRUE(p);
    if (!p) return nullptr;
    manager->connect(p);
    // Covers the wait for the next advertisement, up to 100 ms, and the connection interval after
    // it.
    run(200ms);
    p->discoverServices({});
    // Each request over the link is answered after one connection interval of 15 ms; 20 ms leaves
    // a little room.
    run(20ms);
    p->discoverCharacteristics({}, p->services().at(0));
    run(20ms);
    p->setNotifyValue(true, p->services().at(0)->characteristic(UP));
    run(20ms);
    EXPECT_EQ(p->state(), PeripheralState::connected);
    // Both logs are emptied so that the tests compare only what happens after the setup.
    central.take();
    device.take();
    return p;
  }
  std::shared_ptr<Characteristic> down(const std::shared_ptr<Peripheral>& p) {
    // Works only while the services are discovered: `at(0)` throws once the link has ended and the
    // list is empty.
    return p->services().at(0)->characteristic(DOWN);
  }
  void run(Duration d) { clock->advance(d); }

  ScopedVirtualClock clock;
  std::shared_ptr<SimRadio> radio = SimRadio::make();
  DispatchQueue phoneQueue{"phone"};
  DispatchQueue deviceQueue{"device"};
  CentralRecorder central{phoneQueue, *clock};
  PeripheralRecorder device;
  std::unique_ptr<SimCentralManager> manager;
  std::unique_ptr<SimPeripheral> peripheral;
};

}  // namespace

TEST_F(SimRadioTest, CallbacksComeOnTheManagersQueueInOrderAndInTime) {
  openPeripheral();  // advertises at 100, 200, ... ms
  openManager();
  EXPECT_EQ(manager->state(), ManagerState::poweredOn);
  manager->scanForPeripherals({SERVICE}, {});
  EXPECT_TRUE(manager->isScanning());
  run(100ms);
  auto p = central.peripheral();
  ASSERT_TRUE(p);
  // Both ends derive the same identifier for the device.
  EXPECT_EQ(p->identifier(), peripheral->identifier());
  EXPECT_EQ(p->name(), "Dev");
  manager->connect(p);
  EXPECT_EQ(p->state(), PeripheralState::connecting);
  // The clock stands at 105 ms here and moves to 215 ms, exactly when the connection is due: 200 +
  // 15.
  run(110ms);  // the next advertisement at 200 ms, then one connection interval
  p->discoverServices({SERVICE});
  run(15ms);
  p->discoverCharacteristics({UP, DOWN}, p->services().at(0));
  run(15ms);
  p->setNotifyValue(true, p->services().at(0)->characteristic(UP));
  run(15ms);
  // From the connection at 215 ms every answer takes one interval of 15 ms: services at 230,
  // characteristics at 245, the subscription at 260. The number after "services" or
  // "characteristics" is how many were found, and "-" stands for no error.
  EXPECT_EQ(central.take(), (Lines{"+5 state 5", "+100 discovered Dev -50", "+215 connected", "+230 services 1 -",
                                   "+245 characteristics 2 -", "+260 notifying on -"}));
  EXPECT_EQ(device.take(), (Lines{"up 185", "subscribed on"}));
  EXPECT_EQ(p->state(), PeripheralState::connected);
}

TEST_F(SimRadioTest, AScanReportsOncePerScanUnlessDuplicatesAreAllowed) {
  openPeripheral();
  openManager();
  central.take();
  const struct {
    std::vector<Uuid> filter;
    bool duplicates;
    // Each scan lasts 1 s and spans ten advertisements. Without duplicates one of them is
    // reported, with duplicates all ten; an empty filter lets every device through, and a filter
    // for a service that is not advertised lets none.
    std::size_t reports;
  } cases[] = {{{SERVICE}, false, 1}, {{SERVICE}, true, 10}, {{}, false, 1}, {{OTHER}, true, 0}};
  for (const auto& c : cases) {
    // Each pass is a new scan, so the device counts as unseen again and is reported although an
    // earlier pass found it.
    manager->scanForPeripherals(c.filter, ScanOptions{c.duplicates});
    run(1s);
    manager->stopScan();
    EXPECT_FALSE(manager->isScanning());
    EXPECT_EQ(central.take().size(), c.reports) << c.duplicates;
  }
  // Ten more advertisements go by after the last scan was stopped, and none may be reported.
  run(1s);
  EXPECT_EQ(central.take(), Lines{});
}

TEST_F(SimRadioTest, TheMtuIsThePeripheralsWishWithinTheBounds) {
  openManager();
  // Wished and resulting MTU: values below 23 are raised to it and values above 517 lowered to it,
  // while those between are taken as they are.
  const std::pair<int, int> cases[] = {{10, 23}, {23, 23}, {100, 100}, {185, 185}, {517, 517}, {600, 517}};
  for (auto [wish, mtu] : cases) {
    openPeripheral(wish);
    manager->scanForPeripherals({SERVICE}, {});
    run(100ms);
    manager->stopScan();
    auto p = central.peripheral();
    manager->connect(p);
    run(200ms);
    // Three bytes of each packet go to the protocol header, so an MTU of 185 leaves 182 for the
    // value.
    EXPECT_EQ(p->maximumWriteLengthWithoutResponse(), mtu - 3) << wish;
    EXPECT_EQ(radio->linkMtu(p->identifier()), mtu);
    EXPECT_EQ(device.take(), Lines{"up " + std::to_string(mtu)});
    // The link ends with its peripheral, and the write length has to fall back before the next
    // pass opens another.
    peripheral.reset();
    run(100ms);
    EXPECT_EQ(p->maximumWriteLengthWithoutResponse(), 20);  // 23 without a link
    central.take();
  }
}

TEST_F(SimRadioTest, WritesWithoutResponseArePacedByCredits) {
  // An interval of 15 ms, four packets in each, and a window of eight credits.
  openPeripheral(185, LinkModel{15ms, 4, 8});
  openManager();
  auto p = connectAndSubscribe();
  ASSERT_TRUE(p);
  run(1ms);  // between two connection events (every 15 ms from the link's start at 215 ms)
  int written = 0;
  // The window allows eight writes; the check that then returns false is the refusal that "ready"
  // answers later.
  while (p->canSendWriteWithoutResponse()) {
    // Each value is filled with its own number, so the comparison below shows both order and loss.
    p->writeWithoutResponse(Bytes(10, static_cast<std::uint8_t>(written)), down(p));
    ++written;
  }
  EXPECT_EQ(written, 8);
  p->writeWithoutResponse(Bytes(10, 0xEE), down(p));  // no credit: lost
  clock->settle();
  EXPECT_EQ(radio->stats(p->identifier()).writesWithoutCredit, 1);
  EXPECT_EQ(device.writes().size(), 0u);  // nothing moves between connection events
  // From 366 ms to 380 ms, which is a connection event: 215 + 11 × 15.
  run(14ms);
  EXPECT_EQ(device.writes().size(), 4u);  // four packets per interval
  EXPECT_EQ(central.take(), Lines{"+380 ready"});
  EXPECT_TRUE(p->canSendWriteWithoutResponse());
  // The second event carries the remaining four of the eight.
  run(15ms);
  EXPECT_EQ(device.writes().size(), 8u);
  run(60ms);
  auto writes = device.writes();
  ASSERT_EQ(writes.size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(writes[static_cast<std::size_t>(i)], Bytes(10, static_cast<std::uint8_t>(i)));
  EXPECT_EQ(central.take(), Lines{});  // readiness only after a refusal

  p->writeWithoutResponse(Bytes(200, 1), down(p));  // longer than MTU − 3
  run(15ms);
  // The value is cut to 182 bytes and still delivered, not dropped.
  EXPECT_EQ(device.writes().back().size(), 182u);
  auto stats = radio->stats(p->identifier());
  EXPECT_EQ(stats.oversizeWrites, 1);
  // The eight paced writes and the oversize one; the write made without a credit is not counted
  // here.
  EXPECT_EQ(stats.writes, 9);
  EXPECT_EQ(stats.creditStalls, 1);
}

TEST_F(SimRadioTest, HeldCreditsStallTheWriterUntilReleased) {
  openPeripheral(185, LinkModel{15ms, 4, 8});
  openManager();
  auto p = connectAndSubscribe();
  radio->holdCredits(p->identifier(), true);
  while (p->canSendWriteWithoutResponse()) p->writeWithoutResponse(Bytes{1}, down(p));
  // Many connection events pass, yet nothing is delivered and no credit returns while they are
  // held.
  run(1s);
  EXPECT_EQ(device.writes().size(), 0u);
  EXPECT_FALSE(p->canSendWriteWithoutResponse());
  radio->holdCredits(p->identifier(), false);
  // Two connection events at four packets each empty the full window.
  run(30ms);
  EXPECT_EQ(device.writes().size(), 8u);
  EXPECT_TRUE(p->canSendWriteWithoutResponse());
}

TEST_F(SimRadioTest, NotificationsArePacedAndCutToTheLink) {
  auto& dev = openPeripheral(185, LinkModel{15ms, 4, 8});
  // `notify` returns false when it cannot take the value, here for want of a link and further down
  // for want of a credit.
  EXPECT_FALSE(dev.notify(SERVICE, UP, Bytes{1}));  // no link yet
  openManager();
  auto p = connectAndSubscribe();
  run(1ms);
  int sent = 0;
  while (dev.canNotify()) {
    // Only the first value is longer than the link allows; the others are five bytes, so exactly
    // one cut is counted.
    EXPECT_TRUE(dev.notify(SERVICE, UP, Bytes(sent == 0 ? 300 : 5, static_cast<std::uint8_t>(sent))));
    ++sent;
  }
  EXPECT_EQ(sent, 8);
  // This refusal is what makes the device hear "ready" at the next connection event.
  EXPECT_FALSE(dev.notify(SERVICE, UP, Bytes{1}));
  run(14ms);
  EXPECT_EQ(central.values().size(), 4u);
  EXPECT_EQ(central.values()[0].size(), 182u);  // cut to MTU − 3
  EXPECT_EQ(device.take(), Lines{"ready"});
  run(15ms);
  EXPECT_EQ(central.values().size(), 8u);
  EXPECT_EQ(radio->stats(p->identifier()).oversizeNotifications, 1);

  p->setNotifyValue(false, p->services().at(0)->characteristic(UP));
  // Unsubscribing travels over the link too and reaches the device after one interval.
  run(15ms);
  EXPECT_EQ(device.take(), Lines{"subscribed off"});
  dev.notify(SERVICE, UP, Bytes{7});
  run(30ms);
  EXPECT_EQ(central.values().size(), 8u);  // nobody subscribed: carried, delivered to no one
}

TEST_F(SimRadioTest, EveryWayALinkEndsIsReported) {
  const struct {
    // Ends the link in one particular way. The lines beside it are what each end then hears, and
    // the two can differ: when the radio is switched off, the device sees a timeout while the
    // central hears only its new state.
    std::function<void(SimRadioTest&, const std::shared_ptr<Peripheral>&)> end;
    Lines central;
    Lines device;
  } cases[] = {
      {[](SimRadioTest& t, auto& p) { t.manager->cancelPeripheralConnection(p); }, {"disconnected -"}, {"down -"}},
      {[](SimRadioTest& t, auto&) { t.peripheral->disconnect(); },
       {"disconnected (the peripheral ended the connection)"},
       {"down (the peripheral ended the connection)"}},
      {[](SimRadioTest& t, auto& p) { t.radio->dropLink(p->identifier(), "gone"); },
       {"disconnected (gone)"},
       {"down (gone)"}},
      {[](SimRadioTest& t, auto& p) { t.radio->dropLink(p->identifier(), std::nullopt); },
       {"disconnected -"},
       {"down -"}},
      // Leaving poweredOn reports the state alone.
      {[](SimRadioTest& t, auto&) { t.radio->setState(ManagerState::poweredOff); },
       {"state 4"},
       {"down (the connection timed out)"}},
  };
  openPeripheral();
  openManager();
  for (const auto& c : cases) {
    // Each pass needs a fresh link; the subscription and the discovered services went with the
    // last one.
    auto p = connectAndSubscribe();
    ASSERT_TRUE(p);
    c.end(*this, p);
    clock->settle();
    auto lines = central.take();
    for (auto& l : lines) l = l.substr(l.find(' ') + 1);  // without the time
    EXPECT_EQ(lines, c.central);
    EXPECT_EQ(device.take(), c.device);
    EXPECT_EQ(p->state(), PeripheralState::disconnected);
    // Credits and discovered services belong to the link and go with it, so a writer has to
    // discover again after reconnecting.
    EXPECT_FALSE(p->canSendWriteWithoutResponse());
    EXPECT_TRUE(p->services().empty());
    // Needed after the case that switched the radio off; whatever this reports is dropped below.
    radio->setState(ManagerState::poweredOn);
    clock->settle();
    central.take();
  }
}

TEST_F(SimRadioTest, RequestsWhileNotPoweredOnAreIgnored) {
  openPeripheral();
  openManager();
  // Left running on purpose: the first change of state has to end this scan by itself.
  manager->scanForPeripherals({SERVICE}, {});
  run(100ms);
  auto p = central.peripheral();
  central.take();
  for (auto state : {ManagerState::poweredOff, ManagerState::unauthorized}) {
    radio->setState(state);
    clock->settle();
    EXPECT_FALSE(manager->isScanning());
    manager->scanForPeripherals({SERVICE}, {});
    manager->connect(p);
    // Long enough for ten advertisements, so a request that had been accepted would show.
    run(1s);
    EXPECT_FALSE(manager->isScanning());
    EXPECT_EQ(p->state(), PeripheralState::disconnected);
    auto lines = central.take();
    ASSERT_EQ(lines.size(), 1u);  // the new state, and nothing that was asked meanwhile
    EXPECT_EQ(lines.back().substr(lines.back().find(' ') + 1), "state " + std::to_string(static_cast<int>(state)));
    radio->setState(ManagerState::poweredOn);
    clock->settle();
    central.take();
  }
}

TEST_F(SimRadioTest, ConnectionsOfAManagerWithARestoreIdentifierOutliveIt) {
  openPeripheral();
  openManager("keep");
  auto p = connectAndSubscribe();
  const Uuid id = p->identifier();
  // The test lets go of its handle before the manager goes, so nothing on the central's side but
  // the restore identifier can account for the link staying up.
  p.reset();
  manager.reset();
  run(1s);
  EXPECT_EQ(device.take(), Lines{});  // the link stays
  // A local recorder that ends with the test body, before `TearDown` would reset the manager; the
  // test therefore resets the manager itself. Its times count from its own creation, which is why
  // they start at +5 again.
  CentralRecorder next(phoneQueue, *clock);
  CentralOptions options;
  // The same identifier as before is what hands the surviving link to this manager.
  options.restoreIdentifier = "keep";
  manager = std::make_unique<SimCentralManager>(radio->connect(), next, phoneQueue, options);
  next.manager = manager.get();
  run(SimRadio::STATE_REPORT_DELAY);
  EXPECT_EQ(next.take(), (Lines{"+5 restore 2", "+5 state 5"}));  // restoration comes first
  auto back = next.peripheral();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->identifier(), id);
  // The restored link can carry writes at once, with its MTU of 185 kept, and no new connect is
  // needed.
  EXPECT_TRUE(back->canSendWriteWithoutResponse());
  EXPECT_EQ(back->maximumWriteLengthWithoutResponse(), 182);
  EXPECT_TRUE(back->services().empty());  // discovered anew by the new manager
  back->discoverServices({});
  run(15ms);
  back->discoverCharacteristics({}, back->services().at(0));
  run(15ms);
  // Shows that the restored handle drives the real link: the value arrives at the device that was
  // connected to the first manager.
  back->writeWithoutResponse(Bytes{42}, back->services().at(0)->characteristic(DOWN));
  run(15ms);
  EXPECT_EQ(device.writes(), std::vector<Bytes>{Bytes{42}});
  manager.reset();  // before its delegate goes
}

TEST_F(SimRadioTest, ClosingAManagerWithoutRestoreIdentifierEndsItsConnections) {
  openPeripheral();
  openManager();
  // The handle returned is dropped, since only the device's side is checked.
  connectAndSubscribe();
  manager.reset();
  run(100ms);
  EXPECT_EQ(device.take(), Lines{"down -"});
}

TEST_F(SimRadioTest, WithdrawnServicesAreReportedToTheCentralThatFoundThem) {
  auto& dev = openPeripheral();
  openManager();
  auto p = connectAndSubscribe();
  // Publishing replaces the whole database, so the service that the central had discovered is
  // gone.
  dev.publish({{OTHER, {}}});
  clock->settle();
  auto lines = central.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(lines[0].find(' ') + 1), "modified 1");
  // The new service does not appear by itself; the central has to discover again to see it.
  EXPECT_TRUE(p->services().empty());
  dev.publish({{OTHER, {}}});  // nothing further to withdraw
  clock->settle();
  EXPECT_EQ(central.take(), Lines{});
}

TEST_F(SimRadioTest, ANewAddressIsANewPeripheralAndTheOldOneIsGone) {
  auto& dev = openPeripheral();
  openManager();
  auto p = connectAndSubscribe();
  const Uuid old = p->identifier();
  const BluetoothAddress next = randomAddress();
  // The identifier follows from the address, so to the central the device vanishes and the link
  // times out, without a word from the peripheral.
  dev.changeAddress(next);
  EXPECT_EQ(dev.identifier(), identifierForAddress(next));
  clock->settle();
  auto lines = central.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(lines[0].find(' ') + 1), "disconnected (the connection timed out)");
  // The scan finds the same device, with the same name, as a new peripheral.
  manager->scanForPeripherals({SERVICE}, {});
  run(200ms);
  auto fresh = central.peripheral();
  EXPECT_EQ(fresh->identifier(), identifierForAddress(next));
  EXPECT_EQ(fresh->name(), "Dev");
  auto known = manager->retrievePeripherals({old});
  ASSERT_EQ(known.size(), 1u);  // the phone still knows the old identity ...
  manager->connect(known[0]);
  // Far longer than a connection normally takes: the attempt neither fails nor times out by
  // itself.
  run(5s);
  EXPECT_EQ(known[0]->state(), PeripheralState::connecting);  // ... which never answers again
}

TEST_F(SimRadioTest, PeripheralsConnectedToThePhoneAreRetrievable) {
  auto& dev = openPeripheral();
  openManager();
  EXPECT_TRUE(manager->retrievePeripherals({dev.identifier()}).empty());  // not known yet
  // The link belongs to the phone, not to this manager, which nevertheless learns of the device
  // through it.
  radio->connectBySystem(dev.identifier());
  run(200ms);
  auto linked = manager->retrieveConnectedPeripherals({SERVICE});
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_EQ(linked[0]->state(), PeripheralState::disconnected);  // not connected by this manager
  // The list is filtered by the services of the connected device.
  EXPECT_TRUE(manager->retrieveConnectedPeripherals({OTHER}).empty());
  EXPECT_EQ(manager->retrievePeripherals({dev.identifier()}).size(), 1u);
  central.take();
  manager->connect(linked[0]);
  run(15ms);  // the phone's link is there already: one connection interval
  auto lines = central.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(lines[0].find(' ') + 1), "connected");
  radio->dropLink(dev.identifier(), "gone");
  clock->settle();
  // With the phone's link gone, the device is no longer listed as connected.
  EXPECT_TRUE(manager->retrieveConnectedPeripherals({SERVICE}).empty());
}

TEST_F(SimRadioTest, FaultsOfConnectDiscoveryAndSubscription) {
  auto& dev = openPeripheral();
  openManager();
  manager->scanForPeripherals({SERVICE}, {});
  run(100ms);
  auto p = central.peripheral();
  central.take();
  // Makes one request, lets `d` pass and returns the last line heard without its time, or an empty
  // string if nothing came.
  auto step = [&](auto&& request, Duration d) {
    request();
    run(d);
    auto lines = central.take();
    std::string last = lines.empty() ? "" : lines.back();
    return last.substr(last.find(' ') + 1);
  };
  // Each fault set in this test is used up by the next request of its kind. That is why the
  // connect, discovery or subscription that follows a failed one succeeds without the fault being
  // cleared.
  radio->refuseConnects(dev.identifier(), "Peer removed pairing information");
  EXPECT_EQ(step([&] { manager->connect(p); }, 200ms), "failed (Peer removed pairing information)");
  radio->refuseConnects(dev.identifier(), std::nullopt);
  // A refusal can come without a reason, which shows as "-".
  EXPECT_EQ(step([&] { manager->connect(p); }, 200ms), "failed -");
  EXPECT_EQ(step([&] { manager->connect(p); }, 200ms), "connected");
  radio->failServiceDiscovery(dev.identifier(), "Unlikely error");
  EXPECT_EQ(step([&] { p->discoverServices({}); }, 15ms), "services 0 (Unlikely error)");
  EXPECT_EQ(step([&] { p->discoverServices({}); }, 15ms), "services 1 -");
  EXPECT_EQ(step([&] { p->discoverCharacteristics({UP}, p->services().at(0)); }, 15ms), "characteristics 1 -");
  // An empty list asks for all characteristics, so the count rises from one to two.
  EXPECT_EQ(step([&] { p->discoverCharacteristics({}, p->services().at(0)); }, 15ms), "characteristics 2 -");
  auto up = p->services().at(0)->characteristic(UP);
  auto down = p->services().at(0)->characteristic(DOWN);
  radio->failSubscription(dev.identifier(), "Encryption is insufficient");
  EXPECT_EQ(step([&] { p->setNotifyValue(true, up); }, 15ms), "notifying off (Encryption is insufficient)");
  // This error comes from the characteristic itself, not from a fault set on the radio: the down
  // characteristic only takes writes.
  EXPECT_EQ(step([&] { p->setNotifyValue(true, down); }, 15ms), "notifying off (the characteristic does not notify)");
  EXPECT_EQ(step([&] { p->setNotifyValue(true, up); }, 15ms), "notifying on -");
  // Repeats the confirmation for a subscription that is already on. It comes at once, without
  // waiting for a connection event.
  EXPECT_EQ(step([&] { radio->confirmSubscriptionAgain(dev.identifier()); }, 0ms), "notifying on -");
  p->writeWithoutResponse(Bytes{1}, up);  // the up characteristic takes no writes
  run(15ms);
  // The write is counted as rejected and never reaches the device; the central gets no error for
  // it.
  EXPECT_EQ(radio->stats(dev.identifier()).rejectedWrites, 1);
  EXPECT_TRUE(device.writes().empty());
}
