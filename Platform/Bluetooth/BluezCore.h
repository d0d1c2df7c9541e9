#pragma once

// The inside of the BlueZ central manager, shared by its files. Not for use outside them.
//
// Two sides: the delegate side (the manager's and peripherals' answers to queries, changed on the
// creator's queue just before the callback that reports the change) and the loop side (the bus,
// the object tree, the sockets and every request in flight, touched on the loop thread only).
// The loop hands each event to the queue with `deliver`.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Bluetooth/BluezCentralManager.h"
#include "Platform/Bluetooth/BusLoop.h"
#include "Platform/Bluetooth/BusValue.h"
#include "Platform/Bluetooth/WritePacer.h"
#include "Platform/Dispatch/DispatchQueue.h"

namespace tavro {

// Where a characteristic's writes go: an acquired socket, or WriteValue calls on its object.
struct WriteChannel {
  std::string path;
  std::shared_ptr<SeqSocket> socket;  // null: WriteValue "command"
};

// What the manager knows of a device without talking to it.
struct DeviceInfo {
  Uuid id;
  std::optional<std::string> name;
  bool linked = false;  // connected to this machine, by anyone
  std::vector<Uuid> offered;
};

class BluezPeripheral final : public Peripheral, public std::enable_shared_from_this<BluezPeripheral> {
 public:
  BluezPeripheral(std::weak_ptr<BluezCentralManager::Core> core, const Uuid& id, const LinkModel& pacing);

  Uuid identifier() const override { return id_; }
  std::optional<std::string> name() const override;
  PeripheralState state() const override;
  void setDelegate(PeripheralDelegate* delegate) override;
  std::vector<std::shared_ptr<Service>> services() const override;
  void discoverServices(const std::vector<Uuid>& uuids) override;
  void discoverCharacteristics(const std::vector<Uuid>& uuids, const std::shared_ptr<Service>& service) override;
  void setNotifyValue(bool on, const std::shared_ptr<Characteristic>& characteristic) override;
  int maximumWriteLengthWithoutResponse() const override;
  bool canSendWriteWithoutResponse() const override;
  void writeWithoutResponse(const Bytes& value, const std::shared_ptr<Characteristic>& characteristic) override;

  // ---- the delegate side, on the queue
  PeripheralDelegate* delegate() const;
  void setInfo(const DeviceInfo& info);
  void forget();  // the device left the object tree
  bool known() const;
  bool offersAndLinked(const std::vector<Uuid>& services) const;
  void setState(PeripheralState s);
  void linkUp();
  // The link is gone: nothing discovered stays valid.
  void lose();
  void addServices(const std::vector<Uuid>& uuids);
  std::shared_ptr<Service> service(const Uuid& uuid) const;
  std::shared_ptr<Characteristic> characteristic(const Uuid& service, const Uuid& uuid) const;
  std::vector<std::shared_ptr<Service>> removeServices(const std::vector<Uuid>& uuids);
  void setMtu(int mtu);
  void setWriteChannel(const Uuid& service, const Uuid& characteristic, std::shared_ptr<WriteChannel> channel);
  // Tells the delegate that writes are taken again, when they are.
  void readyIfOpen();

  // ---- the loop side: sends the write a full socket held back; true once none waits.
  bool flushPending();

 private:
  using CharacteristicKey = std::pair<Uuid, Uuid>;
  struct Pending {
    std::shared_ptr<WriteChannel> channel;
    Bytes value;
  };
  void armReadyTimer(Instant now);  // lock held

  const std::weak_ptr<BluezCentralManager::Core> core_;
  const Uuid id_;
  mutable std::mutex lock_;
  std::optional<std::string> name_;
  PeripheralState state_ = PeripheralState::disconnected;
  bool known_ = false;
  bool linked_ = false;
  std::vector<Uuid> offered_;
  int mtu_ = 23;
  std::vector<std::shared_ptr<Service>> services_;
  std::map<CharacteristicKey, std::shared_ptr<WriteChannel>> channels_;
  mutable WritePacer pacer_;
  bool blocked_ = false;  // a socket said EAGAIN: no credit until it takes the held write
  std::optional<Pending> pending_;
  Timer readyTimer_;
  PeripheralDelegate* delegate_ = nullptr;
};

struct BluezCentralManager::Core : std::enable_shared_from_this<BluezCentralManager::Core> {
  Core(BluezOptions options, CentralDelegate& delegate, DispatchQueue& queue, const CentralOptions& central);

  const BluezOptions options;
  const bool keepConnections;  // a restore identifier: connections outlive the manager
  DispatchQueue& queue;
  std::unique_ptr<BusLoop> loop;  // null when the bus cannot be reached

  // ---- the delegate side, under `lock`
  mutable std::mutex lock;
  CentralDelegate* delegate = nullptr;
  bool closed = false;
  ManagerState state = ManagerState::unknown;
  bool scanning = false;
  std::map<Uuid, std::shared_ptr<BluezPeripheral>> peripherals;

