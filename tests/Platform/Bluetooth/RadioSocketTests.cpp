// The radio across processes: the same rules reached through the Unix socket. These run on the
// real clock, since the socket's threads are outside what the virtual clock can settle.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "Platform/Bluetooth/RadioSocket.h"
#include "Platform/Bluetooth/RadioSocketServer.h"
#include "Platform/Bluetooth/SimCentralManager.h"
#include "Platform/Bluetooth/SimPeripheral.h"
#include "Platform/Bluetooth/SimRadio.h"
#include "Platform/Storage/Files.h"
#include "RadioRecorder.h"

using namespace tavro;
using namespace tavro::test;
using namespace std::chrono_literals;

namespace {

sockaddr_un addressOf(const std::filesystem::path& path) {
  sockaddr_un addr{};
  EXPECT_TRUE(RadioSocket::socketAddress(path, addr));
  return addr;
}

class RadioSocketTest : public ::testing::Test {
 protected:
  // The tests' managers are closed by now; a callback that was still running finishes before
  // the recorders go.
  void TearDown() override {
    phoneQueue.sync([] {});
    deviceQueue.sync([] {});
  }

  TempFolder folder{"ulvo-radio"};
  std::filesystem::path path = folder.path() / "radio.sock";
  std::shared_ptr<SimRadio> radio = SimRadio::make();
  DispatchQueue phoneQueue{"phone"};
  DispatchQueue deviceQueue{"device"};
  CentralRecorder central{phoneQueue, Clock::shared()};
  PeripheralRecorder device;

  // A device "Dev" through the socket, advertising the test database's service.
  std::unique_ptr<SimPeripheral> openDevice(LinkModel link = {}) {
    SimPeripheral::Config config;
    config.name = "Dev";
    config.link = link;
    auto dev = std::make_unique<SimPeripheral>(RadioSocket::connect(path), config, device, deviceQueue);
    dev->publish(testDatabase());
    dev->startAdvertising("Dev", {SERVICE}, -42);
    return dev;
  }
  // Finds the device, connects and discovers its service and characteristics; null on failure.
  std::shared_ptr<Peripheral> connectToDevice(SimCentralManager& manager) {
    if (!central.waitFor("state 5")) return nullptr;
    manager.scanForPeripherals({SERVICE}, {});
    if (!central.waitFor("discovered Dev -42")) return nullptr;
    auto p = central.peripheral();
    manager.connect(p);
    if (!central.waitFor("connected")) return nullptr;
    p->discoverServices({});
    if (!central.waitFor("services 1 -")) return nullptr;
    p->discoverCharacteristics({}, p->services().at(0));
    if (!central.waitFor("characteristics 2 -")) return nullptr;
    return p;
  }

  // Made on the phone's queue, so that no callback comes before the recorder knows the manager.
  std::unique_ptr<SimCentralManager> openManager() {
    std::unique_ptr<SimCentralManager> manager;
    phoneQueue.sync([&] {
      manager = std::make_unique<SimCentralManager>(RadioSocket::connect(path), central, phoneQueue, CentralOptions{});
      central.manager = manager.get();
    });
    return manager;
  }
};

}  // namespace

TEST_F(RadioSocketTest, BothEndsMeetThroughTheSocket) {
  auto server = RadioSocketServer::serve(radio, path);
  ASSERT_TRUE(server);
  auto manager = openManager();
  auto dev = openDevice();
  auto p = connectToDevice(*manager);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->identifier(), dev->identifier());
  p->setNotifyValue(true, p->services().at(0)->characteristic(UP));
  ASSERT_TRUE(central.waitFor("notifying on -"));
  p->writeWithoutResponse(Bytes{1, 2, 3}, p->services().at(0)->characteristic(DOWN));
  ASSERT_TRUE(device.waitForWrites(1));
  EXPECT_EQ(device.writes()[0], (Bytes{1, 2, 3}));
  ASSERT_TRUE(dev->notify(SERVICE, UP, Bytes{4, 5}));
  ASSERT_TRUE(central.waitForValues(1));
  EXPECT_EQ(central.values()[0], (Bytes{4, 5}));

  // The serving process ends: both ends hear that the radio is gone.
  server.reset();
  ASSERT_TRUE(central.waitFor("state 1"));  // resetting
  EXPECT_EQ(manager->state(), ManagerState::resetting);
  EXPECT_EQ(p->state(), PeripheralState::disconnected);
  EXPECT_TRUE(device.waitFor("lost"));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(RadioSocketTest, ServingRefusesATakenPathAndNeverRemovesOtherFiles) {
  std::string why;
  EXPECT_FALSE(RadioSocket::connect(path, &why));
  EXPECT_NE(why.find("connect"), std::string::npos);

  auto first = RadioSocketServer::serve(radio, path);
  ASSERT_TRUE(first);
  EXPECT_FALSE(RadioSocketServer::serve(SimRadio::make(), path, &why));
  EXPECT_EQ(why, "a radio is already served at " + path.string());
  first.reset();
  EXPECT_FALSE(std::filesystem::exists(path));

  // A socket file left by a process that ended is replaced.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = addressOf(path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(std::filesystem::is_socket(path));
  EXPECT_TRUE(RadioSocketServer::serve(radio, path));

  const auto plain = folder.path() / "notes.txt";
  std::ofstream(plain) << "mine";
  EXPECT_FALSE(RadioSocketServer::serve(radio, plain, &why));
  EXPECT_EQ(why, plain.string() + " exists and is not a socket");
  EXPECT_EQ(toText(*readWholeFile(plain)), "mine");

  EXPECT_FALSE(RadioSocketServer::serve(radio, folder.path() / std::string(120, 'x'), &why));
  EXPECT_EQ(why.rfind("socket path too long", 0), 0u);
}

