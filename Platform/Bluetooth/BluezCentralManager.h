#pragma once

#include <memory>
#include <string>

#include "Platform/Bluetooth/CentralManager.h"
#include "Platform/Bluetooth/LinkModel.h"

namespace tavro {

struct BluezOptions {
  // The bus BlueZ is found on; the system bus when empty (or the bus DBUS_SYSTEM_BUS_ADDRESS
  // names, as sd-bus takes it).
  std::string busAddress;
  // What the link carries: BlueZ queues writes without response without bound and never says no,
  // so the manager keeps to a window of `credits` writes refilled at every connection event.
  LinkModel pacing;
};

// A central manager on BlueZ, the Linux Bluetooth stack, through its D-Bus interface. One thread
// ("bluez-central") owns the bus connection and polls it together with the sockets BlueZ hands
// out for notifications and writes; every callback is posted to the creator's queue, with the
// state queries updated just before it, as the simulated radio's manager does.
// - State: no org.bluez on the bus or no adapter is unsupported, a bus policy that keeps this
//   user away is unauthorized, the adapter's power gives on or off; org.bluez coming or going
//   reports resetting and reads the object tree again.
// - Scans set a filter of their own (LE, the services, duplicates as asked) and check every
//   sighting against it, since BlueZ merges the filters of all its clients.
// - A connect is retried while BlueZ gives up on an unreachable device, until it is cancelled.
// - Services and characteristics come from the object tree once BlueZ has resolved them;
//   notifications through AcquireNotify (StartNotify when refused), writes through AcquireWrite
//   (WriteValue "command" when refused). BlueZ gives no reason for a disconnection.
// - Peripheral identifiers follow the device address as on the simulated radio.
class BluezCentralManager final : public CentralManager {
 public:
  BluezCentralManager(BluezOptions options, CentralDelegate& delegate, DispatchQueue& queue,
                      const CentralOptions& centralOptions);
  ~BluezCentralManager() override;

  static Factory factory(BluezOptions options = {});

  // The text every unrequested disconnection reports: BlueZ does not say why.
  static constexpr const char* LINK_LOST = "the link to the device was lost";

  ManagerState state() const override;
  bool isScanning() const override;
  void scanForPeripherals(const std::vector<Uuid>& services, const ScanOptions& options) override;
  void stopScan() override;
  std::vector<std::shared_ptr<Peripheral>> retrievePeripherals(const std::vector<Uuid>& identifiers) override;
  std::vector<std::shared_ptr<Peripheral>> retrieveConnectedPeripherals(const std::vector<Uuid>& services) override;
  void connect(const std::shared_ptr<Peripheral>& peripheral) override;
  void cancelPeripheralConnection(const std::shared_ptr<Peripheral>& peripheral) override;
  void close() override;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tavro
