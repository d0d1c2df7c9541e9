// The session in this process and the simulated glasses in their own, on the radio this test
// serves through a Unix socket, in real time: the glasses let the phone in, and a restarted
// simulator is found again.
#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "Link/Companion.h"
#include "Link/PhoneLocation.h"
#include "Platform/Bluetooth/BluetoothAddress.h"
#include "Platform/Bluetooth/RadioSocket.h"
#include "Platform/Bluetooth/RadioSocketServer.h"
#include "Platform/Bluetooth/SimCentralManager.h"
#include "Platform/LocalNotify/RecordingNotifications.h"
#include "Platform/Location/SimLocation.h"
#include "Platform/Log/LinkLog.h"
#include "Platform/Storage/Files.h"
#include "Platform/Storage/UserDefaults.h"
#include "TestHome.h"

using namespace tavro;
using namespace std::chrono_literals;


TEST(CompanionProcessTest, ARestartedSimulatorIsFoundAgainAndLetsThePhoneIn) {
  DispatchQueue::drainMain();  // this thread runs the main queue
  test::ScopedAppHome home;
  TempFolder folder("ulvo-radio");
  const auto socket = folder.path() / "radio.sock";
  // The socket has to be served before the session starts, because the central's factory below
  // connects to it when it is called.
  auto server = RadioSocketServer::serve(SimRadio::make(), socket);
  ASSERT_TRUE(server);

  const BluetoothAddress address = randomAddress();
  // The pin is written before the session is made and started, so it searches for this identifier
  // and needs no pairing. The same address goes to the simulator on its command line, which is
  // what makes the two match.
  UserDefaults::standard().set(BleCentral::pinKey, identifierForAddress(address).upper());
  Companion::Parts parts;
  parts.central = SimCentralManager::factory([&] { return RadioSocket::connect(socket); });
  // The factory hands back a null brain, so the session runs without an assistant.
  parts.brain = [](CompanionBrain::Send) { return std::shared_ptr<CompanionBrain>(); };
  parts.location = PhoneLocation::make({SimLocation::make()->factory(), std::make_shared<RecordingNotifications>()});
  auto companion = Companion::make(parts);
  companion->start();
  companion->watch(true);

  const std::vector<std::string> args = {ULVO_GLASSES_SIM,       "--radio",  socket.string(), "--address",
                                         formatAddress(address), "--verbose"};
  const auto output = folder.path() / "glasses.out";
  // Being up is not enough: the count only moves when a SYS answer arrives, and the device name
  // checked below comes from that answer.
  auto connected = [&] { return companion->isUp() && companion->sysSeq() > 0; };
  {
    test::ChildProcess glasses(args, output);
    ASSERT_TRUE(glasses.spawned());
    ASSERT_TRUE(DispatchQueue::runMainUntil(connected, 20s)) << LinkLog::text() << "\n" << test::fileText(output);
    EXPECT_EQ(companion->sys()["device"], "Ulvo One");
    EXPECT_EQ(glasses.stop(), 0);
  }
  ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return !companion->isUp(); }, 20s));
  EXPECT_EQ(companion->phase().kind, Companion::Phase::Kind::searching);
  EXPECT_EQ(companion->sys(), Wire::Dict::object());

  // The count outlives a lost link, so the second wait compares with this value. Testing for more
  // than 0 would already hold from the first run and could end the wait before the restarted
  // glasses had answered.
  const std::int64_t before = companion->sysSeq();
  test::ChildProcess again(args, output);
  ASSERT_TRUE(again.spawned());
  ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return companion->isUp() && companion->sysSeq() > before; }, 20s))
      << LinkLog::text() << "\n"
      << test::fileText(output);
  EXPECT_EQ(again.stop(), 0);
  // Read after the simulator has stopped; its own trace shows that HELLO and SYS really crossed
  // between the processes.
  const std::string seen = test::fileText(output);
  EXPECT_NE(seen.find("phone → glasses  HELLO"), std::string::npos) << seen;
  EXPECT_NE(seen.find("glasses → phone  SYS "), std::string::npos) << seen;
}
