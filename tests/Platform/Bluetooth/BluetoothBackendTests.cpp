#include <gtest/gtest.h>

#include <cstdlib>

#include "Platform/Bluetooth/BluetoothBackend.h"
#include "Platform/Bluetooth/BluezCentralManager.h"
#include "Platform/Bluetooth/SimCentralManager.h"
#include "Platform/Bluetooth/SimRadio.h"
#include "Platform/Storage/UserDefaults.h"
#include "PrivateBus.h"
#include "RadioRecorder.h"
#include "TestHome.h"
#include "Tools/BluezStandIn/BluezStandIn.h"

using namespace tavro;
using namespace tavro::test;
using namespace std::chrono_literals;

namespace {

using Choice = std::optional<std::string>;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

TEST(BluetoothBackend, TheEnvironmentWinsOverThePreferenceAndTheRadioIsTheDefault) {
  struct Case {
    Choice environment;
    Choice preference;
    BluetoothBackend chosen;
  };
  for (const auto& c : {
           Case{std::nullopt, std::nullopt, BluetoothBackend::sim},
           Case{std::nullopt, "bluez", BluetoothBackend::bluez},
           Case{"bluez", std::nullopt, BluetoothBackend::bluez},
           Case{"sim", "bluez", BluetoothBackend::sim},
           Case{"bluez", "sim", BluetoothBackend::bluez},
           Case{"BlueZ", "bluez", BluetoothBackend::bluez},  // not a value: the preference holds
           Case{"", std::nullopt, BluetoothBackend::sim},
       }) {
    EXPECT_EQ(BluetoothBackendChoice::choose(c.environment, c.preference), c.chosen)
        << c.environment.value_or("(unset)") << " / " << c.preference.value_or("(unset)");
  }
}

TEST(BluetoothBackend, PacingComesFromThePreferencesWithinTheLinkBounds) {
  ScopedAppHome home;
  EXPECT_EQ(BluetoothBackendChoice::bluezOptions().pacing, LinkModel{});
  UserDefaults::standard().set(BluetoothBackendChoice::INTERVAL_PREFERENCE, 25);
  UserDefaults::standard().set(BluetoothBackendChoice::PACKETS_PREFERENCE, 3);
  EXPECT_EQ(BluetoothBackendChoice::bluezOptions().pacing, (LinkModel{25ms, 3, 12}));
  UserDefaults::standard().set(BluetoothBackendChoice::INTERVAL_PREFERENCE, 9'000'000'000'000'000'000ll);
  UserDefaults::standard().set(BluetoothBackendChoice::PACKETS_PREFERENCE, -4);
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
  UserDefaults::standard().set(BluetoothBackendChoice::PREFERENCE, "bluez");

  DispatchQueue queue("phone");
  CentralRecorder recorder(queue, Clock::shared());
  auto manager = CentralManager::make(recorder, queue, CentralOptions{});
  ASSERT_TRUE(dynamic_cast<BluezCentralManager*>(manager.get()));
  recorder.manager = manager.get();
  // It found the stand-in on the bus DBUS_SYSTEM_BUS_ADDRESS names.
  EXPECT_TRUE(recorder.waitFor("state 5"));
  manager.reset();

  ScopedEnv choice(BluetoothBackendChoice::ENVIRONMENT, "sim");
  TempFolder folder("ulvo-radio");
  ScopedEnv socket("ULVO_RADIO_SOCKET", (folder.path() / "radio.sock").string());
  manager = CentralManager::make(recorder, queue, CentralOptions{});
  EXPECT_TRUE(dynamic_cast<SimCentralManager*>(manager.get()));
}
