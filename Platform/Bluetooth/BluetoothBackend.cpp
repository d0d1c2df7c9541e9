/*
 * Decides whether central managers run on BlueZ or on the simulated radio, and builds the factory
 * for the one chosen. `current` gathers the environment, the preference and the installed state
 * and leaves the decision to `choose`, which takes all its input as arguments. The system bus is
 * asked only when the wish is automatic, over a connection opened for that one question and closed
 * after it.
 */
#include "Platform/Bluetooth/BluetoothBackend.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstdlib>

#include "Platform/Bluetooth/RadioSocket.h"
#include "Platform/Bluetooth/SimCentralManager.h"
#include "Platform/Storage/AppPaths.h"
#include "Platform/Storage/UserDefaults.h"

namespace tavro::BluetoothBackendChoice {

namespace {

enum class Wish { sim, bluez, automatic };

// An unset value and an unknown one both give none, which lets the next source decide. Case
// matters, so "BlueZ" counts as unknown.
std::optional<Wish> parse(const std::optional<std::string>& text) {
  if (text == "bluez") return Wish::bluez;
  if (text == "sim") return Wish::sim;
  if (text == "auto") return Wish::automatic;
  return std::nullopt;
}

// The system bus as sd-bus finds it, with every call bounded: a bus that takes the connection and
// never answers must not hold up the app's start.
sd_bus* openSystemBus() {
  constexpr std::uint64_t TIMEOUT_USEC = 1000000;
  const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string address = env && *env ? env : "unix:path=/run/dbus/system_bus_socket";
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  // sd-bus takes the address and the bus client flag only before the start. A failure at any step
  // drops the half-made bus.
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_set_method_call_timeout(bus, TIMEOUT_USEC) < 0 || sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    return nullptr;
  }
  return bus;
}

bool hasOwner(sd_bus* bus, const char* name) {
  sd_bus_error error{};  // SD_BUS_ERROR_NULL, without the C compound literal
  sd_bus_message* reply = nullptr;
  // sd-bus writes a "b" value as an int, so a bool here would be overrun.
  int owned = 0;
  const int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "NameHasOwner", &error, &reply, "s", name);
  if (r >= 0 && sd_bus_message_read(reply, "b", &owned) < 0) owned = 0;
  // Failed calls come through here too: sd-bus accepts a null message.
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return owned != 0;
}

bool isActivatable(sd_bus* bus, const char* name) {
  sd_bus_error error{};  // SD_BUS_ERROR_NULL, without the C compound literal
  sd_bus_message* reply = nullptr;
  bool found = false;
  if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "ListActivatableNames", &error, &reply, "") >= 0) {
    char** names = nullptr;
    if (sd_bus_message_read_strv(reply, &names) >= 0 && names) {
      for (char** n = names; *n; ++n) {
        // The loop goes on after a match because the array and each string in it are ours to free.
        found = found || std::string(*n) == name;
        std::free(*n);
      }
      std::free(names);
    }
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return found;
}

}  // namespace

BluetoothBackend choose(const std::optional<std::string>& environment, const std::optional<std::string>& preference,
                        bool installed, const std::function<bool()>& bluezOnBus) {
  // An environment of "foo" with a preference of "bluez" gives BlueZ; with neither readable,
  // `installed` decides.
  const Wish wish = parse(environment).value_or(parse(preference).value_or(installed ? Wish::automatic : Wish::sim));
  switch (wish) {
    case Wish::sim: return BluetoothBackend::sim;
    case Wish::bluez: return BluetoothBackend::bluez;
    case Wish::automatic: return bluezOnBus && bluezOnBus() ? BluetoothBackend::bluez : BluetoothBackend::sim;
  }
  return BluetoothBackend::sim;
}

BluetoothBackend current() {
  std::optional<std::string> environment;
  if (const char* e = std::getenv(ENVIRONMENT)) environment = e;
  return choose(environment, UserDefaults::standard().string(PREFERENCE), !AppPaths::installedResources().empty(),
                bluezOnSystemBus);
}

bool bluezOnSystemBus() {
  sd_bus* bus = openSystemBus();
  if (!bus) return false;
  // A BlueZ that is not running yet has no owner but may be startable, so the second question is
  // asked when the first says no.
  const bool found = hasOwner(bus, BLUEZ_NAME) || isActivatable(bus, BLUEZ_NAME);
  sd_bus_flush_close_unref(bus);
  return found;
}

BluezOptions bluezOptions() {
  BluezOptions o;
  auto& defaults = UserDefaults::standard();
  if (auto ms = defaults.integer(INTERVAL_PREFERENCE)) {
    // Clamping happens in 64 bits, before the value is narrowed: 0 becomes 1 ms and 5000000000
    // becomes 1000 ms instead of wrapping around.
    o.pacing.interval = std::chrono::milliseconds(std::clamp<std::int64_t>(*ms, 1, 1000));
  }
  if (auto n = defaults.integer(PACKETS_PREFERENCE)) {
    o.pacing.packetsPerInterval = static_cast<int>(std::clamp<std::int64_t>(*n, 1, 1000));
  }
  o.pacing = o.pacing.clamped();
  return o;
}

std::string describe(BluetoothBackend backend) {
  if (backend == BluetoothBackend::bluez) return "BlueZ on the system bus";
  return "simulated radio at " + RadioSocket::defaultPath().string();
}

CentralManager::Factory factory(BluetoothBackend backend) {
  if (backend == BluetoothBackend::bluez) return BluezCentralManager::factory(bluezOptions());
  return SimCentralManager::factory([] { return RadioSocket::join(RadioSocket::defaultPath()); });
}

}  // namespace tavro::BluetoothBackendChoice
