/*
 * Records the callbacks of both ends of a radio link, so that a test can compare them or wait for
 * them. Events become text lines, while received bytes go to a separate list. Each recorder keeps
 * its lines twice: take() empties one list, and the waits search the other, which is never
 * cleared, so a wait also succeeds for a line that came earlier or was already taken. Callbacks
 * and test threads share these lists under one mutex, and a condition variable wakes the waiting
 * test after each addition.
 */
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Bluetooth/CentralManager.h"
#include "Platform/Bluetooth/SimPeripheral.h"
#include "Platform/Dispatch/DispatchQueue.h"

namespace tavro::test {

// The parse result is dereferenced unchecked, so these literals must stay well-formed.
inline const Uuid SERVICE = *Uuid::parse("0000feed-0000-1000-8000-00805f9b34fb");
inline const Uuid UP = *Uuid::parse("0000fee1-0000-1000-8000-00805f9b34fb");
inline const Uuid DOWN = *Uuid::parse("0000fee2-0000-1000-8000-00805f9b34fb");
inline const Uuid OTHER = *Uuid::parse("0000180f-0000-1000-8000-00805f9b34fb");

// Values travel from the device on UP, by notification, and to it on DOWN, by writes without
// response. OTHER is left out of the database.
inline std::vector<GattServiceInfo> testDatabase() {
  return {{SERVICE, {{UP, Characteristic::NOTIFY}, {DOWN, Characteristic::WRITE_WITHOUT_RESPONSE}}}};
}

// Writes down what a central manager and its peripherals report, as lines stamped with the
// milliseconds since `t0` on the clock: "+115 connected". A callback off the manager's queue
// is marked.
class CentralRecorder final : public CentralDelegate, public PeripheralDelegate {
 public:
  // Queue and clock are held by reference and must outlive the recorder. Time zero is the moment
  // of construction, not the first callback.
  CentralRecorder(DispatchQueue& queue, Clock& clock) : queue_(queue), clock_(clock), t0_(clock.now()) {}

  void didUpdateState() override {
    // Loaded once, so the null check and the call use the same pointer. Until the test sets it,
    // the line reads "state ?".
    CentralManager* m = manager.load();
    add("state " + (m ? std::to_string(static_cast<int>(m->state())) : std::string("?")));
  }
  void willRestoreState(const std::vector<std::shared_ptr<Peripheral>>& list) override {
    std::string line = "restore";
    for (auto& p : list) {
      // With several restored peripherals the last in the list is the one peripheral() returns.
      // Their states share one line, such as "restore 2 0".
      keep(p);
      line += " " + std::to_string(static_cast<int>(p->state()));
    }
    add(line);
  }
  void didDiscover(const std::shared_ptr<Peripheral>& p, const AdvertisementData& ad, int rssi) override {
    keep(p);
    // An advertisement without a name shows a dash, as in "discovered - -42".
    add("discovered " + ad.localName.value_or("-") + " " + std::to_string(rssi));
  }
  void didConnect(const std::shared_ptr<Peripheral>& p) override {
    keep(p);
    add("connected");
  }
  void didFailToConnect(const std::shared_ptr<Peripheral>&, const MaybeError& e) override { add("failed " + text(e)); }
  void didDisconnect(const std::shared_ptr<Peripheral>&, const MaybeError& e) override {
    add("disconnected " + text(e));
  }
  void didDiscoverServices(const std::shared_ptr<Peripheral>& p, const MaybeError& e) override {
    // The count comes first and the error, or a dash, last: "services 1 -" is one service and no
    // error.
    add("services " + std::to_string(p->services().size()) + " " + text(e));
  }
  void didDiscoverCharacteristics(const std::shared_ptr<Peripheral>&, const std::shared_ptr<Service>& s,
                                  const MaybeError& e) override {
    add("characteristics " + std::to_string(s->characteristics().size()) + " " + text(e));
  }
  void didUpdateNotificationState(const std::shared_ptr<Peripheral>&, const std::shared_ptr<Characteristic>& c,
                                  const MaybeError& e) override {
    add(std::string("notifying ") + (c->isNotifying() ? "on " : "off ") + text(e));
  }
  void didUpdateValue(const std::shared_ptr<Peripheral>&, const std::shared_ptr<Characteristic>& c,
                      const MaybeError&) override {
    {
      std::lock_guard guard(lock_);
      // Values leave no line, so take() and waitFor() do not show them. A missing value is stored
      // as empty bytes, which keeps the count equal to the number of callbacks.
      values_.push_back(c->value().value_or(Bytes{}));
    }
    // Notified after the lock is released, so the woken thread need not wait for it again.
    changed_.notify_all();
  }
  void isReadyToSendWriteWithoutResponse(const std::shared_ptr<Peripheral>&) override { add("ready"); }
  void didModifyServices(const std::shared_ptr<Peripheral>&,
                         const std::vector<std::shared_ptr<Service>>& gone) override {
    add("modified " + std::to_string(gone.size()));
  }

