#pragma once

#include <cstdint>
#include <filesystem>

#include "Platform/Storage/UserDefaults.h"

namespace tavro {

// What the app and the broadcast extension agree on: the app group, the ports, the keys of the
// shared preferences and the notification names. The two processes meet only through these.
namespace CastShared {

inline constexpr const char* appGroup = "group.com.kestrova.ulvo.tavro";
inline constexpr const char* extensionId = "com.kestrova.ulvo.tavro.broadcast";
inline constexpr std::uint16_t videoPort = 5600;
inline constexpr std::uint16_t audioPort = 5601;
inline constexpr std::uint16_t beaconPort = 5602;
inline constexpr const char* bonjourType = "_pexalcast._tcp.";

namespace Key {
inline constexpr const char* host = "cast.host";
inline constexpr const char* hostAt = "cast.hostAt";
inline constexpr const char* state = "cast.state";
inline constexpr const char* beat = "cast.beat";
inline constexpr const char* why = "cast.why";
inline constexpr const char* stopWhy = "cast.stopWhy";
inline constexpr const char* log = "cast.log";
}  // namespace Key

namespace Note {
inline constexpr const char* changed = "com.kestrova.ulvo.tavro.cast.changed";
inline constexpr const char* host = "com.kestrova.ulvo.tavro.cast.host";
inline constexpr const char* stop = "com.kestrova.ulvo.tavro.cast.stop";
}  // namespace Note

// The state published with the last beat counts while the beat is younger than this.
inline constexpr double FRESH_S = 6.0;
// A glasses address counts when it was written later than this before the broadcast started.
inline constexpr double HOST_WINDOW_S = 90.0;

// The app group's preferences, read afresh on every access. A group folder that is not ours or
// that others can open is not used: the process's own preferences stand in (with one warning),
// which the other process cannot see.
UserDefaults& defaults();
// Where the notifications between the two processes live: the group folder, or a folder of this
// process's own when the group folder is not used.
std::filesystem::path notifyFolder();
// Whether the group folder is used (false: the fallback applies).
bool groupUsable();

// Wall-clock seconds since 1970 with fraction, on the shared clock. Every stamp in the shared
// store is such a value.
double now();

// A state published with `beat` is fresh at `at` (both wall-clock seconds).
bool beatFresh(double beat, double at);
// An address written at `hostAt` may be used by a broadcast that started at `startedAt`.
bool hostUsable(double hostAt, double startedAt);

}  // namespace CastShared

}  // namespace tavro
