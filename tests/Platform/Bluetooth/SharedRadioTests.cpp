// The radio shared by several processes, each one's place on it a SharedRadio of its own (locks
// taken through separate descriptions of the lock file exclude each other within one process as
// between processes). These run on the real clock, like every test across the socket.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "Platform/Bluetooth/SharedRadio.h"
#include "Platform/Bluetooth/SimCentralManager.h"
#include "Platform/Bluetooth/SimPeripheral.h"
#include "Platform/Storage/Files.h"
#include "RadioRecorder.h"

using namespace tavro;
using namespace tavro::test;
using namespace std::chrono_literals;

namespace {

// What one place on the radio heard: "serving", "joined", "lost".
class RoleLog {
 public:
  // The listener keeps a pointer to this log and appends under the lock, so the test may read the
  // events while the radio is still reporting.
  explicit RoleLog(SharedRadio& radio) {
    radio.addListener([this](const SharedRadio::Event& e) {
      std::lock_guard guard(lock_);
      events_.push_back(e.kind == SharedRadio::Event::Kind::serving  ? "serving"
                        : e.kind == SharedRadio::Event::Kind::joined ? "joined"
                                                                     : "lost");
    });
  }
  std::vector<std::string> events() {
    std::lock_guard guard(lock_);
    return events_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> events_;
};

// Polls `done` every 5 ms on the real clock. The condition is tried before the deadline is looked
// at, so it runs at least once, and once more after a sleep that passed the limit.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class SharedRadioTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // An empty block run through each queue waits for the callbacks queued ahead of it, so none is
    // left to reach a recorder once the fixture's members are destroyed.
    phoneQueue.sync([] {});
    deviceQueue.sync([] {});
    otherQueue.sync([] {});
  }

  std::unique_ptr<SimPeripheral> device(SharedRadio& radio, const std::string& name, const BluetoothAddress& address,
                                        PeripheralRecorder& recorder, DispatchQueue& queue) {
    auto line = radio.connect();
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value; the null
    // result stands for the failure instead.
    EXPECT_TRUE(line);
    if (!line) return nullptr;
    SimPeripheral::Config config;
    config.address = address;
    config.name = name;
    auto p = std::make_unique<SimPeripheral>(line, config, recorder, queue);
    p->publish(testDatabase());
    p->startAdvertising(name, {SERVICE}, -40);
    return p;
  }

  // Waits until the central reports `what` after what the last call found.
  bool centralHearsAgain(const std::string& what) {
    // The recorder is emptied into `heard_` on each poll, and a match erases everything up to and
    // including itself. Successive calls therefore check an order: with "state 1" and "state 5"
    // heard, asking for "state 1" leaves "state 5" for the next call, while asking for "state 5"
    // first drops both. The leading time is cut off before comparing.
    return eventually([&] {
      for (std::string& line : central.take()) heard_.push_back(std::move(line));
      auto found = std::find_if(heard_.begin(), heard_.end(),
                                [&](const std::string& line) { return line.substr(line.find(' ') + 1) == what; });
      if (found == heard_.end()) return false;
      heard_.erase(heard_.begin(), found + 1);
      return true;
    });
  }
  void forgetWhatTheCentralSaid() {
    // Both places have to be emptied: lines may still be in the recorder or already moved to
    // `heard_`.
    central.take();
    heard_.clear();
  }
  std::vector<std::string> heard_;

  TempFolder folder{"ulvo-shared-radio"};
  // Initialized from `folder`, which therefore has to be declared first.
  std::filesystem::path path = folder.path() / "radio.sock";
  DispatchQueue phoneQueue{"phone"};
  DispatchQueue deviceQueue{"device"};
  DispatchQueue otherQueue{"other-device"};
  CentralRecorder central{phoneQueue, Clock::shared()};
  PeripheralRecorder first, second;
};

}  // namespace

