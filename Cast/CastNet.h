#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>

#include "Base/Bytes.h"

namespace tavro {

// The two address questions of casting in the app: the phone's IPv4 address on the local
// Wi-Fi (or the hotspot's bridge), and the IPv4 address a socket address names. Addresses travel
// as dotted-decimal text. Stateless; any thread.
namespace CastNet {

// The phone's address on the local network and the netmask of its subnet there.
struct WifiAddress {
  std::string text;  // dotted decimal
  in_addr address{};
  in_addr netmask{};
};

// The phone's address: an "en0" address wins; otherwise the first listed of the best kind:
// another "en…" or "bridge…" interface, then wireless "wl…", then a Linux bridge "br…" (not
// Docker's "br-…"). Interfaces that are down or loopback, and loopback and link-local addresses,
// never count. Under ULVO_LAN=loopback it is 127.0.0.1 in 127.0.0.0/8. None when there is no such
// address.
std::optional<WifiAddress> wifi();
// The text of `wifi()`.
std::optional<std::string> wifiIPv4();
// Whether `host` lies in the subnet of the phone's address `lan`.
bool inSubnet(const WifiAddress& lan, in_addr host);

// The dotted-decimal text of an IPv4 address (network byte order).
std::optional<std::string> ntop(in_addr address);

// The IPv4 address of a socket address as resolved services deliver it (the system's layout:
// Linux's 16-bit family first); none for a buffer shorter than 16 bytes or of another family.
std::optional<std::string> ipv4(const Bytes& socketAddress);

// How good an interface name is for the phone's address: 0 is "en0", higher is worse, none
// never counts. The table behind it, best first.
std::optional<int> interfaceRank(const std::string& name);

}  // namespace CastNet

}  // namespace tavro