  CentralDelegate* live() const;
  std::shared_ptr<BluezPeripheral> peripheral(const Uuid& id);
  std::vector<std::shared_ptr<BluezPeripheral>> allPeripherals() const;
  // Runs `step` on the queue while the core lives.
  void deliver(std::function<void(Core&)> step);
  // Runs `step` on the loop thread while the loop runs.
  void onLoop(std::function<void(Core&)> step);
  void close();

  // ---- the loop side (BluezCoreBus.cpp: tree, state and scans)
  void startLoop();
  void enumerate();
  void loadTree(sd_bus_message* reply, std::uint64_t generation);
  void ownerChanged(const std::string& newOwner);
  void interfacesAdded(sd_bus_message* m);
  void interfacesRemoved(sd_bus_message* m);
  void propertiesChanged(sd_bus_message* m);
  void deviceChanged(const std::string& path, const std::set<std::string>& changed, bool added);
  void characteristicChanged(const std::string& path, const BusProperties& changed);
  ManagerState treeState() const;
  void setBusState(ManagerState s);
  // Forgets every link and the scan without a report each (BlueZ went, or the adapter is off).
  void dropLinks();
  void scan(const std::vector<Uuid>& services, bool duplicates);
  void endScan();
  void sighted(const std::string& devicePath);
  void shutdownLoop();

  const BusProperties* object(const std::string& path, const char* interface) const;
  std::optional<DeviceInfo> deviceInfo(const std::string& path) const;

  // ---- the loop side (BluezCoreLink.cpp: connections, attributes, sockets)
  struct NotifyChannel {
    Uuid service;
    Uuid characteristic;
    std::shared_ptr<SeqSocket> socket;
    IoWatch watch;
  };
  struct WriteWatch {
    std::shared_ptr<WriteChannel> channel;
    IoWatch watch;
  };
  struct Link {
    std::shared_ptr<BluezPeripheral> peripheral;
    std::string path;
    bool wantConnect = false;
    bool callOut = false;
    std::uint64_t attempt = 0;     // bumps with every connect and cancel
    bool up = false;               // didConnect delivered, no loss since
    std::uint64_t generation = 0;  // bumps with every link-up and loss
    bool resolved = false;         // ServicesResolved as last seen
    std::optional<std::vector<Uuid>> servicesAsked;
    std::map<std::string, NotifyChannel> notifies;               // by characteristic path
    std::map<std::string, WriteWatch> writes;                    // by characteristic path
    std::map<std::string, std::pair<Uuid, Uuid>> valueNotifies;  // through StartNotify
  };
  Link& link(const Uuid& id);

  void connectLink(const Uuid& id);
  void issueConnect(Link& l);
  void connectReplied(const Uuid& id, std::uint64_t attempt, sd_bus_message* reply);
  void markUp(Link& l);
  void cancelLink(const Uuid& id);
  // Closes the link's sockets and forgets its requests.
  void endLink(Link& l);
  void linkLost(Link& l);
  void closeChannels(Link& l);
  void answerServices(Link& l);
  void discoverCharacteristics(const Uuid& id, const Uuid& service, const std::vector<Uuid>& filter);
  void setNotify(const Uuid& id, const Uuid& service, const Uuid& characteristic, bool on);
  void startValueNotify(const Uuid& id, std::uint64_t generation, const std::string& path, const Uuid& service,
                        const Uuid& characteristic);
  void readNotifications(const Uuid& id, const std::string& path);
  void socketHungUp(const Uuid& id, std::uint64_t generation, const std::string& path);
  void writeValue(const std::string& path, Bytes value);
  void watchWritable(const Uuid& id, const std::shared_ptr<WriteChannel>& channel);
  void servicesRemoved(Link& l, const std::vector<Uuid>& uuids);
  void notifyStateChanged(const Uuid& id, const Uuid& service, const Uuid& characteristic, bool notifying,
                          std::optional<std::string> error, int mtu);
  std::string servicePath(const Link& l, const Uuid& service) const;
  std::optional<std::string> characteristicPath(const Link& l, const Uuid& service, const Uuid& characteristic) const;
  bool deviceFlag(const std::string& devicePath, const char* key) const;

  // Loop-side state.
  std::string owner;  // org.bluez's unique name; empty while nobody owns it
  bool denied = false;
  bool treeLoaded = false;
  std::uint64_t treeGeneration = 0;
  std::map<std::string, BusInterfaces> tree;
  std::string adapter;
  ManagerState busState = ManagerState::unknown;
  bool scanWanted = false;
  bool discovering = false;
  std::vector<Uuid> scanServices;
  bool scanDuplicates = false;
  std::set<Uuid> scanReported;
  std::map<Uuid, Link> links;
  std::vector<BusSlot> matches;
};

std::vector<Uuid> uuidsOf(const BusValue* value);

}  // namespace tavro