TEST_F(SharedRadioTest, WhenTheServingProcessEndsAnotherServesAndEveryEndpointOpensAgain) {
  const BluetoothAddress firstAddress = randomAddress();
  auto serving = std::make_unique<SharedRadio>(path);
  RoleLog servingLog(*serving);
  auto firstDevice = device(*serving, "One", firstAddress, first, deviceQueue);
  ASSERT_EQ(serving->role(), SharedRadio::Role::serving);

  SharedRadio app(path), other(path);
  RoleLog appLog(app), otherLog(other);
  std::unique_ptr<SimCentralManager> manager;
  phoneQueue.sync([&] {
    // Built on the queue that its callbacks use, so none of them can run before `central.manager`
    // is set.
    manager = std::make_unique<SimCentralManager>(app.connect(), central, phoneQueue, CentralOptions{});
    central.manager = manager.get();
  });
  auto secondDevice = device(other, "Two", randomAddress(), second, otherQueue);
  // The first radio on the path already serves, so the later two join it.
  EXPECT_EQ(app.role(), SharedRadio::Role::joined);
  EXPECT_EQ(other.role(), SharedRadio::Role::joined);

  ASSERT_TRUE(central.waitFor("state 5"));
  // Asked for only after "state 5" (powered on), since a manager that is not powered on ignores
  // requests.
  manager->scanForPeripherals({SERVICE}, {ScanOptions{true}});
  ASSERT_TRUE(centralHearsAgain("discovered One -40"));
  // The identifier follows from the address, and the discovery above made it known to the manager;
  // `at(0)` would throw otherwise.
  manager->connect(manager->retrievePeripherals({identifierForAddress(firstAddress)}).at(0));
  ASSERT_TRUE(first.waitFor("up 185"));

  // The serving process ends (its socket and its lock go, as when it is killed).
  forgetWhatTheCentralSaid();
  serving->stop();
  ASSERT_TRUE(centralHearsAgain("state 1"));
  ASSERT_TRUE(centralHearsAgain("state 5")) << "resetting is followed by the new radio's state";
  ASSERT_TRUE(second.waitFor("lost"));
  EXPECT_TRUE(eventually([&] {
    // Which of the two takes over is left open, so only the counts are checked. The roles are read
    // one after the other and may be caught in mid-change, hence the polling.
    auto roles = std::vector{app.role(), other.role()};
    return std::count(roles.begin(), roles.end(), SharedRadio::Role::serving) == 1 &&
           std::count(roles.begin(), roles.end(), SharedRadio::Role::joined) == 1;
  })) << "one of the two serves, the other joins it";
  // Only the first two events are certain; what follows depends on whether this radio won the
  // serving role.
  EXPECT_EQ(appLog.events().at(0), "joined");
  EXPECT_EQ(appLog.events().at(1), "lost");

  // It starts again under the same address and joins; the central reaches it once more.
  firstDevice.reset();
  serving.reset();
  SharedRadio restarted(path);
  // A recorder of its own, so that the "up 185" awaited below cannot be the one from the first
  // link.
  PeripheralRecorder again;
  auto restartedDevice = device(restarted, "One", firstAddress, again, deviceQueue);
  EXPECT_EQ(restarted.role(), SharedRadio::Role::joined);
  // Without this, the sighting of "One" from before the restart could satisfy the wait below.
  forgetWhatTheCentralSaid();
  manager->scanForPeripherals({SERVICE}, {ScanOptions{true}});
  ASSERT_TRUE(centralHearsAgain("discovered One -40"));
  // The same address gives the same identifier, so the restarted device is found under its old
  // identity.
  manager->connect(manager->retrievePeripherals({identifierForAddress(firstAddress)}).at(0));
  EXPECT_TRUE(again.waitFor("up 185"));
  // The other device opened itself again on the new radio: it is seen there.
  EXPECT_TRUE(second.waitFor("joined"));
  EXPECT_TRUE(centralHearsAgain("discovered Two -40"));
  manager->close();
  restartedDevice.reset();
  secondDevice.reset();
}

TEST_F(SharedRadioTest, APathThatCanBeNeitherServedNorJoinedSaysWhy) {
  struct Case {
    std::filesystem::path path;
    std::string reason;
  };
  // The first path fails at the lock file, whose folder does not exist. The second has a name of
  // 120 characters, more than a local socket address can hold.
  const Case cases[] = {
      {folder.path() / "missing-folder" / "radio.sock", "cannot lock"},
      {folder.path() / std::string(120, 'x'), "socket path too long"},
  };
  for (const Case& c : cases) {
    SharedRadio radio(c.path);
    std::string why;
    EXPECT_FALSE(radio.connect(&why)) << c.path;
    // Only part of the message is compared, which leaves room for details around the reason.
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    EXPECT_EQ(radio.role(), SharedRadio::Role::none);
  }
}
