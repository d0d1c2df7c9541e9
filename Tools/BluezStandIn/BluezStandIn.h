#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Bluetooth/BluetoothAddress.h"
#include "Platform/Bluetooth/RadioConnection.h"
#include "Platform/Dispatch/Clock.h"

namespace tavro {

struct BluezStandInOptions {
  std::string adapterName = "hci0";
  BluetoothAddress adapterAddress{0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x0B};
  // Without one, BlueZ runs but offers no adapter.
  bool adapter = true;
  bool powered = true;
  // BlueZ gives up on an LE connect that does not complete in this time
  // ("le-connection-abort-by-local").
  Duration connectTimeout = std::chrono::seconds(5);
  // How long after the link is up BlueZ reports the services resolved.
  Duration servicesResolveDelay{};
};

// A stand-in for BlueZ: owns org.bluez on a bus (a private one the tests or the demo start,
// never the system bus), exposes an adapter, the devices it sights and their GATT services as
// BlueZ's D-Bus interface does (ObjectManager, Adapter1, Device1, GattService1,
// GattCharacteristic1 with AcquireWrite and AcquireNotify), and bridges them onto the simulated
// radio as one central, so simulated glasses answer through it unchanged. It reads an acquired
// write socket only while it holds the simulated link's credits, so a writer meets a full
// socket as on a real link; WriteValue calls queue without bound, as BlueZ's do.
class BluezStandIn {
 public:
  // Null, with the reason in `why`, when the bus cannot be reached or org.bluez is taken.
  // Returns once the name is owned.
  static std::unique_ptr<BluezStandIn> start(const std::string& busAddress, std::shared_ptr<RadioConnection> radio,
                                             BluezStandInOptions options = {}, std::string* why = nullptr);
  // Gives up the name (clients see org.bluez vanish) and leaves the radio.
  ~BluezStandIn();
  BluezStandIn(const BluezStandIn&) = delete;
  BluezStandIn& operator=(const BluezStandIn&) = delete;

  // Set-up and faults; each takes effect on the stand-in's own thread, in order.
  void setPowered(bool on);
  // BlueZ knows the device (as after pairing), so it is in the object tree before any discovery.
  void remember(const BluetoothAddress& address, std::optional<std::string> name);
  // The link ends without anyone asking, as when the device goes out of range.
  void dropDevice(const BluetoothAddress& address);
  // The next `count` connects to the device fail with org.bluez.Error.Failed and `message`.
  void refuseConnects(const BluetoothAddress& address, int count, std::string message);
  void setServicesResolveDelay(Duration delay);
  // AcquireWrite and AcquireNotify answer org.bluez.Error.NotSupported while set.
  void failAcquireWrite(bool fail);
  void failAcquireNotify(bool fail);
  // Closes the device's acquired sockets with the link still up.
  void hangUpSockets(const BluetoothAddress& address);
  // Services resolve again: ServicesResolved goes false (the acquired sockets close), then true.
  void refreshServices(const BluetoothAddress& address);

  struct Stats {
    std::uint64_t socketWrites = 0;         // packets read from acquired write sockets
    std::uint64_t valueWrites = 0;          // WriteValue calls taken
    std::uint64_t socketNotifications = 0;  // notifications sent on acquired sockets
    std::uint64_t valueNotifications = 0;   // notifications sent as Value changes
    std::uint64_t connects = 0;             // Device1.Connect calls
  };
  Stats stats() const;

  struct DiscoveryFilter {
    std::vector<std::string> uuids;
    std::optional<std::string> transport;
    std::optional<bool> duplicateData;
  };
  // The last filter a client set, with what it left out left unset.
  std::optional<DiscoveryFilter> lastFilter() const;
  // Whether the device has an object in the tree.
  bool hasDevice(const BluetoothAddress& address) const;

  struct Impl;

 private:
  explicit BluezStandIn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavro
