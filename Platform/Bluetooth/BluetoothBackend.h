#pragma once

#include <functional>
#include <optional>
#include <string>

#include "Platform/Bluetooth/BluezCentralManager.h"

namespace tavro {

// Which Bluetooth the process's central managers use: the simulated radio or BlueZ.
enum class BluetoothBackend { sim, bluez };

namespace BluetoothBackendChoice {

inline constexpr const char* PREFERENCE = "bluetooth_backend";
inline constexpr const char* ENVIRONMENT = "ULVO_BLUETOOTH";
// The link BlueZ's writes are paced for (the simulated radio's link model unless set).
inline constexpr const char* INTERVAL_PREFERENCE = "bluetooth_interval_ms";
inline constexpr const char* PACKETS_PREFERENCE = "bluetooth_packets_per_event";
// The name BlueZ owns on the system bus.
inline constexpr const char* BLUEZ_NAME = "org.bluez";

// The environment (ULVO_BLUETOOTH), which a single run sets, wins over the preference
// (bluetooth_backend); each says "sim", "bluez" or "auto", and any other value counts as unset.
// With neither, a program of an installed tree takes "auto" and one run from the build tree the
// simulated radio. "auto" is BlueZ when `bluezOnBus` says BlueZ is on the system bus (asked only
// then), else the simulated radio.
BluetoothBackend choose(const std::optional<std::string>& environment, const std::optional<std::string>& preference,
                        bool installed, const std::function<bool()>& bluezOnBus);
// From this process's environment and preferences, and whether it runs from an installed tree.
BluetoothBackend current();
// Whether org.bluez has an owner or can be started on the system bus (DBUS_SYSTEM_BUS_ADDRESS
// names another bus, as sd-bus takes it); false when the bus cannot be reached or does not answer
// within a second.
bool bluezOnSystemBus();
// BlueZ on the system bus, paced by the preferences above.
BluezOptions bluezOptions();
// The back end as the log names it at start: "BlueZ on the system bus" or "simulated radio at
// <the radio's socket>".
std::string describe(BluetoothBackend backend);
// A factory of managers on that back end.
CentralManager::Factory factory(BluetoothBackend backend);

}  // namespace BluetoothBackendChoice

}  // namespace tavro
