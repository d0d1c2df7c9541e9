#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Link/Framer.h"
#include "Link/LinkListener.h"
#include "Link/SeenGlasses.h"
#include "Platform/Bluetooth/CentralManager.h"
#include "Platform/Dispatch/DispatchQueue.h"

namespace tavro {

// The app's one Bluetooth LE central: holds the link with the pinned glasses, brings up their
// companion service, carries messages both ways through its Framer and reports link events to
// its listener. Every callback, timer, the write pump and every change of its state run on its
// serial queue "ulvolink-ble"; the operations below only post work there, except `send` and
// the readers, which run on the caller's thread.
class BleCentral final : private CentralDelegate, private PeripheralDelegate {
 public:
  static constexpr const char* restoreId = "ulvo-tavro-central";
  static constexpr const char* pinKey = "pinned_glasses";
  static constexpr const char* pinNameKey = "pinned_glasses_name";
  static constexpr const char* TAG = "BleCentral";
  static constexpr int DOWN_MTU = 23;  // the MTU whenever the link is not up
  static constexpr Duration RETRY_AFTER_DISCONNECT = std::chrono::milliseconds(1500);
  static constexpr Duration RETRY_AFTER_FAILED_CONNECT = std::chrono::milliseconds(2000);

  // A central on the process's Bluetooth back end.
  BleCentral();
  // A central whose manager comes from `makeManager` (tests pick their radio this way).
  explicit BleCentral(const CentralManager::Factory& makeManager);
  ~BleCentral() override;
  BleCentral(const BleCentral&) = delete;
  BleCentral& operator=(const BleCentral&) = delete;

  // Held weakly: a listener that has gone away hears nothing.
  void setListener(std::weak_ptr<LinkListener> listener);
  // Called on the queue with every sighting while listing, strongest signal first.
  void setOnSeen(std::function<void(const std::vector<SeenGlasses>&)> onSeen);

  void start();
  void kick();
  void pin(const Uuid& id, const std::string& name);
  void unpin();
  void listGlasses(bool on);
  void stop();
  // The process is ending: stops as `stop` does and waits for it, then closes the manager, so
  // no callback, timer or task of the central runs once it returns. Nothing is asked of the
  // central after.
  void end();

  // Queues the message when the link is up; true means queued, not delivered.
  bool send(std::uint8_t op, std::span<const std::uint8_t> payload);

  // The diagnostics text: eight lines, each ending in a line feed.
  std::string describe() const;

  std::optional<Uuid> pinnedId() const;
  std::string pinnedName() const;
  bool isPaired() const;
  ManagerState bluetoothState() const;
  std::int64_t backlog() const;
  std::string peerName() const;
  bool ready() const;
  int mtu() const;

  DispatchQueue& queue() { return queue_; }

  static std::string stateName(ManagerState state);

 private:
  // CentralDelegate
  void didUpdateState() override;
  void willRestoreState(const std::vector<std::shared_ptr<Peripheral>>& peripherals) override;
  void didDiscover(const std::shared_ptr<Peripheral>& peripheral, const AdvertisementData& advertisement,
                   int rssi) override;
  void didConnect(const std::shared_ptr<Peripheral>& peripheral) override;
  void didFailToConnect(const std::shared_ptr<Peripheral>& peripheral, const MaybeError& error) override;
  void didDisconnect(const std::shared_ptr<Peripheral>& peripheral, const MaybeError& error) override;
  // PeripheralDelegate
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

  // On the queue.
  void attempt();
  void connect(const std::shared_ptr<Peripheral>& peripheral);
  void beginScan();
  void stopScan();
  void pump();
  void markDown(const std::string& why);
  void fail(const std::string& why);
  void searching(const std::string& status);
  void hold(std::shared_ptr<Peripheral> peripheral);
  void setPinnedId(const std::optional<Uuid>& id);
  void setPinnedName(const std::string& name);
  void setLastError(const std::string& text);
  std::shared_ptr<LinkListener> listener() const;
  std::shared_ptr<Peripheral> held() const;

  mutable std::mutex lock_;  // listener_, onSeen_, peripheral_ (for readers off the queue), lastError_
  std::mutex sendLock_;      // a send's look at ready_ and mtu_ and its offer, against link-up and mark-down
  std::weak_ptr<LinkListener> listener_;
  std::function<void(const std::vector<SeenGlasses>&)> onSeen_;
  std::unique_ptr<CentralManager> cm_;
  std::shared_ptr<Peripheral> peripheral_;
  std::shared_ptr<Characteristic> up_;
  std::shared_ptr<Characteristic> down_;
  Framer framer_;
  bool running_ = false;
  // A refused or failed connect waits out its pause before the next one: a sighting of the
  // glasses meanwhile does not cut it short.
  bool backingOff_ = false;
  std::atomic<bool> ready_{false};
  bool settingUp_ = false;
  std::atomic<int> mtu_{DOWN_MTU};
  bool listing_ = false;
  bool scanDuplicates_ = false;  // the running scan's option
  std::map<Uuid, SeenGlasses> seen_;
  std::atomic<std::int64_t> scans_{0};
  std::atomic<std::int64_t> sightings_{0};
  std::atomic<std::int64_t> connectAttempts_{0};
  std::atomic<std::int64_t> drops_{0};
  std::string lastError_;
  // The peripheral whose link is up, else the one being set up: a late disconnection of any
  // other peripheral must not take the held link down.
  std::optional<Uuid> linkPeer_;
  // Last member: destroyed first, so a task still running finds everything else alive.
  DispatchQueue queue_{"ulvolink-ble"};
};

}  // namespace tavro
