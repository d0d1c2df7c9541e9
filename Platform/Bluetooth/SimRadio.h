#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Bluetooth/CentralManager.h"
#include "Platform/Bluetooth/LinkModel.h"
#include "Platform/Bluetooth/RadioConnection.h"
#include "Platform/Bluetooth/RadioMessage.h"
#include "Platform/Dispatch/DispatchQueue.h"

namespace tavro {

// The simulated radio: the phone's Bluetooth stack and the air around it. Centrals and
// peripherals are endpoints that talk to it in RadioMessages; the radio applies the rules a
// central relies on, on its own serial queue and on the clock:
// - a manager's first state arrives a moment after it opens, after any restored peripherals;
// - a peripheral is sighted at its advertising events (every 100 ms) while a scan runs, once
//   per scan unless duplicates are allowed; a connect completes one connection interval after
//   the peripheral's next advertising event (or after one interval when the phone already holds
//   a link to it) and waits without time-out while it does not advertise;
// - the ATT MTU is the smaller of the peripheral's wish and 517, never below 23; a write without
//   response or a notification carries at most MTU − 3 bytes (longer ones are cut);
// - the link moves up to `packetsPerInterval` packets each way at every connection event; every
//   write without response takes a credit, which comes back when the link has carried it; a write
//   without a credit is lost (and counted). Notifications are paced the same way;
// - discovery, subscription and their answers take one connection interval each;
// - links go down on cancel (no error), when the peripheral leaves (with an error), when
//   Bluetooth leaves poweredOn (only the state is reported), or by the fault hooks below;
// - a manager with a restore identifier that goes away leaves its connections to the phone,
//   which hands them to the next manager opened with the same identifier.
// Hooks and queries may be called from any thread; they take effect on the radio's queue.
class SimRadio : public std::enable_shared_from_this<SimRadio> {
 public:
  using EndpointId = std::uint64_t;
  using Sink = std::function<void(const RadioMessage&)>;

  static constexpr int MIN_MTU = 23;
  static constexpr int CENTRAL_MAX_MTU = 517;
  static constexpr int DEFAULT_PERIPHERAL_MTU = 185;
  static constexpr Duration STATE_REPORT_DELAY = std::chrono::milliseconds(5);
  static constexpr Duration ADVERTISING_INTERVAL = std::chrono::milliseconds(100);

  struct Stats {
    std::int64_t writes = 0;               // writes without response the link took
    std::int64_t writesWithoutCredit = 0;  // lost: the central had no credit left
    std::int64_t creditStalls = 0;         // times a central spent its last credit
    std::int64_t oversizeWrites = 0;       // cut to MTU − 3
    std::int64_t rejectedWrites = 0;       // to a characteristic that takes no writes without response
    std::int64_t packetsToPeripheral = 0;  // carried to the peripheral
    std::int64_t notifications = 0;        // carried to the centrals
    std::int64_t notifyWithoutCredit = 0;
    std::int64_t oversizeNotifications = 0;
  };

  static std::shared_ptr<SimRadio> make(std::shared_ptr<Clock> clock = Clock::sharedPtr());
  SimRadio(const SimRadio&) = delete;
  SimRadio& operator=(const SimRadio&) = delete;
  ~SimRadio();

  // A new endpoint inside this process.
  std::shared_ptr<RadioConnection> connect();

  // For transports: a new endpoint whose messages go to `sink` (called on the radio's queue).
  EndpointId attach(Sink sink);
  void receive(EndpointId endpoint, RadioMessage message);
  void detach(EndpointId endpoint);