  std::vector<std::string> take() {
    std::lock_guard guard(lock_);
    return std::exchange(lines_, {});
  }
  std::vector<Bytes> values() {
    std::lock_guard guard(lock_);
    return values_;
  }
  // For endpoints across the socket: waits in real time until some line (its time left out)
  // reads `what`, or until `n` values have arrived.
  bool waitFor(const std::string& what, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, timeout, [&] {
      // Drops everything up to the first space: "+115 connected" is compared as "connected". A
      // line marked OFF-QUEUE keeps its suffix and so does not match the plain text.
      return std::any_of(all_.begin(), all_.end(), [&](auto& l) { return l.substr(l.find(' ') + 1) == what; });
    });
  }
  bool waitForValues(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock guard(lock_);
    // Counts all values since construction, so a second wait must ask for the running total.
    return changed_.wait_for(guard, timeout, [&] { return values_.size() >= n; });
  }
  // The peripheral most recently restored, discovered or connected; null before the first.
  std::shared_ptr<Peripheral> peripheral() {
    std::lock_guard guard(lock_);
    return last_;
  }

  // Set right after the manager is made, while its first callbacks may already come in.
  std::atomic<CentralManager*> manager{nullptr};

 private:
  static std::string text(const MaybeError& e) { return e ? "(" + e->description + ")" : "-"; }
  void keep(const std::shared_ptr<Peripheral>& p) {
    // This is what brings the peripheral's own callbacks here. It is called before the lock is
    // taken, because the mutex is not recursive and a callback from inside the call would block on
    // it.
    p->setDelegate(this);
    std::lock_guard guard(lock_);
    last_ = p;
  }
  void add(const std::string& what) {
    // The cast drops fractions, so 115.9 ms is written as "+115".
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - t0_).count();
    {
      std::lock_guard guard(lock_);
      lines_.push_back("+" + std::to_string(ms) + " " + what + (queue_.isCurrent() ? "" : " OFF-QUEUE"));
      all_.push_back(lines_.back());
    }
    changed_.notify_all();
  }

  DispatchQueue& queue_;
  Clock& clock_;
  Instant t0_;
  // Guards the two line lists, the values and the last peripheral; the members above it do not
  // change after construction.
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::vector<std::string> all_;
  std::vector<Bytes> values_;
  std::shared_ptr<Peripheral> last_;
};

// The peripheral side: "up 185", "down -", "write 20", "subscribed on", "ready".
class PeripheralRecorder final : public SimPeripheralDelegate {
 public:
  void linkUp(int mtu) override { add("up " + std::to_string(mtu)); }
  void linkDown(const MaybeError& e) override { add("down " + (e ? "(" + e->description + ")" : std::string("-"))); }
  void written(const Uuid&, const Uuid&, const Bytes& value) override {
    {
      std::lock_guard guard(lock_);
      // Only the bytes are kept, not which service or characteristic they were written to.
      writes_.push_back(value);
    }
    changed_.notify_all();
  }
  void subscriptionChanged(const Uuid&, const Uuid&, bool on) override {
    add(std::string("subscribed ") + (on ? "on" : "off"));
  }
  void readyToNotify() override { add("ready"); }
  void radioLost() override { add("lost"); }
  void radioJoined() override { add("joined"); }
  void addressInUse() override { add("address in use"); }

  std::vector<std::string> take() {
    std::lock_guard guard(lock_);
    return std::exchange(lines_, {});
  }
  std::vector<Bytes> writes() {
    std::lock_guard guard(lock_);
    return writes_;
  }
  bool waitFor(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock guard(lock_);
    // Lines here carry no time stamp, so the whole line must be equal, as with "up 185".
    return changed_.wait_for(guard, timeout, [&] { return std::find(all_.begin(), all_.end(), line) != all_.end(); });
  }
  bool waitForWrites(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, timeout, [&] { return writes_.size() >= n; });
  }

 private:
  // Unlike the central's recorder, this one does not check which queue the callback came on.
  void add(const std::string& line) {
    {
      std::lock_guard guard(lock_);
      lines_.push_back(line);
      all_.push_back(line);
    }
    changed_.notify_all();
  }
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::vector<std::string> all_;
  std::vector<Bytes> writes_;
};

}  // namespace tavro::test
