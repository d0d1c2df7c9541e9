/*
 * Checks how the program settles on a Bluetooth backend and with what settings. A table drives the
 * pure choice from environment, preference and install state, with a counting probe in place of
 * the bus. The other tests work on the real process environment and stored preferences: private
 * buses stand in for the system bus, and the manager factory is run to see which class comes out.
 * Overrides have to be in place before the call that reads them.
 */
#include <gtest/gtest.h>

#include "Platform/Bluetooth/BluetoothBackend.h"
#include "Platform/Bluetooth/BluezCentralManager.h"
#include "Platform/Bluetooth/SimCentralManager.h"
#include "Platform/Bluetooth/SimRadio.h"
#include "Platform/Storage/UserDefaults.h"
#include "PrivateBus.h"
#include "RadioRecorder.h"
#include "ScopedEnv.h"
#include "TestHome.h"
#include "Tools/BluezStandIn/BluezStandIn.h"

using namespace tavro;
using namespace tavro::test;
using namespace std::chrono_literals;

namespace {

using Choice = std::optional<std::string>;

}  // namespace

TEST(BluetoothBackend, TheEnvironmentWinsOverThePreferenceAndAnInstalledProgramLooksForBlueZ) {
  // An unset choice is nullopt, which is kept apart from an empty string so that both can be
  // tried.
  struct Case {
    Choice environment;
    Choice preference;
    bool installed;
    // What the probe would answer. In the rows that must not ask, it mostly speaks against the
    // expected choice, so a decision that followed the bus would show.
    bool bluezOnBus;
    BluetoothBackend chosen;
    bool asksTheBus;
  };
  const auto sim = BluetoothBackend::sim, bluez = BluetoothBackend::bluez;
  for (const auto& c : {
           // Run from the build tree: the radio, whatever is on the bus.
           Case{std::nullopt, std::nullopt, false, true, sim, false},
           Case{"", std::nullopt, false, true, sim, false},
           // Installed: BlueZ when the bus has it, else the radio.
           Case{std::nullopt, std::nullopt, true, true, bluez, true},
           Case{std::nullopt, std::nullopt, true, false, sim, true},
           Case{"BlueZ", std::nullopt, true, true, bluez, true},  // not a value: as if unset
           // Asked for: that, wherever the program runs.
           Case{std::nullopt, "bluez", false, false, bluez, false},
           Case{"bluez", std::nullopt, false, false, bluez, false},
           Case{"sim", "bluez", true, true, sim, false},
           Case{"bluez", "sim", false, false, bluez, false},
           Case{std::nullopt, "sim", true, true, sim, false},
           Case{"BlueZ", "bluez", false, false, bluez, false},  // not a value: the preference holds
           // "auto" asked for looks at the bus, also from the build tree.
           Case{"auto", std::nullopt, false, true, bluez, true},
           Case{"auto", "bluez", false, false, sim, true},
           Case{std::nullopt, "auto", false, true, bluez, true},
           Case{"sim", "auto", true, true, sim, false},
       }) {
    SCOPED_TRACE(c.environment.value_or("(unset)") + " / " + c.preference.value_or("(unset)") + " / " +
                 (c.installed ? "installed" : "build tree"));
    // Counts probe calls: exactly one where the bus decides, none where the choice is already
    // settled.
    int asked = 0;
    auto probe = [&] {
      ++asked;
      return c.bluezOnBus;
    };
    EXPECT_EQ(BluetoothBackendChoice::choose(c.environment, c.preference, c.installed, probe), c.chosen);
    EXPECT_EQ(asked, c.asksTheBus ? 1 : 0);
  }
}

