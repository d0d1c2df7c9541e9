/*
 * Checks how the Wi-Fi address of the machine is chosen. The first test walks a hand-built
 * interface list, the second tests interface names against a temporary folder laid out like the
 * system's, and the third asks the real machine and checks only the form of the answer.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <deque>
#include <filesystem>
#include <string>

#include "Platform/Storage/Files.h"
#include "UI/Diagnostics/TavroNet.h"

namespace tavro {
namespace {

// A hand-made list of interface addresses, in the system's shape.
class AddressList {
 public:
  // `address` is required for AF_INET and AF_INET6, since inet_pton reads it. Another family
  // leaves ifa_addr null, which is how an interface without an address appears in a real list.
  void add(const char* name, int family, const char* address = nullptr) {
    auto& e = entries_.emplace_back();
    names_.emplace_back(name);
    e.entry.ifa_name = names_.back().data();
    if (family == AF_INET) {
      e.v4.sin_family = AF_INET;
      inet_pton(AF_INET, address, &e.v4.sin_addr);
      e.entry.ifa_addr = reinterpret_cast<sockaddr*>(&e.v4);
    } else if (family == AF_INET6) {
      e.v6.sin6_family = AF_INET6;
      inet_pton(AF_INET6, address, &e.v6.sin6_addr);
      e.entry.ifa_addr = reinterpret_cast<sockaddr*>(&e.v6);
    }
    // Links the previous entry to the new one. The new entry's ifa_next is still null and so ends
    // the list.
    if (entries_.size() > 1) entries_[entries_.size() - 2].entry.ifa_next = &e.entry;
  }
  const ifaddrs* head() const { return entries_.empty() ? nullptr : &entries_.front().entry; }

 private:
  // `entry` points into the v4 or v6 beside it, so an Entry must stay where it was built; a copy
  // would still point at the original.
  struct Entry {
    ifaddrs entry{};
    sockaddr_in v4{};
    sockaddr_in6 v6{};
  };
  // Deques, because adding at the end leaves existing elements in place. A vector could move them
  // and break the ifa_next, ifa_addr and ifa_name pointers.
  std::deque<Entry> entries_;
  std::deque<std::string> names_;
};

TEST(TavroNet, FirstIpv4OfTheWifiInterfaceInListOrder) {
  AddressList list;
  list.add("lo", AF_INET, "127.0.0.1");
  list.add("wlan0", AF_INET6, "fe80::1");
  list.add("wlan0", 0);  // no address at all
  list.add("eth0", AF_INET, "10.0.0.2");
  list.add("wlan0", AF_INET, "192.168.1.23");
  list.add("wlan0", AF_INET, "192.168.1.99");
  // With this filter the IPv6 entry and the one without an address are passed over, eth0 fails on
  // its name, and the search ends at .23 without reaching .99.
  auto wifi = [](const std::string& name) { return name == "wlan0"; };
  EXPECT_EQ(TavroNet::firstIpv4(list.head(), wifi), "192.168.1.23");
  EXPECT_EQ(TavroNet::firstIpv4(list.head(), [](const std::string& n) { return n == "eth0"; }), "10.0.0.2");
  // Cellular only: no address on the Wi-Fi interface.
  EXPECT_EQ(TavroNet::firstIpv4(list.head(), [](const std::string& n) { return n == "en0"; }), std::nullopt);
  EXPECT_EQ(TavroNet::firstIpv4(nullptr, wifi), std::nullopt);
}

TEST(TavroNet, WifiInterfacesAreEn0OrMarkedWirelessByTheKernel) {
  TempFolder sys;
  std::filesystem::create_directories(sys.path() / "wlp2s0" / "wireless");
  std::filesystem::create_directories(sys.path() / "eth0");
  const std::string root = sys.path().string();
  // Accepted by name alone: the folder holds no en0 entry.
  EXPECT_TRUE(TavroNet::isWifiInterface("en0", root));
  EXPECT_TRUE(TavroNet::isWifiInterface("wlp2s0", root));
  EXPECT_FALSE(TavroNet::isWifiInterface("eth0", root));
  EXPECT_FALSE(TavroNet::isWifiInterface("lo", root));
  EXPECT_FALSE(TavroNet::isWifiInterface("", root));
  // This path climbs out of the root and back to the real wlp2s0 folder, so its "wireless" entry
  // does exist on disk. The name itself has to be refused.
  EXPECT_FALSE(TavroNet::isWifiInterface("../" + sys.path().filename().string() + "/wlp2s0", root));
}

TEST(TavroNet, WifiIpOfThisMachineIsNumericWhenPresent) {
  // The machine's own interfaces: whatever they are, the answer is none or a dotted quad.
  const auto ip = TavroNet::wifiIp();
  if (ip) {
    in_addr parsed{};
    EXPECT_EQ(inet_pton(AF_INET, ip->c_str(), &parsed), 1) << *ip;
  }
}

}  // namespace
}  // namespace tavro
