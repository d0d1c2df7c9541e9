#pragma once

#include <optional>
#include <string>

#include "Platform/Bluetooth/BluezCentralManager.h"

namespace tavro {

// Which Bluetooth the process's central managers use: the simulated radio, unless the
// preference "bluetooth_backend" or the environment variable ULVO_BLUETOOTH says "bluez".
enum class BluetoothBackend { sim, bluez };

namespace BluetoothBackendChoice {

inline constexpr const char* PREFERENCE = "bluetooth_backend";
inline constexpr const char* ENVIRONMENT = "ULVO_BLUETOOTH";
// The link BlueZ's writes are paced for (the simulated radio's link model unless set).
inline constexpr const char* INTERVAL_PREFERENCE = "bluetooth_interval_ms";
inline constexpr const char* PACKETS_PREFERENCE = "bluetooth_packets_per_event";

// The environment, which a single run sets, wins over the preference; values other than "sim"
// and "bluez" count as unset.
BluetoothBackend choose(const std::optional<std::string>& environment, const std::optional<std::string>& preference);
// From this process's environment and preferences.
BluetoothBackend current();
// BlueZ on the system bus, paced by the preferences above.
BluezOptions bluezOptions();

}  // namespace BluetoothBackendChoice

}  // namespace tavro
