#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Bluetooth/BluetoothAddress.h"
#include "Platform/Bluetooth/BluetoothError.h"
#include "Platform/Bluetooth/LinkModel.h"
#include "Platform/Bluetooth/RadioConnection.h"
#include "Platform/Bluetooth/RadioMessage.h"
#include "Platform/Bluetooth/SimRadio.h"

namespace tavro {

class DispatchQueue;

// Receives what happens to a simulated peripheral, always on its queue.
class SimPeripheralDelegate {
 public:
  virtual ~SimPeripheralDelegate() = default;
  virtual void linkUp(int mtu) = 0;
  virtual void linkDown(const MaybeError& error) = 0;
  virtual void written(const Uuid& service, const Uuid& characteristic, const Bytes& value) = 0;
  virtual void subscriptionChanged(const Uuid& service, const Uuid& characteristic, bool on) = 0;
  // Notifications can be sent again after `notify` said no.
  virtual void readyToNotify() = 0;
  // The radio itself went away (the process serving it ended). On a line that follows the radio
  // the peripheral reaches one again later (radioJoined); on any other nothing more will come.
  virtual void radioLost() = 0;
  // A radio is reached again: the peripheral has opened itself on it anew, with its address, its
  // database and its advertising as they were.
  virtual void radioJoined() {}
  // Another device on the radio took this peripheral's address (two simulators started with the
  // same one): centrals now reach the newer one only.
  virtual void addressInUse() {}
};

// The device side of the simulated radio: a peripheral that advertises, holds a GATT database,
// takes writes without response and sends notifications, paced by the link's credits. When its
// line reaches a fresh radio (after the old one went away) it opens itself there again.
class SimPeripheral final {
 public:
  struct Config {
    BluetoothAddress address = randomAddress();
    std::optional<std::string> name;  // the device name a central reads
    int preferredMtu = SimRadio::DEFAULT_PERIPHERAL_MTU;
    LinkModel link;
  };

  SimPeripheral(std::shared_ptr<RadioConnection> connection, Config config, SimPeripheralDelegate& delegate,
                DispatchQueue& queue);
  ~SimPeripheral();
  SimPeripheral(const SimPeripheral&) = delete;
  SimPeripheral& operator=(const SimPeripheral&) = delete;

  // The identifier centrals see: follows the address.
  Uuid identifier() const;
  // Replaces the database; services that disappear are reported to connected centrals.
  void publish(std::vector<GattServiceInfo> services);
  void startAdvertising(std::optional<std::string> localName, std::vector<Uuid> services, int rssi);
  void stopAdvertising();
  // False when the link has no credit left (or there is no link); the delegate then hears
  // readyToNotify once there is room. Values beyond MTU − 3 bytes are cut by the link; one
  // longer than RadioMessage::MAX_VALUE is refused and spends no credit.
  bool notify(const Uuid& service, const Uuid& characteristic, const Bytes& value);
  // Whether `notify` would be taken now.
  bool canNotify() const;
  // Ends the link from this side.
  void disconnect();
  // Takes a new address: centrals see a different peripheral from then on.
  void changeAddress(const BluetoothAddress& address);

  bool linked() const;
  int mtu() const;
  // Ends every callback; destruction closes too.
  void close();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tavro
