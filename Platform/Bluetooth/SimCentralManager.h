#pragma once

#include <functional>
#include <memory>

#include "Platform/Bluetooth/CentralManager.h"
#include "Platform/Bluetooth/RadioConnection.h"

namespace tavro {

// A central manager on the simulated radio, over any connection to it (in-process or the Unix
// socket). It keeps the phone-side view of every peripheral it has heard of (state, MTU, credits,
// discovered services), updated on its queue just before the callback that reports the change,
// so queries answer at once and agree with the callbacks.
class SimCentralManager final : public CentralManager {
 public:
  SimCentralManager(std::shared_ptr<RadioConnection> connection, CentralDelegate& delegate, DispatchQueue& queue,
                    const CentralOptions& options);
  ~SimCentralManager() override;

  // Makes managers that each open their own connection with `connect`.
  static Factory factory(std::function<std::shared_ptr<RadioConnection>()> connect);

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
