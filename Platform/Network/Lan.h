#pragma once

namespace tavro {

// Which network the cast features use. With ULVO_LAN=loopback (one machine: tests, the
// simulated glasses) everything stays on the loopback interface: broadcasts go to 127.255.255.255,
// the beacons bind that address (a socket bound to 127.0.0.1 would not hear the loopback
// broadcast, one bound to every address would hear other hosts), listeners bind 127.0.0.1, the
// phone's own address is 127.0.0.1 and DNS-SD is off. Read afresh on every call.
namespace Lan {

inline constexpr const char* LIMITED_BROADCAST = "255.255.255.255";
inline constexpr const char* LOOPBACK_BROADCAST = "127.255.255.255";
inline constexpr const char* LOOPBACK_HOST = "127.0.0.1";
inline constexpr const char* ANY_ADDRESS = "0.0.0.0";

bool loopback();
// Where a broadcast to "everyone on the network" goes.
const char* broadcastAddress();
// The address the simulated glasses' listeners bind: every address, or only loopback. (The
// phone's receiver binds the one address it tells the glasses.)
const char* listenAddress();
// The address the cast beacons bind on port 5602: every address, or only the loopback broadcast.
const char* beaconAddress();

}  // namespace Lan

}  // namespace tavro
