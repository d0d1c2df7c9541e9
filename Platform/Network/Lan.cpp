/*
 * Turns one environment variable into the addresses to bind and send to; unset, or anything but
 * exactly "loopback", means the real network.
 */
#include "Platform/Network/Lan.h"

#include <cstdlib>
#include <cstring>

namespace tavro::Lan {

bool loopback() {
  const char* v = std::getenv("ULVO_LAN");
  return v && std::strcmp(v, "loopback") == 0;
}

const char* broadcastAddress() {
  return loopback() ? LOOPBACK_BROADCAST : LIMITED_BROADCAST;
}

const char* listenAddress() {
  return loopback() ? LOOPBACK_HOST : ANY_ADDRESS;
}

const char* beaconAddress() {
  return loopback() ? LOOPBACK_BROADCAST : ANY_ADDRESS;
}

}  // namespace tavro::Lan
