#include "Platform/Bluetooth/BluetoothBackend.h"

#include <algorithm>
#include <cstdlib>

#include "Platform/Storage/UserDefaults.h"

namespace tavro::BluetoothBackendChoice {

namespace {

std::optional<BluetoothBackend> parse(const std::optional<std::string>& text) {
  if (text == "bluez") return BluetoothBackend::bluez;
  if (text == "sim") return BluetoothBackend::sim;
  return std::nullopt;
}

}  // namespace

BluetoothBackend choose(const std::optional<std::string>& environment, const std::optional<std::string>& preference) {
  if (auto b = parse(environment)) return *b;
  return parse(preference).value_or(BluetoothBackend::sim);
}

BluetoothBackend current() {
  std::optional<std::string> environment;
  if (const char* e = std::getenv(ENVIRONMENT)) environment = e;
  return choose(environment, UserDefaults::standard().string(PREFERENCE));
}

BluezOptions bluezOptions() {
  BluezOptions o;
  auto& defaults = UserDefaults::standard();
  if (auto ms = defaults.integer(INTERVAL_PREFERENCE)) {
    o.pacing.interval = std::chrono::milliseconds(std::clamp<std::int64_t>(*ms, 1, 1000));
  }
  if (auto n = defaults.integer(PACKETS_PREFERENCE)) {
    o.pacing.packetsPerInterval = static_cast<int>(std::clamp<std::int64_t>(*n, 1, 1000));
  }
  o.pacing = o.pacing.clamped();
  return o;
}

}  // namespace tavro::BluetoothBackendChoice
