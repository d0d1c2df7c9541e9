// The phone and the glasses in two processes: this test serves the radio on a Unix socket, its
// central reaches it through the socket, and the built ulvo-glasses-sim joins from its own process.
#include <gtest/gtest.h>

#include <thread>

#include "ChildProcess.h"
#include "GlassesRecord.h"
#include "Link/BleCentral.h"
#include "LinkEvents.h"
#include "Platform/Bluetooth/BluetoothAddress.h"
#include "Platform/Bluetooth/RadioSocket.h"
#include "Platform/Bluetooth/RadioSocketServer.h"
#include "Platform/Bluetooth/SharedRadio.h"
#include "Platform/Bluetooth/SimCentralManager.h"
#include "Platform/Log/LinkLog.h"
#include "Platform/Storage/Files.h"
#include "Platform/Storage/UserDefaults.h"
#include "RoundTrip.h"
#include "TestHome.h"

using namespace tavro;
using namespace std::chrono_literals;

namespace {

using Child = test::ChildProcess;

class BleCrossProcess : public ::testing::TestWithParam<int> {};

}  // namespace

// Two simulator processes and the app's SharedRadio meet on one socket. Killing the one that
// serves must drop the link, hand the serving to another party, and let the restarted simulator be
// found again as a joiner.
TEST(BleCrossProcessRestart, TheAppLinksAgainWhenTheSimulatorServingTheRadioIsKilledAndRestarted) {
  test::ScopedAppHome home;
  TempFolder folder("ulvo-radio");
  const auto socket = folder.path() / "radio.sock";
  const BluetoothAddress address = randomAddress();
  const std::vector<std::string> firstArgs = {
      ULVO_GLASSES_SIM, "--radio", socket.string(), "--name", "One", "--address", formatAddress(address)};
  auto first = std::make_unique<Child>(firstArgs, folder.path() / "one.out");
  // The first simulator must be serving before the app or the second one uses the socket, or the
  // joined checks further down would not hold.
  ASSERT_TRUE(test::waitForText(folder.path() / "one.out", "serving the radio at " + socket.string()))
      << test::fileText(folder.path() / "one.out");

  // The app: its central on its own place on the radio, pinned to the first glasses.
  SharedRadio appRadio(socket);
  UserDefaults::standard().set(BleCentral::pinKey, identifierForAddress(address).upper());
  auto events = std::make_shared<test::LinkEvents>();
  // The factory captures appRadio by reference, so appRadio is declared before the central and
  // outlives it.
  BleCentral central(SimCentralManager::factory([&] { return appRadio.connect(); }));
  central.setListener(events);
  central.start();
  Child second({ULVO_GLASSES_SIM, "--radio", socket.string(), "--name", "Two"}, folder.path() / "two.out");
  ASSERT_TRUE(test::waitForText(folder.path() / "two.out", "joined the radio at " + socket.string()));
  // The line carries the glasses' name and the MTU, so it tells the pinned glasses from the second
  // simulator.
  ASSERT_TRUE(events->waitForLine("up One 185", 20s)) << LinkLog::text();
  EXPECT_EQ(appRadio.role(), SharedRadio::Role::joined);

  // The simulator that serves is killed: the app or the other simulator serves from now on.
  events->take();
  first->kill();
  ASSERT_TRUE(test::waitForText(folder.path() / "two.out", "the radio at " + socket.string() + " went away"));
  ASSERT_TRUE(events->waitForLine("down Bluetooth is off", 20s)) << LinkLog::text();

  // The same arguments give the restarted process the same address, so the stored pin still fits
  // it. The new output file keeps text of the first run out of the wait below.
  first = std::make_unique<Child>(firstArgs, folder.path() / "one-again.out");
  ASSERT_TRUE(test::waitForText(folder.path() / "one-again.out", "joined the radio at " + socket.string()))
      << test::fileText(folder.path() / "one-again.out");
  // This is the same text as for the first link. The events up to then were taken out before the
  // kill, so it has to come from a new link.
  EXPECT_TRUE(events->waitForLine("up One 185", 30s)) << LinkLog::text();
  const bool appServes = appRadio.role() == SharedRadio::Role::serving;
  const bool secondServes = test::fileText(folder.path() / "two.out").find("serving the radio at") != std::string::npos;
  // Comparing the two bools for inequality is an exclusive or: true against false passes, while
  // both serving or neither serving fails.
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
  test::ChildProcess glasses(
      {ULVO_GLASSES_SIM, "--echo", "--radio", socket.string(), "--address", formatAddress(address), "--mtu",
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
  ASSERT_TRUE(trip.sendAllInRealTime(central, *events, 60s));
  // All messages being sent does not mean that their echoes are back, so the count is awaited
  // before the messages are taken and compared.
  ASSERT_TRUE(events->waitForMessages(trip.messages(), 60s));
  EXPECT_TRUE(trip.matches(events->takeMessages()));
  EXPECT_EQ(glasses.stop(), 0);
  // The record is read after stop() has returned the exit code, so the glasses process is no
  // longer writing to it.
  EXPECT_TRUE(trip.matches(test::readGlassesRecord(record)));
  // The glasses run in the other process, so their counters are looked up on the radio served
  // here, by the identifier derived from the address.
  auto stats = radio->stats(identifierForAddress(address));
  EXPECT_EQ(stats.writesWithoutCredit, 0);
  EXPECT_EQ(stats.notifyWithoutCredit, 0);
}

INSTANTIATE_TEST_SUITE_P(Mtus, BleCrossProcess, ::testing::Values(23, 185, 517),
                         [](const auto& info) { return "mtu" + std::to_string(info.param); });
