/*
 * Translates between the program's own types and the spellings BlueZ uses on D-Bus: object paths,
 * UUID texts and characteristic flags. One table serves both directions of the flag conversion, so
 * they stay in step. A separate check sorts failed connects into those to retry and those to
 * report.
 */
#include "Platform/Bluetooth/BluezNames.h"

#include <array>
#include <utility>

namespace tavro::bluez {

namespace {

constexpr std::array<std::pair<const char*, std::uint8_t>, 6> FLAGS{{
    {"broadcast", 0x01},
    {"read", 0x02},
    {"write-without-response", 0x04},
    {"write", 0x08},
    {"notify", 0x10},
    {"indicate", 0x20},
}};

}  // namespace

std::string devicePath(const std::string& adapterPath, const BluetoothAddress& address) {
  std::string text = formatAddress(address);
  for (char& c : text) {
    if (c == ':') c = '_';
  }
  return adapterPath + "/dev_" + text;
}

std::vector<std::string> uuidTexts(const std::vector<Uuid>& uuids) {
  std::vector<std::string> out;
  for (const Uuid& u : uuids) out.push_back(u.lower());
  return out;
}

std::uint8_t propertiesFromFlags(const std::vector<std::string>& flags) {
  std::uint8_t bits = 0;
  for (const auto& f : flags) {
    for (auto [name, bit] : FLAGS) {
      // Names not in the table add nothing. "read" and "notify" together give 0x02 | 0x10 = 0x12.
      if (f == name) bits |= bit;
    }
  }
  return bits;
}

std::vector<std::string> flagsFromProperties(std::uint8_t properties) {
  std::vector<std::string> out;
  for (auto [name, bit] : FLAGS) {
    // Bits above 0x20 have no entry here and are left out.
    if (properties & bit) out.emplace_back(name);
  }
  return out;
}

bool connectWaitsThrough(std::string_view errorName, std::string_view message) {
  if (errorName == ERROR_IN_PROGRESS) return true;
  // The call itself timed out, or the bus lost the reply.
  if (errorName == "org.freedesktop.DBus.Error.NoReply" || errorName == "org.freedesktop.DBus.Error.Timeout" ||
      errorName == "org.freedesktop.DBus.Error.TimedOut") {
    return true;
  }
  // Failed covers many causes, so only its message can tell a passing one from a refusal.
  if (errorName != ERROR_FAILED) return false;
  for (std::string_view transient :
       {std::string_view(CONNECT_ABORTED_LOCALLY), std::string_view("le-connection-timeout"),
        std::string_view("le-connection-busy"), std::string_view("Connection timed out"),
        std::string_view("Host is down"), std::string_view("Software caused connection abort")}) {
    if (message.find(transient) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace tavro::bluez
