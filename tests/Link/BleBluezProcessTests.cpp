// The BlueZ path across processes, as a person would run it without hardware: a private bus, the
// simulated radio served on a socket, the built stand-in BlueZ and the built ulvo-glasses-sim on
// that radio, and this process's central on BlueZ.
#include <gtest/gtest.h>

#include <thread>

#include "ChildProcess.h"
#include "GlassesRecord.h"
#include "Link/BleCentral.h"
#include "LinkEvents.h"
#include "Platform/Bluetooth/BluetoothAddress.h"
#include "Platform/Bluetooth/BluezCentralManager.h"
#include "Platform/Bluetooth/RadioSocketServer.h"
#include "Platform/Log/LinkLog.h"
#include "Platform/Storage/Files.h"
#include "Platform/Storage/UserDefaults.h"
#include "PrivateBus.h"
#include "RoundTrip.h"
#include "TestHome.h"

using namespace tavro;
using namespace std::chrono_literals;


TEST(BleBluezProcess, TheCentralAndTheSimulatedGlassesTalkThroughTheStandIn) {
  test::ScopedAppHome home;
  TempFolder folder("ulvo-bluez");
  const auto socket = folder.path() / "radio.sock";
  const auto record = folder.path() / "record.bin";
  test::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  auto radio = SimRadio::make();
  auto server = RadioSocketServer::serve(radio, socket);
  ASSERT_TRUE(server);

  test::ChildProcess standIn({ULVO_BLUEZ_STANDIN, "--bus", bus.address(), "--radio", socket.string()},
                             folder.path() / "standin.out");
  ASSERT_TRUE(standIn.spawned());
  ASSERT_TRUE(test::waitForText(folder.path() / "standin.out", "org.bluez on", 10s))
      << toText(readWholeFile(folder.path() / "standin.out").value_or(Bytes{}));

  const BluetoothAddress address = randomAddress();
  // The 64 and 128 are repeated as --packets and --credits below. Change them together, or the
  // central would pace its writes for a different link than the glasses have.
  const LinkModel link{15ms, 64, 128};
  test::ChildProcess glasses({ULVO_GLASSES_SIM, "--echo", "--radio", socket.string(), "--address", formatAddress(address),
                              "--packets", "64", "--credits", "128", "--record", record.string()},
                             folder.path() / "glasses.out");
  ASSERT_TRUE(glasses.spawned());

  // Pinned but unknown to BlueZ: the central finds the glasses by scanning.
  UserDefaults::standard().set(BleCentral::pinKey, identifierForAddress(address).upper());
  auto events = std::make_shared<test::LinkEvents>();
  events->setLogMessages(false);
  BleCentral central(BluezCentralManager::factory(BluezOptions{bus.address(), link}));
  central.setListener(events);
  central.start();
  ASSERT_TRUE(events->waitForLine("up Ulvo 185", 20s))
      << LinkLog::text() << "\n"
      << toText(readWholeFile(folder.path() / "standin.out").value_or(Bytes{}))
      << toText(readWholeFile(folder.path() / "glasses.out").value_or(Bytes{}));

  // 185 is the MTU announced in the line just awaited. The trip is built for the same packet size.
  test::RoundTrip trip(185);
  ASSERT_TRUE(trip.sendAllInRealTime(central, *events, 60s));
  ASSERT_TRUE(events->waitForMessages(trip.messages(), 60s));
  EXPECT_TRUE(trip.matches(events->takeMessages()));
  // The glasses are stopped before their record is read, so the file is complete. An exit status
  // other than 0 fails here, even if the echoes all matched.
  EXPECT_EQ(glasses.stop(), 0);
  EXPECT_TRUE(trip.matches(test::readGlassesRecord(record)));
  EXPECT_EQ(standIn.stop(), 0);
}