TEST(BluetoothBackend, BlueZCountsAsOnTheBusWhenItsNameHasAnOwnerOrCanBeStarted) {
  {
    // No socket exists at this path, so this is the case of a bus that cannot be reached, which
    // counts as no BlueZ rather than as an error.
    ScopedEnv systemBus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent");
    EXPECT_FALSE(BluetoothBackendChoice::bluezOnSystemBus());
  }
  // A running bus on which the BlueZ name has no owner and cannot be started.
  PrivateBus empty;
  ASSERT_TRUE(empty.up());
  {
    ScopedEnv systemBus("DBUS_SYSTEM_BUS_ADDRESS", empty.address());
    EXPECT_FALSE(BluetoothBackendChoice::bluezOnSystemBus());
  }
  // Here the name still has no owner, but the bus could start a service for it, and that is
  // enough.
  PrivateBus activatable(PrivateBus::Policy::bluezActivatable);
  ASSERT_TRUE(activatable.up());
  {
    ScopedEnv systemBus("DBUS_SYSTEM_BUS_ADDRESS", activatable.address());
    EXPECT_TRUE(BluetoothBackendChoice::bluezOnSystemBus());
  }
  auto radio = SimRadio::make();
  auto standIn = BluezStandIn::start(empty.address(), radio->connect());
  ASSERT_TRUE(standIn);
  ScopedEnv systemBus("DBUS_SYSTEM_BUS_ADDRESS", empty.address());
  EXPECT_TRUE(BluetoothBackendChoice::bluezOnSystemBus());
}

TEST(BluetoothBackend, PacingComesFromThePreferencesWithinTheLinkBounds) {
  // Comes first, so that the preferences set below are kept apart from the user's own.
  ScopedAppHome home;
  // With neither preference set, the pacing is the default link model.
  EXPECT_EQ(BluetoothBackendChoice::bluezOptions().pacing, LinkModel{});
  UserDefaults::standard().set(BluetoothBackendChoice::INTERVAL_PREFERENCE, 25);
  UserDefaults::standard().set(BluetoothBackendChoice::PACKETS_PREFERENCE, 3);
  // The two preferences fill the interval and the packet count; the third value, 12, is touched by
  // neither.
  EXPECT_EQ(BluetoothBackendChoice::bluezOptions().pacing, (LinkModel{25ms, 3, 12}));
  // This still fits a signed 64-bit integer, so it can be stored, but multiplying it by 1000 for a
  // finer time unit would overflow. It must come out as the longest interval allowed.
  UserDefaults::standard().set(BluetoothBackendChoice::INTERVAL_PREFERENCE, 9'000'000'000'000'000'000ll);
  UserDefaults::standard().set(BluetoothBackendChoice::PACKETS_PREFERENCE, -4);
  // The packet count of -4 is raised to 1, the lower bound.
  EXPECT_EQ(BluetoothBackendChoice::bluezOptions().pacing, (LinkModel{LinkModel::MAX_INTERVAL, 1, 12}));
}

TEST(BluetoothBackend, TheProcessFactoryMakesABluezManagerWhenAskedTo) {
  ScopedAppHome home;
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  auto radio = SimRadio::make();
  auto standIn = BluezStandIn::start(bus.address(), radio->connect());
  ASSERT_TRUE(standIn);
  ScopedEnv systemBus("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
  // Both the bus address and this preference are set before make(), which picks the backend when
  // it is called.
  UserDefaults::standard().set(BluetoothBackendChoice::PREFERENCE, "bluez");

  DispatchQueue queue("phone");
  CentralRecorder recorder(queue, Clock::shared());
  auto manager = CentralManager::make(recorder, queue, CentralOptions{});
  ASSERT_TRUE(dynamic_cast<BluezCentralManager*>(manager.get()));
  // The recorder has to exist before the manager that reports to it, so the link back is filled in
  // afterwards.
  recorder.manager = manager.get();
  // It found the stand-in on the bus DBUS_SYSTEM_BUS_ADDRESS names.
  EXPECT_TRUE(recorder.waitFor("state 5"));
  // The first manager goes before the second is made, since both report to the same recorder.
  manager.reset();

  // The preference still says "bluez", so a simulated manager below shows that the environment
  // wins in the factory too.
  ScopedEnv choice(BluetoothBackendChoice::ENVIRONMENT, "sim");
  TempFolder folder("ulvo-radio");
  // A socket path in a fresh folder keeps this radio apart from any other one running on the
  // machine.
  ScopedEnv socket("ULVO_RADIO_SOCKET", (folder.path() / "radio.sock").string());
  manager = CentralManager::make(recorder, queue, CentralOptions{});
  EXPECT_TRUE(dynamic_cast<SimCentralManager*>(manager.get()));
}
