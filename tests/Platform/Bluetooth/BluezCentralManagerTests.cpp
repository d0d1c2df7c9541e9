// The BlueZ central manager on its own, against the stand-in BlueZ on a private bus, in real
// time (the pacing on a clock the test moves): what it reports, on which queue, and how it paces
// writes without response.
#include <gtest/gtest.h>

#include "Platform/Bluetooth/BluezCentralManager.h"
#include "Platform/Bluetooth/SimCentralManager.h"
#include "Platform/Bluetooth/SimPeripheral.h"
#include "Platform/Bluetooth/SimRadio.h"
#include "Platform/Dispatch/VirtualClock.h"
#include "PrivateBus.h"
#include "RadioRecorder.h"
#include "Tools/BluezStandIn/BluezStandIn.h"

using namespace tavro;
using namespace tavro::test;
using namespace std::chrono_literals;

namespace {

// A device on the simulated radio, a stand-in BlueZ bridged onto it and one manager of either
// kind, each reporting to a recorder on the "phone" queue.
class ManagerOverBus : public ::testing::Test {
 protected:
  explicit ManagerOverBus(std::shared_ptr<Clock> phoneClock = Clock::sharedPtr()) : phoneQueue{"phone", phoneClock} {}
  void SetUp() override {
    ASSERT_FALSE(bus.address().empty());
    standIn = BluezStandIn::start(bus.address(), radio->connect());
    ASSERT_TRUE(standIn);
  }
  // A fresh device and fresh recorders on both ends.
  void freshDevice() {
    letGo();
    central = std::make_unique<CentralRecorder>(phoneQueue, Clock::shared());
    device = std::make_unique<PeripheralRecorder>();
    SimPeripheral::Config config;
    config.name = "Dev";
    peripheral = std::make_unique<SimPeripheral>(radio->connect(), config, *device, deviceQueue);
    peripheral->publish(testDatabase());
    peripheral->startAdvertising("Dev", {SERVICE}, -50);
  }
  void TearDown() override {
    letGo();
    standIn.reset();
  }
  // The manager and the device go, and so does any callback of theirs still running on the
  // queues, before the recorders it reports to are replaced or destroyed.
  void letGo() {
    manager.reset();
    peripheral.reset();
    phoneQueue.sync([] {});
    deviceQueue.sync([] {});
  }
  void openBluez(LinkModel pacing = {}) {
    freshDevice();
    BluezOptions o;
    o.busAddress = bus.address();
    o.pacing = pacing;
    manager = std::make_unique<BluezCentralManager>(o, *central, phoneQueue, CentralOptions{});
    central->manager = manager.get();
  }
  void openSim() {
    freshDevice();
    manager = std::make_unique<SimCentralManager>(radio->connect(), *central, phoneQueue, CentralOptions{});
    central->manager = manager.get();
  }
  // State, sighting, connection, services, characteristics and the subscription, in turn.
  std::shared_ptr<Peripheral> linkUp() {
    EXPECT_TRUE(central->waitFor("state 5"));
    manager->scanForPeripherals({SERVICE}, {});
    EXPECT_TRUE(central->waitFor("discovered Dev -50"));
    manager->stopScan();
    auto p = central->peripheral();
    if (!p) return nullptr;
    manager->connect(p);
    EXPECT_TRUE(central->waitFor("connected"));
    p->discoverServices({});
    EXPECT_TRUE(central->waitFor("services 1 -"));
    p->discoverCharacteristics({}, p->services().at(0));
    EXPECT_TRUE(central->waitFor("characteristics 2 -"));
    p->setNotifyValue(true, p->services().at(0)->characteristic(UP));
    EXPECT_TRUE(central->waitFor("notifying on -"));
    return p;
  }
  std::vector<std::string> linesWithoutTimes() {
    std::vector<std::string> out;
    for (auto& line : central->take()) out.push_back(line.substr(line.find(' ') + 1));
    return out;
  }

  PrivateBus bus;
  std::shared_ptr<SimRadio> radio = SimRadio::make();
  std::unique_ptr<BluezStandIn> standIn;
  DispatchQueue phoneQueue;  // on the clock the constructor is given
  DispatchQueue deviceQueue{"device"};
  std::unique_ptr<CentralRecorder> central;
  std::unique_ptr<PeripheralRecorder> device;
  std::unique_ptr<SimPeripheral> peripheral;
  std::unique_ptr<CentralManager> manager;
};

}  // namespace

