/*
 * Table-driven checks of how the phone picks its own LAN address, which senders the beacon listens
 * to, and how socket addresses and announce lines are read. The interface list is swapped through
 * a testing hook and the LAN mode through an environment variable, both process-wide, so each is
 * held by a scoped object that must be alive when CastNet is called. Announce parsing needs
 * neither: it gets the raw bytes and a sender address. Each row carries a sentence that is printed
 * when its expectation fails.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>

#include "Cast/CastBeacon.h"
#include "Cast/CastNet.h"
#include "CastNetSupport.h"
#include "Platform/Network/DnsSd.h"
#include "Platform/Network/Interfaces.h"
#include "ScopedEnv.h"

using namespace tavro;

namespace {

// The address must be dotted IPv4 text, since the result of inet_pton is not looked at here. The
// netmask keeps the struct's default, so a case about subnets has to set it afterwards.
InterfaceAddress v4(const std::string& name, const std::string& address, unsigned flags = IFF_UP) {
  InterfaceAddress a;
  a.name = name;
  a.flags = flags;
  a.family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &a.ipv4);
  return a;
}
// An entry whose family is not AF_INET. It carries no IPv4 address, which lets a case show that a
// good name such as en3 is not enough to be chosen.
InterfaceAddress other(const std::string& name, int family, unsigned flags = IFF_UP) {
  InterfaceAddress a;
  a.name = name;
  a.flags = flags;
  a.family = family;
  return a;
}

// Replaces the system's interface list for one scope. The destructor removes the replacement
// instead of bringing back an earlier one, so two of these must not be nested. An absent list
// stands for a system that gives none, which is different from an empty one.
struct ScopedListing {
  explicit ScopedListing(std::optional<std::vector<InterfaceAddress>> list) {
    // Captured by value: the parameter is gone once the constructor returns, while the lambda is
    // called later.
    Interfaces::setListingForTesting([list] { return list; });
  }
  ~ScopedListing() { Interfaces::setListingForTesting(nullptr); }
};

// The port stays 0, as the subnet test and the announce parser are checked on the sender's address
// alone.
sockaddr_in from(const std::string& address) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &s.sin_addr);
  return s;
}

// The length is passed along, so the text is handled as a datagram without a terminator and may be
// longer than what the parser reads.
std::optional<CastPeer> parse(const std::string& text, const std::string& source = "192.168.4.7") {
  return CastBeacon::parse(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), from(source));
}

}  // namespace

TEST(CastNet, PicksThePhonesWifiAddress) {
  using List = std::vector<InterfaceAddress>;
  struct Case {
    const char* what;
    std::optional<List> list;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"en0 wins wherever it stands",
       List{v4("pdp_ip0", "10.1.2.3"), v4("en2", "192.168.9.9"), v4("en0", "192.168.1.20")}, "192.168.1.20"},
      {"the hotspot bridge when en0 has only a link-local address",
       List{v4("en0", "169.254.3.4"), v4("bridge100", "172.20.10.1")}, "172.20.10.1"},
      {"the first of en… and bridge…", List{v4("en2", "192.168.2.2"), v4("bridge100", "172.20.10.1")}, "192.168.2.2"},
      {"the first address of an en0 with two", List{v4("en0", "192.168.1.20"), v4("en0", "192.168.1.21")},
       "192.168.1.20"},
      {"down, loopback and IPv6-only interfaces never count",
       List{v4("en0", "192.168.1.20", 0), v4("en1", "127.0.0.1", IFF_UP | IFF_LOOPBACK), other("en3", AF_INET6),
            other("en4", AF_PACKET)},
       std::nullopt},
      {"cellular and VPN alone", List{v4("pdp_ip0", "10.1.2.3"), v4("utun3", "10.8.0.2"), v4("ipsec0", "10.9.0.1")},
       std::nullopt},
      {"Linux wireless before a Linux bridge", List{v4("br0", "192.168.50.1"), v4("wlan0", "192.168.0.40")},
       "192.168.0.40"},
      {"en… before Linux wireless", List{v4("wlp3s0", "192.168.0.40"), v4("enp0s31f6", "10.0.0.5")}, "10.0.0.5"},
      {"never containers, virtual machines or tunnels",
       List{v4("docker0", "172.17.0.1"), v4("br-4f2a", "172.18.0.1"), v4("virbr0", "192.168.122.1"),
            v4("veth12ab", "10.200.0.1"), v4("tun0", "10.8.0.1"), v4("wg0", "10.66.0.1")},
       std::nullopt},
      {"a bridge when nothing better exists", List{v4("docker0", "172.17.0.1"), v4("br0", "192.168.50.1")},
       "192.168.50.1"},
      {"no interface list", std::nullopt, std::nullopt},
  };
  {
    // Tests run with ULVO_LAN=loopback, under which the phone's address is 127.0.0.1 whatever the
    // interfaces: the choice among them is made only without it.
    test::ScopedEnv anyLan("ULVO_LAN", std::nullopt);
    // The listing is rebuilt on each pass and dropped at its end, so no case sees the interfaces
    // of the one before.
    for (const Case& c : cases) {
      ScopedListing listing(c.list);
      EXPECT_EQ(CastNet::wifiIPv4(), c.expected) << c.what;
    }
  }
  {
    test::ScopedLoopbackLan lan;
    ScopedListing listing(std::nullopt);
    EXPECT_EQ(CastNet::wifiIPv4(), "127.0.0.1");
  }
}

// The beacon hears senders in the subnet of the phone's address, and nobody while the phone has
// none.
TEST(CastNet, TheBeaconHearsThePhonesSubnetOnly) {
  using List = std::vector<InterfaceAddress>;
  // v4 leaves the netmask alone, so it is filled in here. The name is en0 because the address has
  // to be one that CastNet picks.
  auto onEn0 = [](const std::string& address, const std::string& mask) {
    InterfaceAddress a = v4("en0", address);
    ::inet_pton(AF_INET, mask.c_str(), &a.netmask);
    return a;
  };
  struct Case {
    const char* what;
    List list;
    std::string sender;
    bool heard;
  };
  const std::vector<Case> cases = {
      {"a neighbour in a /24", {onEn0("192.168.1.20", "255.255.255.0")}, "192.168.1.7", true},
      {"another /24", {onEn0("192.168.1.20", "255.255.255.0")}, "192.168.2.7", false},
      {"a /16 reaches further", {onEn0("10.1.2.3", "255.255.0.0")}, "10.1.200.9", true},
      {"the netmask of the address that counts, not of another interface",
       {onEn0("192.168.1.20", "255.255.255.0"), v4("utun3", "10.8.0.2")},
       "10.8.0.9",
       false},
      {"no Wi-Fi address: nobody", {v4("pdp_ip0", "10.1.2.3")}, "10.1.2.4", false},
  };
  {
    // The cases are a real network's: without ULVO_LAN, which tests otherwise run with.
    test::ScopedEnv anyLan("ULVO_LAN", std::nullopt);
    for (const Case& c : cases) {
      ScopedListing listing(c.list);
      EXPECT_EQ(CastBeacon::hears(CastNet::wifi(), from(c.sender)), c.heard) << c.what;
    }
  }
  test::ScopedLoopbackLan lan;
  ScopedListing listing(std::nullopt);
  auto lo = CastNet::wifi();
  // Fatal on failure, because the next lines dereference the result.
  ASSERT_TRUE(lo);
  EXPECT_EQ(lo->text, "127.0.0.1");
  EXPECT_TRUE(CastBeacon::hears(lo, from("127.0.0.1")));
}

TEST(CastNet, ReadsIPv4SocketAddressesOnly) {
  EXPECT_EQ(CastNet::ipv4(socketAddressIPv4("10.0.0.7", 5600)), "10.0.0.7");
  EXPECT_EQ(CastNet::ipv4(socketAddressIPv6("fe80::1", 5600)), std::nullopt);
  // An IPv4 socket address takes 16 bytes. With one removed, 15 are left, and the reader has to
  // refuse them instead of reading past the end.
  Bytes shortOne = socketAddressIPv4("10.0.0.7", 5600);
  shortOne.pop_back();
  EXPECT_EQ(CastNet::ipv4(shortOne), std::nullopt);
  Bytes longer = socketAddressIPv4("10.0.0.8", 5600);
  longer.resize(28, 0xAB);  // bytes beyond the first 16 are not looked at
  EXPECT_EQ(CastNet::ipv4(longer), "10.0.0.8");
  in_addr a{};
  ::inet_pton(AF_INET, "255.255.255.255", &a);
  // The longest text an IPv4 address can have, 15 characters, so a buffer that is too short would
  // show here.
  EXPECT_EQ(CastNet::ntop(a), "255.255.255.255");
}

TEST(CastBeaconLine, ReadsAnnounceLines) {
  const CastPeer living{"192.168.4.7", 5600, "Living Room"};
  struct Case {
    const char* what;
    std::string text;
    std::optional<CastPeer> peer;
  };
  // Fields are split at single spaces and empty ones count, with everything after the fourth space
  // being the name. "ANNOUNCE  5600" therefore has an empty field 2 and the port still in place,
  // while in "x  G" the empty field is the port and the line is refused.
  const std::vector<Case> cases = {
      {"an announce, spaces in the name kept", "VEZIDIVE/1 ANNOUNCE x 5600 Living Room", living},
      {"a line end is trimmed", "VEZIDIVE/1 ANNOUNCE x 5600 Living Room\r\n", living},
      {"an empty field 2", "VEZIDIVE/1 ANNOUNCE  5600 Living Room", living},
      {"a port with a plus sign", "VEZIDIVE/1 ANNOUNCE x +5600 Living Room", living},
      {"no range check on the port", "VEZIDIVE/1 ANNOUNCE x 70000 G", CastPeer{"192.168.4.7", 70000, "G"}},
      {"a negative port", "VEZIDIVE/1 ANNOUNCE x -1 G", CastPeer{"192.168.4.7", -1, "G"}},
      {"a longer magic still passes the prefix test", "VEZIDIVE/10 ANNOUNCE x 5600 G",
       CastPeer{"192.168.4.7", 5600, "G"}},
      {"the phone's own probe", "VEZIDIVE/1 PROBE", std::nullopt},
      {"four fields and no name", "VEZIDIVE/1 ANNOUNCE x 5600", std::nullopt},
      {"a blank where the name would be is trimmed away", "VEZIDIVE/1 ANNOUNCE x 5600 ", std::nullopt},
      {"a port with letters", "VEZIDIVE/1 ANNOUNCE x 5600x G", std::nullopt},
      {"an empty port", "VEZIDIVE/1 ANNOUNCE x  G", std::nullopt},
      {"a kind in lower case", "VEZIDIVE/1 announce x 5600 G", std::nullopt},
      {"another magic", "PEXAL/1 ANNOUNCE x 5600 G", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.text), c.peer) << c.what;

  // The address is the datagram's sender, never the text.
  EXPECT_EQ(parse("VEZIDIVE/1 ANNOUNCE 10.0.0.1 5600 G", "172.16.0.9")->host, "172.16.0.9");

  // A datagram is read up to 512 bytes; a character cut there becomes U+FFFD.
  std::string big = "VEZIDIVE/1 ANNOUNCE x 5600 ";
  // The prefix is 27 bytes long, so 484 letters bring the text to 511 bytes and leave room for
  // exactly one more below the limit.
  big += std::string(512 - big.size() - 1, 'n');
  big += "\xC3\xA9";  // é across the 512th byte
  big += std::string(100, 'z');
  auto peer = parse(big);
  ASSERT_TRUE(peer);
  // 484 letters plus the three bytes of U+FFFD make 487. None of the z's appear, since they lie
  // beyond the 512th byte.
  EXPECT_EQ(peer->name.size(), 512 - 27 - 1 + 3u);
  EXPECT_EQ(peer->name.substr(peer->name.size() - 3), "\xEF\xBF\xBD");
}
