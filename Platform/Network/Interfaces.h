#pragma once

#include <netinet/in.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavro {

// One entry of the system's interface address list (getifaddrs): an interface with one address.
struct InterfaceAddress {
  std::string name;
  unsigned flags = 0;  // IFF_UP, IFF_LOOPBACK, ...
  // The address's family (AF_INET, AF_INET6, AF_PACKET, ...); none when the entry has no address.
  std::optional<int> family;
  in_addr ipv4{};     // when the family is AF_INET
  in_addr netmask{};  // the address's netmask, when the family is AF_INET and the system gives one
};

namespace Interfaces {

// The list in the system's order; none when it cannot be had.
std::optional<std::vector<InterfaceAddress>> list();

// Tests: the list `list` returns from now on; null returns to the system's.
using Listing = std::function<std::optional<std::vector<InterfaceAddress>>()>;
void setListingForTesting(Listing listing);

}  // namespace Interfaces

}  // namespace tavro
