#pragma once

// The inside of the stand-in BlueZ, shared by its files. Everything but the simulated central's
// callbacks (which arrive on the queue "bluez-standin" and move to the loop at once) runs on the
// loop thread "bluez-standin-bus".

#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Bluetooth/BusLoop.h"
#include "Platform/Bluetooth/BusValue.h"
#include "Platform/Bluetooth/CentralManager.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Tools/BluezStandIn/BluezStandIn.h"

namespace tavro {

struct BluezStandIn::Impl final : CentralDelegate, PeripheralDelegate {
  struct CharObject {
    std::string path;
    Uuid service;
    Uuid uuid;
    std::uint8_t properties = 0;
    int handle = 0;
    Bytes value;
    bool notifying = false;  // through StartNotify
    std::vector<BusMessage> startNotifyCalls;
    BusMessage acquireNotifyCall;
    std::shared_ptr<SeqSocket> writeSocket;
    IoWatch writeWatch;
    std::shared_ptr<SeqSocket> notifySocket;
    IoWatch notifyWatch;
    std::deque<Bytes> notifyBacklog;  // notifications the client's socket had no room for
  };
  struct ServiceObject {
    std::string path;
    Uuid uuid;
    int handle = 0;
    std::vector<std::unique_ptr<CharObject>> characteristics;
  };
  struct Device {
    Uuid id;
    BluetoothAddress address{};
    std::string path;
    std::optional<std::string> name;
    std::optional<int> rssi;
    std::vector<Uuid> advertised;
    bool connected = false;
    bool connecting = false;
    bool resolved = false;
    std::uint64_t linkGeneration = 0;
    std::uint64_t connectGeneration = 0;
    int cancelsInFlight = 0;  // cancels of the simulated link whose report is still to come
    int refuse = 0;           // connects still to refuse, once they reach the device
    bool refusing = false;
    std::string refuseMessage;
    std::vector<BusMessage> connectCalls;
    std::vector<BusMessage> disconnectCalls;
    std::shared_ptr<Peripheral> sim;
    int pendingDiscoveries = 0;
    int nextHandle = 1;
    std::vector<std::unique_ptr<ServiceObject>> services;  // kept across links, as BlueZ keeps them
    std::deque<std::pair<std::string, Bytes>> writeQueue;  // WriteValue commands waiting for a credit
  };
  struct Client {
    std::optional<DiscoveryFilter> filter;
    bool discovering = false;
  };

  explicit Impl(BluezStandInOptions options);

  BluezStandInOptions options;
  std::unique_ptr<BusLoop> loop;
  DispatchQueue radioQueue{"bluez-standin"};
  std::unique_ptr<CentralManager> sim;
  std::promise<void> firstState;
  bool sawFirstState = false;

  // Loop thread only.
  std::string adapterPath;
  bool adapterOn = true;
  bool radioOn = false;
  bool powered = false;
  std::string powerState = "off";
  std::map<std::string, Client> clients;
  std::map<Uuid, Device> devices;
  bool discovering = false;
  bool mergedDuplicates = false;
  bool failWrite = false;
  bool failNotify = false;
  Stats counts;
  std::optional<DiscoveryFilter> last;
  std::vector<BusSlot> slots;

  // BluezStandIn.cpp: the bus side.
  void open();
  int dispatch(sd_bus_message* m);
  int adapterCall(sd_bus_message* m, const std::string& member, const std::string& sender);
  int propertiesCall(sd_bus_message* m, const std::string& path, const std::string& member);
  int introspect(sd_bus_message* m, const std::string& path);
  BusInterfaces interfacesAt(const std::string& path) const;
  std::map<std::string, BusInterfaces> allObjects() const;
  BusProperties adapterProperties() const;
  BusProperties deviceProperties(const Device& d) const;
  BusProperties serviceProperties(const Device& d, const ServiceObject& s) const;
  BusProperties characteristicProperties(const Device& d, const ServiceObject& s, const CharObject& c) const;
  void emitChanged(const std::string& path, const char* interface, const BusProperties& changed,
                   const std::vector<std::string>& invalidated = {});
  void emitAdded(const std::string& path, const BusInterfaces& interfaces);
  void emitRemoved(const std::string& path, const std::vector<std::string>& interfaces);
  void updatePower();
  void updateDiscovery();
  void clientGone(const std::string& name);
  void shutdown();

