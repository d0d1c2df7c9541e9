#pragma once

#include "LogLines.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Link/BleCentral.h"
#include "LinkEvents.h"
#include "Platform/Bluetooth/BluezCentralManager.h"
#include "Platform/Bluetooth/SimCentralManager.h"
#include "Platform/Bluetooth/SimRadio.h"
#include "Platform/Log/LinkLog.h"
#include "Platform/Storage/UserDefaults.h"
#include "PrivateBus.h"
#include "TestHome.h"
#include "Tools/BluezStandIn/BluezStandIn.h"
#include "Tools/GlassesSim/GlassesSim.h"

namespace tavro::test {

enum class Backend { sim, bluez };

inline std::string backendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::sim ? "SimulatedRadio" : "Bluez";
}

// The central over either back end, in real time: the simulated radio's own manager, or BlueZ's
// (a stand-in BlueZ on a private bus, bridged onto the same simulated radio). Tests wait on
// events with real-time deadlines, so the same test runs unchanged over both.
class BackendFixture : public ::testing::TestWithParam<Backend> {
 protected:
  static constexpr std::chrono::milliseconds DEADLINE{15000};

  void SetUp() override {
    LinkLog::clear();
    if (bluez()) startStandIn();
  }
  void TearDown() override {
    dropCentralAndGlasses();
    standIn.reset();
  }
  // Starts over with a new central and no glasses (the back end and its bus stay).
  void dropCentralAndGlasses() {
    central.reset();
    glasses.clear();
    addresses.clear();
  }

  bool bluez() const { return GetParam() == Backend::bluez; }

  // ---- the BlueZ side
  void startStandIn(BluezStandInOptions options = {}, PrivateBus::Policy policy = PrivateBus::Policy::open) {
    if (!bus) bus = std::make_unique<PrivateBus>(policy);
    ASSERT_FALSE(bus->address().empty()) << "dbus-daemon did not start";
    std::string why;
    standIn = BluezStandIn::start(bus->address(), radio->connect(), options, &why);
    ASSERT_TRUE(standIn) << why;
  }

  CentralManager::Factory factory() {
    if (!bluez()) return SimCentralManager::factory([r = radio] { return r->connect(); });
    BluezOptions o;
    o.busAddress = bus->address();
    o.pacing = pacing;
    return BluezCentralManager::factory(o);
  }
  BleCentral& makeCentral() {
    central = std::make_unique<BleCentral>(factory());
    central->setListener(events);
    return *central;
  }
  BleCentral& startCentral() {
    makeCentral().start();
    return *central;
  }

  // Fresh glasses advertising on the radio; the BlueZ side is paced for their link.
  GlassesSim& addGlasses(GlassesSimOptions options = {}) {
    pacing = options.link;
    addresses.push_back(options.address);
    glasses.push_back(std::make_unique<GlassesSim>(radio->connect(), std::move(options)));
    return *glasses.back();
  }
  BluetoothAddress addressOf(const GlassesSim& g) const {
    for (std::size_t i = 0; i < glasses.size(); ++i) {
      if (glasses[i].get() == &g) return addresses[i];
    }
    return {};
  }
  // The phone knows the glasses, as after an earlier pairing.
  void remember(const GlassesSim& g) {
    radio->remember(g.identifier());
    if (bluez()) standIn->remember(addressOf(g), std::string("Ulvo"));
  }
  static void pinInDefaults(const Uuid& id, const std::string& name) {
    UserDefaults::standard().set(BleCentral::pinKey, id.upper());
    UserDefaults::standard().set(BleCentral::pinNameKey, name);
  }
  // Pinned glasses the phone knows, linked up; the events and log so far are taken.
  GlassesSim& upWithPinnedGlasses(GlassesSimOptions options = {}) {
    const int mtu = options.mtu;
    auto& g = addGlasses(std::move(options));
    remember(g);
    pinInDefaults(g.identifier(), "Ulvo");
    startCentral();
    EXPECT_TRUE(waitFor("up Ulvo " + std::to_string(mtu))) << LinkLog::text();
    events->take();
    LinkLog::clear();
    return g;
  }

  // ---- faults, each as the back end in use produces it
  void setPower(bool on) {
    if (bluez()) {
      standIn->setPowered(on);
    } else {
      radio->setState(on ? ManagerState::poweredOn : ManagerState::poweredOff);
    }
  }
  void refuseNextConnect(const GlassesSim& g, const std::string& why) {
    if (bluez()) {
      standIn->refuseConnects(addressOf(g), 1, why);
    } else {
      radio->refuseConnects(g.identifier(), why, 1);
    }
  }

  // ---- waiting in real time
  bool waitFor(const std::string& line, std::chrono::milliseconds timeout = DEADLINE) {
    return events->waitForLine(line, timeout);
  }
  static bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = DEADLINE) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  static std::vector<std::string> centralLog() { return logLinesOf(BleCentral::TAG); }
  static bool logged(const std::string& entry) {
    auto log = centralLog();
    return std::find(log.begin(), log.end(), entry) != log.end();
  }

  ScopedAppHome home;
  std::shared_ptr<SimRadio> radio = SimRadio::make();
  std::unique_ptr<PrivateBus> bus;
  std::unique_ptr<BluezStandIn> standIn;
  LinkModel pacing;
  std::shared_ptr<LinkEvents> events = std::make_shared<LinkEvents>();
  std::vector<BluetoothAddress> addresses;
  std::vector<std::unique_ptr<GlassesSim>> glasses;
  std::unique_ptr<BleCentral> central;
};

}  // namespace tavro::test
