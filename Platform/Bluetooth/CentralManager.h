#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Base/Uuid.h"
#include "Platform/Bluetooth/BluetoothError.h"
#include "Platform/Bluetooth/Peripheral.h"

namespace tavro {

class DispatchQueue;

// The numbers are those of the phone platform, which the diagnostics show.
enum class ManagerState : int {
  unknown = 0,
  resetting = 1,
  unsupported = 2,
  unauthorized = 3,
  poweredOff = 4,
  poweredOn = 5,
};

// The app's permission to use Bluetooth, which the phone keeps for the whole app (the numbers
// are those of the phone platform, which the diagnostics show).
enum class BluetoothAuthorization : int {
  notDetermined = 0,
  restricted = 1,
  denied = 2,
  allowedAlways = 3,
};

struct AdvertisementData {
  std::optional<std::string> localName;
  std::vector<Uuid> serviceUuids;
  // Services that did not fit into the advertisement itself (both back ends here report every
  // service in `serviceUuids`, so this stays empty for them).
  std::vector<Uuid> overflowServiceUuids;
};

struct ScanOptions {
  // Report every advertisement, not only the first of each peripheral in a scan.
  bool allowDuplicates = false;
};

struct CentralOptions {
  // The phone keeps connections of a manager with this identifier across the app's restarts
  // and hands them back to the next manager made with it.
  std::string restoreIdentifier;
  // Ask the system to tell the user when Bluetooth is off.
  bool showPowerAlert = false;
};

// Receives what the central manager reports, always on the manager's queue.
class CentralDelegate {
 public:
  virtual ~CentralDelegate() = default;
  virtual void didUpdateState() = 0;
  // Comes before the first state update when the phone kept connections for this manager.
  virtual void willRestoreState(const std::vector<std::shared_ptr<Peripheral>>& peripherals) = 0;
  virtual void didDiscover(const std::shared_ptr<Peripheral>& peripheral, const AdvertisementData& advertisement,
                           int rssi) = 0;
  virtual void didConnect(const std::shared_ptr<Peripheral>& peripheral) = 0;
  virtual void didFailToConnect(const std::shared_ptr<Peripheral>& peripheral, const MaybeError& error) = 0;
  virtual void didDisconnect(const std::shared_ptr<Peripheral>& peripheral, const MaybeError& error) = 0;
};

// A Bluetooth LE central: scans, retrieves and connects peripherals. Operations may be called
// from any thread; every callback runs on the queue given at creation. Requests made while the
// state is not poweredOn are ignored, as the phone ignores them.
class CentralManager {
 public:
  using Factory =
      std::function<std::unique_ptr<CentralManager>(CentralDelegate&, DispatchQueue&, const CentralOptions&)>;

  virtual ~CentralManager() = default;

  virtual ManagerState state() const = 0;
  virtual bool isScanning() const = 0;
  // Scans for peripherals advertising one of these services (any when empty). A scan that runs
  // takes the new options.
  virtual void scanForPeripherals(const std::vector<Uuid>& services, const ScanOptions& options) = 0;
  virtual void stopScan() = 0;
  // Peripherals the phone knows, in the order of the identifiers asked for.
  virtual std::vector<std::shared_ptr<Peripheral>> retrievePeripherals(const std::vector<Uuid>& identifiers) = 0;
  // Peripherals connected to the phone (by any app) that offer one of these services.
  virtual std::vector<std::shared_ptr<Peripheral>> retrieveConnectedPeripherals(const std::vector<Uuid>& services) = 0;
  // No time-out: a connect waits until the peripheral is reachable or it is cancelled.
  virtual void connect(const std::shared_ptr<Peripheral>& peripheral) = 0;
  virtual void cancelPeripheralConnection(const std::shared_ptr<Peripheral>& peripheral) = 0;

  // Ends every callback of this manager and its peripherals: once it returns, no new callback
  // starts (one already running on the queue may finish). Destruction closes too.
  virtual void close() = 0;

  // A manager from the process's back end, unless another factory was set: BlueZ or the
  // simulated radio shared through the runtime folder, as BluetoothBackendChoice::current()
  // resolves the environment, the preference and where the program runs from.
  static std::unique_ptr<CentralManager> make(CentralDelegate& delegate, DispatchQueue& queue,
                                              const CentralOptions& options);
  static void setDefaultFactory(Factory factory);
  // Whether a factory was set in place of the process's back end (tests).
  static bool hasDefaultFactory();

  // The app's permission, as the latest state a manager of this process reported says it: a
  // refusal (unauthorized) is denied, on or off is allowed; not determined before any report.
  static BluetoothAuthorization authorization();
  // Back ends call this with every state they report, just before the delegate hears it.
  static void noteAuthorization(ManagerState reported);
  // Back to not determined (tests).
  static void forgetAuthorization();
};

}  // namespace tavro