  // The phone's Bluetooth state, reported to every central.
  void setState(ManagerState state);
  // The phone knows this peripheral (as after an earlier connection), so retrieval finds it.
  void remember(const Uuid& peripheral);
  // The phone connects to the peripheral on behalf of the system or another app.
  void connectBySystem(const Uuid& peripheral);
  // The next `count` connects to the peripheral fail, with this error text or none.
  void refuseConnects(const Uuid& peripheral, std::optional<std::string> error, int count = 1);
  // The link breaks now, as if the peripheral went out of range; queued packets are lost.
  void dropLink(const Uuid& peripheral, std::optional<std::string> error);
  // While held, the link carries nothing from the centrals, so no credit comes back.
  void holdCredits(const Uuid& peripheral, bool hold);
  // The next service discovery on the peripheral fails with this error.
  void failServiceDiscovery(const Uuid& peripheral, std::string error);
  // The next subscription change on the peripheral fails with this error.
  void failSubscription(const Uuid& peripheral, std::string error);
  // Every central subscribed to the peripheral hears its subscription confirmed once more.
  void confirmSubscriptionAgain(const Uuid& peripheral);
  void setLinkModel(const Uuid& peripheral, LinkModel model);

  // Counters of the peripheral's links (waits for the radio's queue).
  Stats stats(const Uuid& peripheral) const;
  // The ATT MTU of the peripheral's link, or 0 without one.
  int linkMtu(const Uuid& peripheral) const;

 private:
  struct Packet {
    Uuid service;
    Uuid characteristic;
    Bytes value;
    bool accepted = true;
  };
  struct Holder;
  struct Record;
  struct Endpoint;

  explicit SimRadio(std::shared_ptr<Clock> clock);

  void handle(EndpointId from, RadioMessage& m);
  void handleCentral(EndpointId from, Endpoint& e, RadioMessage& m);
  void handlePeripheral(EndpointId from, Endpoint& e, RadioMessage& m);
  void dropEndpoint(EndpointId id);
  void reportFirstState(EndpointId id);

  // Makes the peripheral endpoint the owner of the record (its address).
  void claim(Record& r, EndpointId peripheral);
  Record* record(const Uuid& id);
  Holder* holder(Record& r, EndpointId central);
  Holder* connectedHolder(const Uuid& id, EndpointId central, std::uint64_t generation);
  void sendTo(EndpointId id, const RadioMessage& m);
  void toCentrals(const RadioMessage& m);
  PeripheralInfo info(const Record& r) const;
  void makeKnown(Record& r);
  void announce(const Record& r);

  void requestConnect(Record& r, EndpointId central);
  void armConnect(Record& r, EndpointId central);
  void completeConnect(const Uuid& id, EndpointId central);
  void formLink(Record& r);
  void removeHolder(Record& r, EndpointId central, const std::optional<std::string>& error, bool report);
  void teardown(Record& r, const std::optional<std::string>& error);
  void breakLink(Record& r, const std::optional<std::string>& error);
  void advertisingEvent(const Uuid& id);
  void startAdvertisingTimer(Record& r);

  void afterInterval(Record& r, EndpointId central, std::function<void(Record&, Holder&)> step);
  void discoverServices(Record& r, EndpointId central, std::vector<Uuid> filter);
  void discoverCharacteristics(Record& r, EndpointId central, const Uuid& service, std::vector<Uuid> filter);
  void setNotify(Record& r, EndpointId central, const Uuid& service, const Uuid& characteristic, bool on);
  void write(Record& r, EndpointId central, RadioMessage& m);
  void notify(Record& r, RadioMessage& m);
  void publish(Record& r, std::vector<GattServiceInfo> gatt);
  void armTick(Record& r);
  void tick(const Uuid& id);

  // Everything below is touched on the queue only.
  std::shared_ptr<Clock> clock_;
  std::atomic<EndpointId> nextEndpoint_{1};
  std::uint64_t nextGeneration_ = 1;
  ManagerState state_ = ManagerState::poweredOn;
  std::map<EndpointId, Endpoint> endpoints_;
  std::map<Uuid, Record> records_;
  std::set<Uuid> known_;
  std::map<std::string, EndpointId> preserved_;  // restore identifier -> the phone's placeholder holder
  // Last member: destroyed first, so a task still running finds everything else alive.
  std::unique_ptr<DispatchQueue> queue_;
};

}  // namespace tavro
