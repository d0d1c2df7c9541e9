#pragma once

// The names BlueZ's D-Bus interface uses, shared by the BlueZ central manager and the stand-in
// BlueZ that the tests and the demo run. Not for use outside them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Base/Uuid.h"
#include "Platform/Bluetooth/BluetoothAddress.h"

namespace tavro::bluez {

inline constexpr const char* SERVICE = "org.bluez";
inline constexpr const char* ADAPTER = "org.bluez.Adapter1";
inline constexpr const char* DEVICE = "org.bluez.Device1";
inline constexpr const char* GATT_SERVICE = "org.bluez.GattService1";
inline constexpr const char* GATT_CHARACTERISTIC = "org.bluez.GattCharacteristic1";
inline constexpr const char* OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager";
inline constexpr const char* PROPERTIES = "org.freedesktop.DBus.Properties";
inline constexpr const char* INTROSPECTABLE = "org.freedesktop.DBus.Introspectable";
inline constexpr const char* ROOT = "/";

inline constexpr const char* ERROR_FAILED = "org.bluez.Error.Failed";
inline constexpr const char* ERROR_NOT_READY = "org.bluez.Error.NotReady";
inline constexpr const char* ERROR_IN_PROGRESS = "org.bluez.Error.InProgress";
inline constexpr const char* ERROR_ALREADY_CONNECTED = "org.bluez.Error.AlreadyConnected";
inline constexpr const char* ERROR_NOT_PERMITTED = "org.bluez.Error.NotPermitted";
inline constexpr const char* ERROR_NOT_SUPPORTED = "org.bluez.Error.NotSupported";
inline constexpr const char* ERROR_INVALID_ARGUMENTS = "org.bluez.Error.InvalidArguments";
inline constexpr const char* ERROR_INVALID_VALUE_LENGTH = "org.bluez.Error.InvalidValueLength";
inline constexpr const char* ERROR_DOES_NOT_EXIST = "org.bluez.Error.DoesNotExist";
// What the bus answers when its policy keeps this user away from org.bluez.
inline constexpr const char* ERROR_ACCESS_DENIED = "org.freedesktop.DBus.Error.AccessDenied";
inline constexpr const char* ERROR_UNKNOWN_OBJECT = "org.freedesktop.DBus.Error.UnknownObject";

// Failed connects that a phone's connect, which never times out, waits through: BlueZ gives up
// on an LE connection after its own time-out ("le-connection-abort-by-local" since 5.62).
inline constexpr const char* CONNECT_ABORTED_LOCALLY = "le-connection-abort-by-local";

// "/org/bluez/hci0" + "/dev_AA_BB_CC_DD_EE_FF".
std::string devicePath(const std::string& adapterPath, const BluetoothAddress& address);

// UUIDs as BlueZ writes them: lower case.
std::vector<std::string> uuidTexts(const std::vector<Uuid>& uuids);

// Characteristic flags ("write-without-response", "notify", ...) and the attribute protocol's
// property bits they stand for.
std::uint8_t propertiesFromFlags(const std::vector<std::string>& flags);
std::vector<std::string> flagsFromProperties(std::uint8_t properties);

// Whether a failed Device1.Connect is one to try again (the device was not reachable in time),
// rather than a refusal to report.
bool connectWaitsThrough(std::string_view errorName, std::string_view message);

}  // namespace tavro::bluez
