/*
 * Acts as the glasses' Bluetooth peripheral: it publishes services, advertises, and carries framed
 * messages both ways. Packets written by the phone are joined by framer_ in written(), counted,
 * and passed to the callbacks. Outgoing messages hop onto queue_, wait whole in waiting_, and are
 * moved by pump() through the framer into notifications once the phone has subscribed. The framer,
 * waiting_ and onAir_ belong to the queue, while lock_ guards what other threads read or set.
 * Callbacks are copied under lock_ and called after it is released.
 */
#include "Tools/GlassesSim/GlassesSim.h"

#include "Link/Wire.h"
#include "Platform/Bluetooth/Characteristic.h"
#include "Platform/Log/LinkLog.h"

namespace tavro {

namespace {

constexpr const char* TAG = "GlassesSim";

// What glasses without the companion service still offer, so that discovery finds something.
const Uuid& deviceInformationService() {
  static const Uuid u = *Uuid::parse("0000180a-0000-1000-8000-00805f9b34fb");
  return u;
}

std::size_t packetsOf(const Framer::Message& m, int mtu) {
  return Framer::packetsFor(m.payload.size(), mtu);
}

// The framer's queue holds exactly this many packets.
constexpr auto QUEUE_PACKETS = static_cast<std::size_t>(Framer::hardCap);

}  // namespace

GlassesSim::GlassesSim(std::shared_ptr<RadioConnection> connection, GlassesSimOptions options)
    : options_(std::move(options)) {
  address_ = options_.address;
  SimPeripheral::Config config;
  config.address = options_.address;
  config.name = options_.name;
  config.preferredMtu = options_.mtu;
  config.link = options_.link;
  peripheral_ = std::make_unique<SimPeripheral>(std::move(connection), config,
                                                static_cast<SimPeripheralDelegate&>(*this), queue_);
  // Published before advertising starts, so a central that connects at once already finds the
  // services.
  peripheral_->publish(database(options_.companionService));
  advertise();
}

GlassesSim::~GlassesSim() {
  // The peripheral calls back into this object as its delegate, so it is closed before the members
  // those calls use are destroyed.
  peripheral_->close();
}

Uuid GlassesSim::identifier() const {
  return peripheral_->identifier();
}

std::vector<GattServiceInfo> GlassesSim::database(bool withCompanion) const {
  std::vector<GattServiceInfo> db;
  db.push_back(GattServiceInfo{deviceInformationService(), {}});
  if (withCompanion) {
    GattServiceInfo companion{Wire::service(), {}};
    // Each characteristic can be left out by the options, which gives a companion service that is
    // present but incomplete.
    if (options_.upCharacteristic) companion.characteristics.push_back({Wire::charUp(), Characteristic::NOTIFY});
    if (options_.downCharacteristic) {
      companion.characteristics.push_back({Wire::charDown(), Characteristic::WRITE_WITHOUT_RESPONSE});
    }
    db.push_back(std::move(companion));
  }
  return db;
}

void GlassesSim::advertise() {
  std::vector<Uuid> offered;
  if (options_.companionService) offered.push_back(Wire::service());
  peripheral_->startAdvertising(options_.localName, offered, options_.rssi);
}

bool GlassesSim::send(std::uint8_t op, Bytes payload) {
  Framer::Message m{op, std::move(payload)};
  // A first check on the caller's thread, to give an immediate answer. Link and MTU may change
  // before the job runs, so both are checked again on the queue, and true does not promise
  // delivery.
  if (!linked() || packetsOf(m, mtu()) > QUEUE_PACKETS) return false;
  queue_.async([this, m = std::move(m)]() mutable {
    if (linked()) enqueue(std::move(m));
  });
  return true;
}

void GlassesSim::enqueue(Framer::Message m) {
  // A message that needs more packets than the queue holds would wait for room forever.
  const std::size_t k = packetsOf(m, mtu());
  if (k > QUEUE_PACKETS) {
    LinkLog::warn(TAG, "dropping " + Wire::name(m.op) + " of " + std::to_string(m.payload.size()) + " bytes: " +
                           std::to_string(k) + " packets, the queue holds " + std::to_string(QUEUE_PACKETS));
    return;
  }
  waiting_.push_back(std::move(m));
  pump();
}

std::vector<Framer::Message> GlassesSim::received() const {
  std::lock_guard guard(lock_);
  return received_;
}

std::uint64_t GlassesSim::receivedMessages() const {
  std::lock_guard guard(lock_);
  return receivedMessages_;
}

std::uint64_t GlassesSim::receivedBytes() const {
  std::lock_guard guard(lock_);
  return receivedBytes_;
}

void GlassesSim::clearReceived() {
  std::lock_guard guard(lock_);
  received_.clear();
  receivedMessages_ = 0;
  receivedBytes_ = 0;
}

void GlassesSim::setOnMessage(std::function<void(const Framer::Message&)> onMessage) {
  std::lock_guard guard(lock_);
  onMessage_ = std::move(onMessage);
}

void GlassesSim::setOnRadioLost(std::function<void()> onLost) {
  std::lock_guard guard(lock_);
  onLost_ = std::move(onLost);
}

void GlassesSim::setOnSubscribed(std::function<void()> onSubscribed) {
  std::lock_guard guard(lock_);
  onSubscribed_ = std::move(onSubscribed);
}

void GlassesSim::setProtocol(std::function<void(const Framer::Message&)> handler) {
  std::lock_guard guard(lock_);
  protocol_ = std::move(handler);
}

bool GlassesSim::linked() const {
  return peripheral_->linked();
}

bool GlassesSim::subscribed() const {
  std::lock_guard guard(lock_);
  return subscribed_;
}

int GlassesSim::mtu() const {
  return peripheral_->mtu();
}

std::size_t GlassesSim::pending() const {
  std::size_t n = 0;
  // Adds whole messages to single packets: 2 messages waiting and 5 packets in the framer give 7.
  // Zero means that nothing is left in either.
  queue_.sync([&] { n = waiting_.size() + framer_.queuedPackets(); });
  return n;
}

void GlassesSim::withdrawService() {
  peripheral_->publish(database(false));
}

void GlassesSim::restoreService() {
  peripheral_->publish(database(options_.companionService));
}

void GlassesSim::changeIdentity(std::optional<BluetoothAddress> address) {
  const BluetoothAddress next = address.value_or(randomAddress());
  {
    // Stored before the radio changes, so that a clash reported by addressInUse() names the new
    // address.
    std::lock_guard guard(lock_);
    address_ = next;
  }
  peripheral_->changeAddress(next);
}

void GlassesSim::disconnect() {
  peripheral_->disconnect();
}

void GlassesSim::setOnAir(bool on) {
  queue_.async([this, on] {
    if (onAir_ == on) return;
    // Set before disconnecting, because linkDown() reads it and would otherwise start advertising
    // again.
    onAir_ = on;
    if (!on) {
      peripheral_->stopAdvertising();
      peripheral_->disconnect();
    } else if (!linked()) {
      advertise();
    }
  });
}

// ---- link events, on the queue

void GlassesSim::linkUp(int) {
  // A new link starts empty: packets or half a message from the previous one must not mix with its
  // stream.
  framer_.reset();
  waiting_.clear();
  peripheral_->stopAdvertising();
}

void GlassesSim::linkDown(const MaybeError&) {
  {
    std::lock_guard guard(lock_);
    // A subscription ends with its link; pump() then holds messages back until the next central
    // subscribes.
    subscribed_ = false;
  }
  framer_.reset();
  waiting_.clear();
  if (onAir_) advertise();
}

void GlassesSim::radioLost() {
  std::function<void()> onLost;
  {
    std::lock_guard guard(lock_);
    onLost = onLost_;
  }
  if (onLost) onLost();
}

void GlassesSim::addressInUse() {
  BluetoothAddress address;
  {
    std::lock_guard guard(lock_);
    address = address_;
  }
  LinkLog::warn(TAG, "a second device with the address " + formatAddress(address) +
                         " is on the radio; centrals reach only the one that came last");
}

void GlassesSim::written(const Uuid&, const Uuid& characteristic, const Bytes& value) {
  if (characteristic != Wire::charDown()) return;
  // Yields a message only when its last packet has arrived; until then there is nothing to count
  // or pass on.
  auto message = framer_.accept(value);
  if (!message) return;
  std::function<void(const Framer::Message&)> onMessage;
  std::function<void(const Framer::Message&)> protocol;
  {
    std::lock_guard guard(lock_);
    ++receivedMessages_;
    receivedBytes_ += message->payload.size();
    // The counters run regardless, but the messages themselves are kept only when recording is
    // asked for.
    if (options_.record) received_.push_back(*message);
    onMessage = onMessage_;
    protocol = protocol_;
  }
  if (onMessage) onMessage(*message);
  // An installed protocol replaces the echo; the onMessage callback runs in either case, and
  // first.
  if (protocol) {
    protocol(*message);
  } else if (options_.echo) {
    enqueue(std::move(*message));
  }
}

void GlassesSim::subscriptionChanged(const Uuid&, const Uuid& characteristic, bool on) {
  if (characteristic != Wire::charUp()) return;
  std::function<void()> onSubscribed;
  {
    std::lock_guard guard(lock_);
    subscribed_ = on;
    if (on) onSubscribed = onSubscribed_;
  }
  // Messages accepted before the subscription have been waiting for this. They are pumped before
  // the callback runs, so they go ahead of anything it sends.
  if (on) pump();
  if (onSubscribed) onSubscribed();
}

void GlassesSim::readyToNotify() {
  // Resumes the sending that pump() broke off when the radio could take no more notifications.
  pump();
}

// Moves waiting messages into the framer and its packets out to the radio until one side can go no
// further. It runs on the queue after each new message, on subscription, and when the radio has
// room again.
void GlassesSim::pump() {
  if (!subscribed()) return;
  const int m = mtu();
  for (;;) {
    while (!waiting_.empty()) {
      // A message enters whole or not at all, and one that does not fit holds back those behind
      // it, which keeps the order. If the queue held 8 packets and had 6, a message of 3 would
      // wait, as 9 exceeds 8.
      if (framer_.queuedPackets() + packetsOf(waiting_.front(), m) > QUEUE_PACKETS) break;
      framer_.offer(waiting_.front().op, waiting_.front().payload, m);
      waiting_.pop_front();
    }
    while (peripheral_->canNotify()) {
      auto packet = framer_.poll();
      if (!packet) break;
      peripheral_->notify(Wire::service(), Wire::charUp(), *packet);
    }
    // Packets left over mean that the radio is full, and readyToNotify() will continue. Another
    // round is worthwhile only when the framer has drained and messages still wait for the room.
    if (!framer_.isEmpty() || waiting_.empty()) return;
  }
}

}  // namespace tavro
