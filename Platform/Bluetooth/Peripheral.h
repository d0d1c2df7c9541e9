#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Base/Bytes.h"
#include "Base/Uuid.h"
#include "Platform/Bluetooth/BluetoothError.h"
#include "Platform/Bluetooth/Characteristic.h"
#include "Platform/Bluetooth/Service.h"

namespace tavro {

// The numbers are those the diagnostics show.
enum class PeripheralState : int { disconnected = 0, connecting = 1, connected = 2, disconnecting = 3 };

class Peripheral;

// Receives what a peripheral reports. Every call arrives on the queue of the central manager that
// produced the peripheral.
class PeripheralDelegate {
 public:
  virtual ~PeripheralDelegate() = default;
  virtual void didDiscoverServices(const std::shared_ptr<Peripheral>& peripheral, const MaybeError& error) = 0;
  virtual void didDiscoverCharacteristics(const std::shared_ptr<Peripheral>& peripheral,
                                          const std::shared_ptr<Service>& service, const MaybeError& error) = 0;
  virtual void didUpdateNotificationState(const std::shared_ptr<Peripheral>& peripheral,
                                          const std::shared_ptr<Characteristic>& characteristic,
                                          const MaybeError& error) = 0;
  virtual void didUpdateValue(const std::shared_ptr<Peripheral>& peripheral,
                              const std::shared_ptr<Characteristic>& characteristic, const MaybeError& error) = 0;
  // Writes without response can be taken again after `canSendWriteWithoutResponse` said no.
  virtual void isReadyToSendWriteWithoutResponse(const std::shared_ptr<Peripheral>& peripheral) = 0;
  virtual void didModifyServices(const std::shared_ptr<Peripheral>& peripheral,
                                 const std::vector<std::shared_ptr<Service>>& invalidated) = 0;
};

// A remote device as one central manager sees it. The manager hands out one object per
// identifier, so objects compare by identity as well as by identifier.
class Peripheral {
 public:
  virtual ~Peripheral() = default;

  virtual Uuid identifier() const = 0;
  // The device's name, when the phone has learned one.
  virtual std::optional<std::string> name() const = 0;
  virtual PeripheralState state() const = 0;

  // Set before any request; the delegate must outlive the manager or be cleared.
  virtual void setDelegate(PeripheralDelegate* delegate) = 0;

  virtual std::vector<std::shared_ptr<Service>> services() const = 0;
  // Asks for the services with these identifiers (all when empty); answered by didDiscoverServices.
  virtual void discoverServices(const std::vector<Uuid>& uuids) = 0;
  virtual void discoverCharacteristics(const std::vector<Uuid>& uuids, const std::shared_ptr<Service>& service) = 0;
  virtual void setNotifyValue(bool on, const std::shared_ptr<Characteristic>& characteristic) = 0;

  // The largest value one write without response carries: the link's ATT MTU less 3.
  virtual int maximumWriteLengthWithoutResponse() const = 0;
  // Whether the link has room for another write without response; when it says no, the
  // delegate hears isReadyToSendWriteWithoutResponse once there is room again.
  virtual bool canSendWriteWithoutResponse() const = 0;
  // A write without a credit is lost, as on a real link.
  virtual void writeWithoutResponse(const Bytes& value, const std::shared_ptr<Characteristic>& characteristic) = 0;
};

}  // namespace tavro
