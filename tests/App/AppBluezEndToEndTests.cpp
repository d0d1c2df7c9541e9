// The app on BlueZ as a person runs it without hardware: a private bus, the built stand-in BlueZ
// owning org.bluez there and serving the simulated radio, the built simulated glasses on that
// radio, and the built app with ULVO_BLUETOOTH=bluez, which finds BlueZ on the bus
// DBUS_SYSTEM_BUS_ADDRESS names. The app's own simulated radio is one nobody serves, so it can
// reach the glasses only through BlueZ.
#include "AppEndToEnd.h"
#include "Platform/Bluetooth/BluetoothAddress.h"
#include "PrivateBus.h"

namespace tavro {
namespace {

using namespace std::chrono;

class AppThroughBluez : public test::AppEndToEnd {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "/usr/bin/dbus-daemon is not installed";
    AppEndToEnd::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    bus.emplace();
    ASSERT_TRUE(bus->up()) << "the private bus did not start";
  }
  // The app and the glasses leave before BlueZ and its bus do.
  void TearDown() override {
    app.reset();
    glasses.reset();
    standIn.reset();
    bus.reset();
  }

  // The stand-in BlueZ (with `faults`, its options), the glasses behind it, then the app on it.
  void startThroughBluez(const std::vector<std::string>& faults = {}) {
    std::vector<std::string> args{ULVO_BLUEZ_STANDIN, "--bus", bus->address(), "--radio", radio.string()};
    args.insert(args.end(), faults.begin(), faults.end());
    standIn.emplace(args, dir.path() / "standin.log", options());
    ASSERT_TRUE(test::waitForText(dir.path() / "standin.log", "org.bluez on")) << standInLog();
    ASSERT_NO_FATAL_FAILURE(startGlasses({"--address", formatAddress(address)}, "joined the radio"));
    for (std::string& e : env) {
      if (e.rfind("ULVO_RADIO_SOCKET=", 0) == 0) e = "ULVO_RADIO_SOCKET=" + (dir.path() / "unserved.sock").string();
      if (e.rfind("DBUS_SYSTEM_BUS_ADDRESS=", 0) == 0) e = "DBUS_SYSTEM_BUS_ADDRESS=" + bus->address();
    }
    env.push_back("ULVO_BLUETOOTH=bluez");
    startApp();
  }
  std::string standInLog() const { return test::fileText(dir.path() / "standin.log"); }
  std::string logs() const override {
    return "app:\n" + appLog() + "\nstand-in BlueZ:\n" + standInLog() + "\nglasses:\n" +
           test::fileText(dir.path() / "sim.log");
  }

  const BluetoothAddress address = randomAddress();
  std::optional<test::PrivateBus> bus;
  std::optional<test::ChildProcess> standIn;
};

TEST_F(AppThroughBluez, PairsThroughBluezThenHomeShowsTheGlassesAndDrivesThem) {
  ASSERT_NO_FATAL_FAILURE(startThroughBluez());
  ASSERT_NO_FATAL_FAILURE(pairFromTheGate("bluez-sheet"));

  // The glasses' HELLO came up through BlueZ's notifications: Home with their battery.
  ASSERT_TRUE(waitForText("Connected to Ulvo")) << logs();
  ASSERT_TRUE(waitForText("82%")) << logs();
  EXPECT_TRUE(find("21.5 GB"));
  EXPECT_FALSE(find("Pair your glasses"));
  keep("bluez-home");

  // The photo tile's CAM goes down through BlueZ's write socket, and the glasses' acknowledgements
  // come back up and settle the tile.
  ASSERT_TRUE(waitForText("Photo")) << logs();
  std::optional<test::Shown> photo = find("Photo");
  ASSERT_TRUE(click(photo->midX(), photo->midY()));
  ASSERT_TRUE(waitFor([&] { return !received(Wire::CAM).empty(); }, seconds(20))) << logs();
  EXPECT_EQ(Wire::text(received(Wire::CAM)[0], "action"), "photo");
  auto spinning = [&] {
    for (const test::Shown& s : read()) {
      if (s.role == "progress") return true;
    }
    return false;
  };
  ASSERT_TRUE(waitFor(spinning, seconds(10))) << "the tile never turned busy";
  ASSERT_TRUE(waitFor([&] { return !spinning(); }, seconds(20))) << "the glasses' acknowledgement never settled it";
  EXPECT_EQ(received(Wire::CAM).size(), 1u);

  EXPECT_EQ(app->stop(SIGINT), 0) << appLog();
}

// Glasses that turn down every connect: BlueZ reports each refusal, the app keeps trying and
// never shows them as connected, and nothing reaches them.
TEST_F(AppThroughBluez, GlassesThatTurnDownEveryConnectNeverShowAsConnected) {
  ASSERT_NO_FATAL_FAILURE(startThroughBluez({"--refuse-connects", formatAddress(address)}));
  ASSERT_NO_FATAL_FAILURE(pairFromTheGate("bluez-sheet"));

  auto refusals = [&] {
    const std::string log = appLog();
    std::size_t n = 0;
    for (auto at = log.find("connect failed: le-connection-abort-by-remote"); at != std::string::npos;
         at = log.find("connect failed: le-connection-abort-by-remote", at + 1)) {
      ++n;
    }
    return n;
  };
  // The first attempt and two retries, each turned down.
  ASSERT_TRUE(waitFor([&] { return refusals() >= 3; }, seconds(40))) << logs();
  keep("bluez-refused");
  EXPECT_FALSE(find("Connected to Ulvo")) << logs();
  EXPECT_TRUE(find("Looking for your glasses"));
  EXPECT_TRUE(test::readGlassesRecord(dir.path() / "record.bin").empty());

  EXPECT_EQ(app->stop(SIGINT), 0) << appLog();
}

}  // namespace
}  // namespace tavro