TEST_F(RadioSocketTest, AWriteTooLargeForTheSocketIsRefusedBeforeItSpendsACredit) {
  auto server = RadioSocketServer::serve(radio, path);
  ASSERT_TRUE(server);
  auto manager = openManager();
  auto dev = openDevice(LinkModel{15ms, 1, 1});  // one write in flight
  auto p = connectToDevice(*manager);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->canSendWriteWithoutResponse());

  const Bytes huge(RadioMessage::MAX_VALUE + 1, 7);
  p->writeWithoutResponse(huge, p->services().at(0)->characteristic(DOWN));
  EXPECT_TRUE(p->canSendWriteWithoutResponse()) << "the refused write kept its credit";
  p->writeWithoutResponse(Bytes{1, 2}, p->services().at(0)->characteristic(DOWN));
  ASSERT_TRUE(device.waitForWrites(1));
  EXPECT_EQ(device.writes().at(0), (Bytes{1, 2}));

  ASSERT_TRUE(device.waitFor("up 185"));
  EXPECT_FALSE(dev->notify(SERVICE, UP, huge));
  EXPECT_TRUE(dev->canNotify()) << "the refused notification kept its credit";
}

TEST_F(RadioSocketTest, TheLockBesideThePathDecidesWhoServes) {
  // A process that holds the lock serves, or is about to: a stale socket file is not replaced.
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = addressOf(path);
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(stale);
  int lock = ::open((path.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  std::string why;
  EXPECT_FALSE(RadioSocketServer::serve(radio, path, &why));
  EXPECT_EQ(why, "a radio is already served at " + path.string());
  EXPECT_TRUE(std::filesystem::is_socket(path)) << "the holder's file was left alone";
  ::close(lock);
  auto server = RadioSocketServer::serve(radio, path, &why);
  ASSERT_TRUE(server) << why;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RadioSocketTest, ServingLeavesTheProcessFileModeMaskAlone) {
  const mode_t before = ::umask(022);
  std::atomic<bool> done{false};
  std::atomic<int> otherMasks{0};
  // The mask as the kernel reports it, read without changing it.
  auto readMask = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Umask:", 0) == 0) return std::stoi(line.substr(6), nullptr, 8);
    }
    return -1;
  };
  std::thread watcher([&] {
    while (!done) otherMasks += readMask() != 022;
  });
  for (int i = 0; i < 200; ++i) {
    auto server = RadioSocketServer::serve(radio, path);
    ASSERT_TRUE(server);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  done = true;
  watcher.join();
  ::umask(before);
  EXPECT_EQ(otherMasks, 0);
}

TEST_F(RadioSocketTest, AMalformedFrameEndsOnlyThatConnection) {
  auto server = RadioSocketServer::serve(radio, path);
  ASSERT_TRUE(server);
  auto manager = openManager();

  ASSERT_TRUE(central.waitFor("state 5"));
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = addressOf(path);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::uint8_t huge[] = {0x7F, 0xFF, 0xFF, 0xFF};  // a frame far over the limit
  ASSERT_EQ(::send(fd, huge, sizeof huge, MSG_NOSIGNAL), 4);
  char c;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);  // the radio hung up on it
  ::close(fd);
  EXPECT_EQ(server->clients(), 1u);
  radio->setState(ManagerState::poweredOff);  // the other connection is served on
  EXPECT_TRUE(central.waitFor("state 4"));
}

namespace {

// Descriptors open in this process right now.
std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace

// Each client is served by a thread of its own: 64 at once at most, one more is closed at once
// with a warning, and a client that leaves is joined (its end of the socket closed) within a
// second, without waiting for the next connection to come.
TEST_F(RadioSocketTest, AtMost64ClientsAndOneThatLeavesIsJoinedWithinASecond) {
  auto server = RadioSocketServer::serve(radio, path);
  ASSERT_TRUE(server);
  const sockaddr_un addr = addressOf(path);
  auto dial = [&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  };
  auto hungUp = [](int fd, int waitMs) {
    pollfd p{fd, POLLIN, 0};
    char c;
    return ::poll(&p, 1, waitMs) == 1 && ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
  };
  const std::size_t before = openDescriptors();
  std::vector<int> clients;
  for (std::size_t i = 0; i < RadioSocketServer::MAX_CLIENTS; ++i) clients.push_back(dial());
  ASSERT_TRUE(within(5000ms, [&] { return server->clients() == 64; })) << server->clients();

  ::testing::internal::CaptureStderr();
  const int extra = dial();
  const bool refused = hungUp(extra, 2000);
  const std::string warned = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(refused) << "the 65th is closed at once";
  EXPECT_EQ(warned, "radio: refusing a connection — 64 clients already served\n");
  ::close(extra);
  EXPECT_EQ(server->clients(), 64u);

  ::close(clients.back());
  clients.pop_back();
  EXPECT_TRUE(within(1000ms, [&] { return openDescriptors() == before + 2 * 63; }))
      << openDescriptors() - before << " descriptors for 63 clients";
  EXPECT_EQ(server->clients(), 63u);

  clients.push_back(dial());  // room for one again
  EXPECT_TRUE(within(2000ms, [&] { return server->clients() == 64; }));
  EXPECT_FALSE(hungUp(clients.back(), 200));
  for (int fd : clients) ::close(fd);
  EXPECT_TRUE(within(2000ms, [&] { return server->clients() == 0; }));
}
