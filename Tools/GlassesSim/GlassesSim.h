#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Link/Framer.h"
#include "Platform/Bluetooth/BluetoothAddress.h"
#include "Platform/Bluetooth/LinkModel.h"
#include "Platform/Bluetooth/RadioConnection.h"
#include "Platform/Bluetooth/SimPeripheral.h"
#include "Platform/Dispatch/DispatchQueue.h"

namespace tavro {

struct GlassesSimOptions {
  std::optional<std::string> name = std::string("Ulvo");       // the device name
  std::optional<std::string> localName = std::string("Ulvo");  // the advertised name
  BluetoothAddress address = randomAddress();
  int mtu = SimRadio::DEFAULT_PERIPHERAL_MTU;  // the ATT MTU the glasses ask for
  int rssi = -55;
  LinkModel link;
  // The shape of the GATT database: the companion service and its two characteristics.
  bool companionService = true;
  bool upCharacteristic = true;
  bool downCharacteristic = true;
  // Send every message from the phone straight back.
  bool echo = true;
  // Keep every message from the phone (counts are kept either way).
  bool record = true;
};

// Stands in for the glasses at the link level: advertises the companion service, takes one
// connection, reassembles what the phone writes to the down characteristic with a Framer and
// sends messages back as notifications of the up characteristic, as fast as the link's credits
// allow. Everything runs on its own queue "glasses-sim".
class GlassesSim final : private SimPeripheralDelegate {
 public:
  GlassesSim(std::shared_ptr<RadioConnection> connection, GlassesSimOptions options = {});
  ~GlassesSim() override;
  GlassesSim(const GlassesSim&) = delete;
  GlassesSim& operator=(const GlassesSim&) = delete;

  Uuid identifier() const;

  // Queues a message for the phone; it goes out once the phone has subscribed, and is dropped
  // when the link goes down first. False without a link, or for a message that needs more
  // packets at the link's MTU than the framer's queue holds.
  bool send(std::uint8_t op, Bytes payload);

  // Every message from the phone since start (or the last clear), in order of arrival.
  std::vector<Framer::Message> received() const;
  std::uint64_t receivedMessages() const;
  std::uint64_t receivedBytes() const;
  void clearReceived();
  // Called on the glasses' queue with each message from the phone.
  void setOnMessage(std::function<void(const Framer::Message&)> onMessage);
  // Called on the glasses' queue when the radio itself went away (on a line that follows the
  // radio, the glasses open themselves on the next one by themselves).
  void setOnRadioLost(std::function<void()> onLost);
  // Called on the glasses' queue when the phone subscribes to the up characteristic, the moment
  // from which messages for the phone go out.
  void setOnSubscribed(std::function<void()> onSubscribed);
  // Hands every message from the phone to `handler` on the glasses' queue instead of echoing it
  // (the glasses' side of the protocol); null goes back to the options' echo.
  void setProtocol(std::function<void(const Framer::Message&)> handler);

  bool linked() const;
  bool subscribed() const;
  int mtu() const;
  // Messages waiting to be cut into packets plus packets waiting for a credit.
  std::size_t pending() const;

  // Faults at the glasses.
  void withdrawService();
  void restoreService();
  // Restarts under a new address, so the phone sees a new identifier under the same name.
  void changeIdentity(std::optional<BluetoothAddress> address = std::nullopt);
  void disconnect();
  // Off the air: the link drops and nothing is advertised until back on.
  void setOnAir(bool on);

  DispatchQueue& queue() { return queue_; }

 private:
  void linkUp(int mtu) override;
  void linkDown(const MaybeError& error) override;
  void written(const Uuid& service, const Uuid& characteristic, const Bytes& value) override;
  void subscriptionChanged(const Uuid& service, const Uuid& characteristic, bool on) override;
  void readyToNotify() override;
  void radioLost() override;
  void addressInUse() override;

  std::vector<GattServiceInfo> database(bool withCompanion) const;
  void advertise();
  // Queues a message for the phone, on the queue; drops one that could never fit the framer.
  void enqueue(Framer::Message m);
  void pump();

  GlassesSimOptions options_;
  std::unique_ptr<SimPeripheral> peripheral_;
  Framer framer_;  // the phone's packets in, ours out
  // Messages not yet cut into packets: the framer's queue is bounded, so messages wait here
  // until it has room for all of their packets.
  std::deque<Framer::Message> waiting_;

  mutable std::mutex lock_;  // the fields below
  std::vector<Framer::Message> received_;
  std::uint64_t receivedMessages_ = 0;
  std::uint64_t receivedBytes_ = 0;
  std::function<void(const Framer::Message&)> onMessage_;
  std::function<void()> onLost_;
  std::function<void()> onSubscribed_;
  std::function<void(const Framer::Message&)> protocol_;
  bool subscribed_ = false;
  bool onAir_ = true;  // on the queue
  BluetoothAddress address_{};

  // Last member: destroyed first, so a task still running finds everything else alive.
  mutable DispatchQueue queue_{"glasses-sim"};
};

}  // namespace tavro
