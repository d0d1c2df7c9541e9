// The phone and the glasses in two processes: this test serves the radio on a Unix socket, its
// central reaches it through the socket, and the built ulvo-glasses-sim joins from its own process.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "App/LinkLog.h"
#include "ChildProcess.h"
#include "Link/BleCentral.h"
#include "LinkEvents.h"
#include "Platform/Bluetooth/BluetoothAddress.h"
#include "Platform/Bluetooth/RadioSocket.h"
#include "Platform/Bluetooth/RadioSocketServer.h"
#include "Platform/Bluetooth/SharedRadio.h"
#include "Platform/Bluetooth/SimCentralManager.h"
#include "Platform/Storage/Files.h"
#include "Platform/Storage/UserDefaults.h"
#include "RoundTrip.h"
#include "TestHome.h"

using namespace tavro;
using namespace std::chrono_literals;

namespace {

using Child = test::ChildProcess;

// Reads the records the program wrote: type, 32-bit big-endian length, payload.
std::vector<Framer::Message> readRecords(const std::filesystem::path& file) {
  std::vector<Framer::Message> out;
  auto bytes = readWholeFile(file, 64u << 20).value_or(Bytes{});
  for (std::size_t at = 0; at + 5 <= bytes.size();) {
    std::size_t n = *readBE<std::uint32_t>(bytes, static_cast<std::ptrdiff_t>(at + 1));
    if (at + 5 + n > bytes.size()) break;
    out.push_back({bytes[at], Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at + 5),
                                    bytes.begin() + static_cast<std::ptrdiff_t>(at + 5 + n))});
    at += 5 + n;
  }
  return out;
}

class BleCrossProcess : public ::testing::TestWithParam<int> {};

}  // namespace

TEST(BleCrossProcessRestart, TheAppLinksAgainWhenTheSimulatorServingTheRadioIsKilledAndRestarted) {
  test::ScopedAppHome home;
  TempFolder folder("ulvo-radio");
  const auto socket = folder.path() / "radio.sock";
  const BluetoothAddress address = randomAddress();
  const std::vector<std::string> firstArgs = {
      ULVO_GLASSES_SIM, "--radio", socket.string(), "--name", "One", "--address", formatAddress(address)};
  auto first = std::make_unique<Child>(firstArgs, folder.path() / "one.out");
  ASSERT_TRUE(test::waitForText(folder.path() / "one.out", "serving the radio at " + socket.string()))
      << test::fileText(folder.path() / "one.out");

  // The app: its central on its own place on the radio, pinned to the first glasses.
  SharedRadio appRadio(socket);
  UserDefaults::standard().set(BleCentral::pinKey, identifierForAddress(address).upper());
  auto events = std::make_shared<test::LinkEvents>();
  BleCentral central(SimCentralManager::factory([&] { return appRadio.connect(); }));
  central.setListener(events);
  central.start();
  Child second({ULVO_GLASSES_SIM, "--radio", socket.string(), "--name", "Two"}, folder.path() / "two.out");
  ASSERT_TRUE(test::waitForText(folder.path() / "two.out", "joined the radio at " + socket.string()));
  ASSERT_TRUE(events->waitForLine("up One 185", 20s)) << LinkLog::text();
  EXPECT_EQ(appRadio.role(), SharedRadio::Role::joined);

  // The simulator that serves is killed: the app or the other simulator serves from now on.
  events->take();
  first->kill();
  ASSERT_TRUE(test::waitForText(folder.path() / "two.out", "the radio at " + socket.string() + " went away"));
  ASSERT_TRUE(events->waitForLine("down Bluetooth is off", 20s)) << LinkLog::text();

  first = std::make_unique<Child>(firstArgs, folder.path() / "one-again.out");
  ASSERT_TRUE(test::waitForText(folder.path() / "one-again.out", "joined the radio at " + socket.string()))
      << test::fileText(folder.path() / "one-again.out");
  EXPECT_TRUE(events->waitForLine("up One 185", 30s)) << LinkLog::text();
  const bool appServes = appRadio.role() == SharedRadio::Role::serving;
  const bool secondServes = test::fileText(folder.path() / "two.out").find("serving the radio at") != std::string::npos;
  EXPECT_NE(appServes, secondServes) << "exactly one of the two took the radio over";
  central.stop();
  EXPECT_EQ(first->stop(), 0);
  EXPECT_EQ(second.stop(), 0);
}

TEST_P(BleCrossProcess, AMegabyteEachWayBetweenTwoProcesses) {
  const int mtu = GetParam();
  test::ScopedAppHome home;
  TempFolder folder("ulvo-radio");
  const auto socket = folder.path() / "radio.sock";
  const auto record = folder.path() / "record.bin";
  auto radio = SimRadio::make();
  auto server = RadioSocketServer::serve(radio, socket);
  ASSERT_TRUE(server);

  const BluetoothAddress address = randomAddress();
  Child glasses({ULVO_GLASSES_SIM, "--radio", socket.string(), "--address", formatAddress(address), "--mtu",
                 std::to_string(mtu), "--packets", "512", "--credits", "1024", "--record", record.string()},
                folder.path() / "glasses.out");
  ASSERT_TRUE(glasses.spawned());

  UserDefaults::standard().set(BleCentral::pinKey, identifierForAddress(address).upper());
  auto events = std::make_shared<test::LinkEvents>();
  events->setLogMessages(false);
  BleCentral central(SimCentralManager::factory([&] { return RadioSocket::connect(socket); }));
  central.setListener(events);
  central.start();
  ASSERT_TRUE(events->waitForLine("up Ulvo " + std::to_string(mtu), 20s))
      << LinkLog::text() << "\n"
      << toText(readWholeFile(folder.path() / "glasses.out").value_or(Bytes{}));

  test::RoundTrip trip(mtu);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!trip.done() && std::chrono::steady_clock::now() < deadline) {
    trip.sendWhatFits(central);
    events->waitForMessages(events->messagesSeen() + 1, 2ms);  // progress shows as echoes
  }
  ASSERT_TRUE(events->waitForMessages(trip.messages(), 60s));
  EXPECT_TRUE(trip.matches(events->takeMessages()));
  EXPECT_EQ(glasses.stop(), 0);
  EXPECT_TRUE(trip.matches(readRecords(record)));
  auto stats = radio->stats(identifierForAddress(address));
  EXPECT_EQ(stats.writesWithoutCredit, 0);
  EXPECT_EQ(stats.notifyWithoutCredit, 0);
}

INSTANTIATE_TEST_SUITE_P(Mtus, BleCrossProcess, ::testing::Values(23, 185, 517),
                         [](const auto& info) { return "mtu" + std::to_string(info.param); });