  // BluezStandInLink.cpp: devices, links and attributes.
  Device& device(const Uuid& id, const BluetoothAddress& address);
  Device* deviceAt(const std::string& path);
  Device* deviceOf(const BluetoothAddress& address);
  std::pair<ServiceObject*, CharObject*> characteristicAt(Device& d, const std::string& path);
  int deviceCall(sd_bus_message* m, Device& d, const std::string& member);
  int characteristicCall(sd_bus_message* m, Device& d, ServiceObject& s, CharObject& c, const std::string& member);
  int mtu(const Device& d) const;
  void startConnect(Device& d);
  void failConnect(Device& d, const char* error, const std::string& message);
  void cancelSim(Device& d);
  void linkDown(Device& d);
  void closeSockets(Device& d);
  void releaseWrite(Device& d, CharObject& c);
  void releaseNotify(Device& d, CharObject& c);
  // Closes the object's sockets without a word on the bus (the object is going).
  void dropSockets(Device& d, CharObject& c);
  void syncServices(Device& d);
  void removeService(Device& d, std::size_t index);
  void resolveLater(Device& d);
  void setResolved(Device& d, bool resolved);
  std::vector<Uuid> offered(const Device& d) const;
  void drainWrites(Device& d);
  void readWriteSocket(Device& d, CharObject& c);
  void sendNotification(Device& d, CharObject& c, const Bytes& value);
  void flushNotifications(Device& d, CharObject& c);
  // Answers an Acquire call with one end of a new socket pair and keeps the other.
  int handOutSocket(sd_bus_message* call, Device& d, CharObject& c, bool write);
  std::shared_ptr<Characteristic> simCharacteristic(const Device& d, const Uuid& service, const Uuid& uuid);
  void sighting(const std::shared_ptr<Peripheral>& p, const AdvertisementData& advertisement, int rssi);

  // The simulated central's callbacks, moved to the loop.
  void didUpdateState() override;
  void willRestoreState(const std::vector<std::shared_ptr<Peripheral>>&) override {}
  void didDiscover(const std::shared_ptr<Peripheral>& peripheral, const AdvertisementData& advertisement,
                   int rssi) override;
  void didConnect(const std::shared_ptr<Peripheral>& peripheral) override;
  void didFailToConnect(const std::shared_ptr<Peripheral>& peripheral, const MaybeError& error) override;
  void didDisconnect(const std::shared_ptr<Peripheral>& peripheral, const MaybeError& error) override;
  void didDiscoverServices(const std::shared_ptr<Peripheral>& peripheral, const MaybeError& error) override;
  void didDiscoverCharacteristics(const std::shared_ptr<Peripheral>& peripheral,
                                  const std::shared_ptr<Service>& service, const MaybeError& error) override;
  void didUpdateNotificationState(const std::shared_ptr<Peripheral>& peripheral,
                                  const std::shared_ptr<Characteristic>& characteristic,
                                  const MaybeError& error) override;
  void didUpdateValue(const std::shared_ptr<Peripheral>& peripheral,
                      const std::shared_ptr<Characteristic>& characteristic, const MaybeError& error) override;
  void isReadyToSendWriteWithoutResponse(const std::shared_ptr<Peripheral>& peripheral) override;
  void didModifyServices(const std::shared_ptr<Peripheral>& peripheral,
                         const std::vector<std::shared_ptr<Service>>& invalidated) override;

  // Runs `step` on the loop with the device of `peripheral`, if it has one.
  void onDevice(const std::shared_ptr<Peripheral>& peripheral, std::function<void(Device&)> step);
  void onDevice(const BluetoothAddress& address, std::function<void(Device&)> step);
};

// The address inside an identifier made by identifierForAddress.
std::optional<BluetoothAddress> addressOfIdentifier(const Uuid& id);

}  // namespace tavro