TEST_F(ManagerOverBus, ReportsWhatTheSimulatedRadioReportsOnTheCreatorsQueue) {
  // The same steps over both managers give the same callbacks, in the same order, all on the
  // queue the manager was made with.
  auto steps = [&]() -> std::vector<std::string> {
    auto p = linkUp();
    if (!p) return {};
    EXPECT_EQ(p->maximumWriteLengthWithoutResponse(), 182);
    EXPECT_TRUE(device->waitFor("subscribed on"));
    EXPECT_TRUE(peripheral->notify(SERVICE, UP, toBytes("hi")));
    EXPECT_TRUE(central->waitForValues(1));
    p->writeWithoutResponse(toBytes("yo"), p->services().at(0)->characteristic(DOWN));
    EXPECT_TRUE(device->waitForWrites(1));
    manager->cancelPeripheralConnection(p);
    EXPECT_TRUE(central->waitFor("disconnected -"));
    EXPECT_EQ(p->state(), PeripheralState::disconnected);
    return linesWithoutTimes();
  };
  auto values = [&] { return std::make_pair(central->values(), device->writes()); };
  openSim();
  auto sim = steps();
  auto simValues = values();
  openBluez();
  auto bluez = steps();
  EXPECT_EQ(bluez, sim);
  EXPECT_EQ(sim, (std::vector<std::string>{"state 5", "discovered Dev -50", "connected", "services 1 -",
                                           "characteristics 2 -", "notifying on -", "disconnected -"}));
  EXPECT_EQ(values(), simValues);
  EXPECT_EQ(simValues.first, std::vector<Bytes>{toBytes("hi")});
  EXPECT_EQ(simValues.second, std::vector<Bytes>{toBytes("yo")});
}

// The phone's queue on a clock the test moves, so that no connection event passes while a test
// writes, however slow the machine.
class PacedOverBus : public ManagerOverBus {
 protected:
  PacedOverBus() : ManagerOverBus(std::make_shared<VirtualClock>()) {}
  VirtualClock& clock() { return static_cast<VirtualClock&>(phoneQueue.clock()); }
};

TEST_F(PacedOverBus, PacesWritesToItsWindowAndSaysWhenItReopens) {
  openBluez(LinkModel{15ms, 6, 12});
  auto p = linkUp();
  ASSERT_TRUE(p);
  auto down = p->services().at(0)->characteristic(DOWN);
  central->take();
  // Runs on the manager's queue, as the central's write pump does.
  auto writeWhileOpen = [&](std::uint8_t first) {
    int n = 0;
    phoneQueue.sync([&] {
      while (p->canSendWriteWithoutResponse())
        p->writeWithoutResponse(Bytes{static_cast<std::uint8_t>(first + n++)}, down);
    });
    return n;
  };
  const int window = writeWhileOpen(0);
  EXPECT_EQ(window, 12);
  EXPECT_EQ(writeWhileOpen(100), 0);
  EXPECT_TRUE(central->take().empty());
  // Six packets come back at the next connection event, and the manager says so.
  clock().advance(15ms);
  ASSERT_TRUE(central->waitFor("ready"));
  const int refill = writeWhileOpen(static_cast<std::uint8_t>(window));
  EXPECT_EQ(refill, 6);
  // Three events later the window is full again, and no fuller.
  clock().advance(45ms);
  const int full = writeWhileOpen(static_cast<std::uint8_t>(window + refill));
  EXPECT_EQ(full, 12);
  const int sent = window + refill + full;
  ASSERT_TRUE(device->waitForWrites(static_cast<std::size_t>(sent)));
  auto writes = device->writes();
  ASSERT_EQ(writes.size(), static_cast<std::size_t>(sent));
  for (int i = 0; i < sent; ++i) EXPECT_EQ(writes[static_cast<std::size_t>(i)], Bytes{static_cast<std::uint8_t>(i)});
  for (auto& line : central->take()) EXPECT_EQ(line.find("OFF-QUEUE"), std::string::npos) << line;
}
