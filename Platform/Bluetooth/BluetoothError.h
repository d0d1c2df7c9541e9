#pragma once

#include <optional>
#include <string>

namespace tavro {

// What a Bluetooth operation reports when it fails: a text for logs and screens.
struct BluetoothError {
  std::string description;

  bool operator==(const BluetoothError&) const = default;
};

// Most callbacks carry an optional error: none means the operation went through.
using MaybeError = std::optional<BluetoothError>;

}  // namespace tavro
