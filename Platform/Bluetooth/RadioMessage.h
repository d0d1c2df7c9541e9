#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Base/Bytes.h"
#include "Base/Uuid.h"
#include "Platform/Bluetooth/BluetoothAddress.h"
#include "Platform/Bluetooth/LinkModel.h"

namespace tavro {

// The messages between the simulated radio and its endpoints (centrals and peripherals). The
// same messages travel inside one process and, encoded, over the radio's Unix socket.
enum class RadioOp : std::uint8_t {
  // from a central
  openCentral = 1,  // restoreId
  scan = 2,         // uuids (services), flag (duplicates)
  stopScan = 3,
  connect = 4,  // peripheral
  cancel = 5,
  discoverServices = 6,         // uuids
  discoverCharacteristics = 7,  // service, uuids
  setNotify = 8,                // service, characteristic, flag
  write = 9,                    // service, characteristic, value

  // from a peripheral
  openPeripheral = 20,  // address, name, mtu (preferred), link
  publish = 21,         // gatt: the whole database
  advertise = 22,       // localName, uuids, rssi
  stopAdvertising = 23,
  notify = 24,  // service, characteristic, value
  disconnect = 25,
  readdress = 26,  // address

  // to a central
  state = 40,                      // state
  restore = 41,                    // peripherals
  peripheralInfo = 42,             // peripherals: what the phone knows of some peripherals
  peripheralState = 43,            // peripheral, state
  discovered = 44,                 // peripheral, name, localName, uuids, rssi
  connected = 45,                  // peripheral, mtu, credits
  failedToConnect = 46,            // peripheral, error
  disconnected = 47,               // peripheral, error
  servicesDiscovered = 48,         // peripheral, gatt (services only), error
  characteristicsDiscovered = 49,  // peripheral, service, gatt (that service), error
  notifyState = 50,                // peripheral, service, characteristic, flag, error
  value = 51,                      // peripheral, service, characteristic, value
  credits = 52,                    // peripheral, credits returned
  servicesModified = 53,           // peripheral, uuids (invalidated)

  // to a peripheral
  linkUp = 60,         // mtu, credits (for notifications)
  linkDown = 61,       // error
  written = 62,        // service, characteristic, value
  subscription = 63,   // service, characteristic, flag
  notifyCredits = 64,  // credits returned
  addressInUse = 65,   // another device opened with this peripheral's address

  // made by a transport, never sent over the socket: the radio went away; the radio is reached
  // again (a fresh one: the endpoint opens itself anew)
  radioLost = 90,
  radioJoined = 91,
};

struct GattCharacteristicInfo {
  Uuid uuid;
  std::uint8_t properties = 0;
  bool operator==(const GattCharacteristicInfo&) const = default;
};

struct GattServiceInfo {
  Uuid uuid;
  std::vector<GattCharacteristicInfo> characteristics;
  bool operator==(const GattServiceInfo&) const = default;
};

// What a central may know of a peripheral without talking to it.
struct PeripheralInfo {
  Uuid id;
  std::optional<std::string> name;
  int state = 0;        // PeripheralState, for restored peripherals
  bool linked = false;  // connected to the phone, by anyone
  std::vector<Uuid> services;
  bool operator==(const PeripheralInfo&) const = default;
};

struct RadioMessage {
  RadioOp op{};
  Uuid peripheral;
  Uuid service;
  Uuid characteristic;
  std::vector<Uuid> uuids;
  std::vector<GattServiceInfo> gatt;
  std::vector<PeripheralInfo> peripherals;
  Bytes value;
  std::optional<std::string> name;
  std::optional<std::string> localName;
  std::optional<std::string> error;
  std::string restoreId;
  BluetoothAddress address{};
  std::int64_t state = 0;
  std::int64_t rssi = 0;
  std::int64_t mtu = 0;
  std::int64_t credits = 0;
  bool flag = false;
  LinkModel link;

  bool operator==(const RadioMessage&) const = default;

  static RadioMessage of(RadioOp op, const Uuid& peripheral = Uuid{}) {
    RadioMessage m;
    m.op = op;
    m.peripheral = peripheral;
    return m;
  }

  // The largest encoded message a transport accepts, and the largest value (of a write or a
  // notification) that fits one with all its other fields.
  static constexpr std::size_t MAX_ENCODED = 1u << 20;
  static constexpr std::size_t MAX_VALUE = MAX_ENCODED - 4096;

  // The ranges of a message's numbers: every number of every message is checked here, and the
  // decoder refuses a message with one outside its range, so nothing another process sends
  // reaches the radio's arithmetic out of range.
  static constexpr std::int64_t MAX_STATE = 5;  // ManagerState; PeripheralState stays below 4
  static constexpr std::int64_t MIN_RSSI = -127;
  static constexpr std::int64_t MAX_RSSI = 127;
  static constexpr std::int64_t MAX_MTU = 65535;  // ATT MTUs are 16 bits
  static constexpr std::int64_t MAX_CREDITS = LinkModel::MAX_CREDITS;
  static constexpr Duration MAX_LINK_INTERVAL = std::chrono::seconds(4);  // the longest BLE allows
  bool inRange() const;
  // Whether the op is one a transport makes itself (it never travels over the socket).
  static bool isTransportOp(RadioOp op);

  Bytes encode() const;
  // Nothing for bytes that are not one well-formed message with every number in range.
  static std::optional<RadioMessage> decode(std::span<const std::uint8_t> bytes);
};

}  // namespace tavro
