#pragma once

namespace tavro {

// Which network the cast features use. With ULVO_LAN=loopback (one machine: tests, the
// simulated glasses) everything stays on the loopback interface: broadcasts go to 127.255.255.255,
// listeners bind 127.0.0.1, the phone's own address is 127.0.0.1 and DNS-SD is off. Read afresh
// on every call.
namespace Lan {

inline constexpr const char* LIMITED_BROADCAST = "255.255.255.255";
inline constexpr const char* LOOPBACK_BROADCAST = "127.255.255.255";
inline constexpr const char* LOOPBACK_HOST = "127.0.0.1";

bool loopback();
// Where a broadcast to "everyone on the network" goes.
const char* broadcastAddress();
// The address listeners bind: every address, or only loopback.
const char* listenAddress();

}  // namespace Lan

}  // namespace tavro
