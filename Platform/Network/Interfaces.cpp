/*
 * Gives the machine's interface addresses as plain values, read from the system or from a function
 * a test has set. `list` chooses between the two afresh on each call. The mutex guards the stored
 * function alone, not the listing itself.
 */
#include "Platform/Network/Interfaces.h"

#include <ifaddrs.h>
#include <sys/socket.h>

#include <mutex>

namespace tavro::Interfaces {

namespace {

std::mutex& listingMutex() {
  static std::mutex m;
  return m;
}
Listing& override() {
  static Listing l;
  return l;
}

std::optional<std::vector<InterfaceAddress>> systemList() {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return std::nullopt;
  std::vector<InterfaceAddress> out;
  for (ifaddrs* e = all; e; e = e->ifa_next) {
    InterfaceAddress a;
    a.name = e->ifa_name ? e->ifa_name : "";
    a.flags = e->ifa_flags;
    // An entry without an address is still reported, with `family` left empty.
    if (e->ifa_addr) {
      // Linux's sockaddr starts with a 16-bit family; there is no length byte.
      a.family = e->ifa_addr->sa_family;
      if (e->ifa_addr->sa_family == AF_INET) {
        a.ipv4 = reinterpret_cast<const sockaddr_in*>(e->ifa_addr)->sin_addr;
        if (e->ifa_netmask) {
          a.netmask = reinterpret_cast<const sockaddr_in*>(e->ifa_netmask)->sin_addr;
        }
      }
    }
    out.push_back(std::move(a));
  }
  ::freeifaddrs(all);
  return out;
}

}  // namespace

std::optional<std::vector<InterfaceAddress>> list() {
  // Copied under the lock but called after it, so a listing function that calls
  // `setListingForTesting` does not deadlock.
  Listing l;
  {
    std::lock_guard lock(listingMutex());
    l = override();
  }
  return l ? l() : systemList();
}

void setListingForTesting(Listing listing) {
  std::lock_guard lock(listingMutex());
  override() = std::move(listing);
}

}  // namespace tavro::Interfaces
