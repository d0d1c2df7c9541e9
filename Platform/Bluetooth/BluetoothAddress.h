#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Base/Uuid.h"

namespace tavro {

// A device address (6 bytes, most significant first, as written "AA:BB:CC:DD:EE:FF").
using BluetoothAddress = std::array<std::uint8_t, 6>;

// The identifier the phone reports for a peripheral: derived from its address alone, so it is
// stable for as long as the device keeps its address and changes when the address changes.
Uuid identifierForAddress(const BluetoothAddress& address);

std::string formatAddress(const BluetoothAddress& address);
// Reads "AA:BB:CC:DD:EE:FF" (either case); nothing for anything else.
std::optional<BluetoothAddress> parseAddress(std::string_view text);
// A random address with the bits of a static random device address set.
BluetoothAddress randomAddress();

}  // namespace tavro
