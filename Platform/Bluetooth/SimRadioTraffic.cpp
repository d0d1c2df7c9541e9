/*
 * Answers the requests of connected centrals and moves data both ways over the simulated link.
 * Discovery and subscription requests wait in afterInterval and then run against the record as it
 * stands at that later moment. Writes and notifications only spend a credit and join a queue;
 * armTick schedules the next connection event, and tick carries the packets, returns the credits
 * and arms again while work is left. The services a holder has discovered gate its writes and
 * subscriptions, so discovery has to come first.
 */
#include <algorithm>
#include <map>
#include <utility>

#include "Platform/Bluetooth/Characteristic.h"
#include "Platform/Bluetooth/SimRadio.h"
#include "Platform/Bluetooth/SimRadioRecords.h"

// The radio's attribute traffic: discovery and subscription answers, writes without response,
// notifications and the connection events that carry them.

namespace tavro {

namespace {

// The characteristic of a service this central has discovered, or null.
const GattCharacteristicInfo* findCharacteristic(const std::vector<GattServiceInfo>& gatt,
                                                 const std::set<Uuid>& discovered, const Uuid& service,
                                                 const Uuid& characteristic) {
  // A characteristic counts as absent until discoverServices has put its service in this set, and
  // again once publish takes it out. The returned pointer leads into the database, so it must not
  // be kept past the next publish.
  if (!discovered.count(service)) return nullptr;
  for (auto& s : gatt) {
    if (s.uuid != service) continue;
    for (auto& c : s.characteristics) {
      if (c.uuid == characteristic) return &c;
    }
  }
  return nullptr;
}

}  // namespace

void SimRadio::discoverServices(Record& r, EndpointId central, std::vector<Uuid> filter) {
  afterInterval(r, central, [this, central, filter = std::move(filter)](Record& rec, Holder& h) {
    auto out = RadioMessage::of(RadioOp::servicesDiscovered, rec.id);
    // The exchange clears the error, so it fails one discovery only. Services the holder found
    // earlier stay discovered.
    if (rec.discoveryError) {
      out.error = std::exchange(rec.discoveryError, std::nullopt);
    } else {
      for (auto& s : rec.self.gatt) {
        // An empty filter lets every service through. A filtered discovery adds to what the holder
        // already knows and removes nothing.
        if (!filter.empty() && !inList(filter, s.uuid)) continue;
        h.services.insert(s.uuid);
        out.gatt.push_back(GattServiceInfo{s.uuid, {}});
      }
    }
    sendTo(central, out);
  });
}

void SimRadio::discoverCharacteristics(Record& r, EndpointId central, const Uuid& service, std::vector<Uuid> filter) {
  afterInterval(r, central, [this, central, service, filter = std::move(filter)](Record& rec, Holder& h) {
    auto out = RadioMessage::of(RadioOp::characteristicsDiscovered, rec.id);
    out.service = service;
    auto s = std::find_if(rec.self.gatt.begin(), rec.self.gatt.end(), [&](auto& g) { return g.uuid == service; });
    // A service that exists but that this central has not discovered gets the same error as one
    // that is gone.
    if (s == rec.self.gatt.end() || !h.services.count(service)) {
      out.error = "the service is no longer there";
    } else {
      GattServiceInfo found{service, {}};
      for (auto& c : s->characteristics) {
        if (filter.empty() || inList(filter, c.uuid)) found.characteristics.push_back(c);
      }
      out.gatt.push_back(std::move(found));
    }
    sendTo(central, out);
  });
}

void SimRadio::setNotify(Record& r, EndpointId central, const Uuid& service, const Uuid& characteristic, bool on) {
  afterInterval(r, central, [this, central, service, characteristic, on](Record& rec, Holder& h) {
    auto out = RadioMessage::of(RadioOp::notifyState, rec.id);
    out.service = service;
    out.characteristic = characteristic;
    const auto key = std::make_pair(service, characteristic);
    const GattCharacteristicInfo* c = findCharacteristic(rec.self.gatt, h.services, service, characteristic);
    if (!c) {
      out.error = "the characteristic is no longer there";
    } else if (!(c->properties & Characteristic::NOTIFY)) {
      out.error = "the characteristic does not notify";
    } else if (rec.subscribeError) {
      out.error = std::exchange(rec.subscribeError, std::nullopt);
    } else if (on ? h.subscribed.insert(key).second : h.subscribed.erase(key) > 0) {
      auto tell = RadioMessage::of(RadioOp::subscription, rec.id);
      tell.service = service;
      tell.characteristic = characteristic;
      tell.flag = on;
      sendTo(rec.owner, tell);
    }
    // A refusal leaves the subscription as it was.
    out.flag = h.subscribed.count(key) > 0;
    sendTo(central, out);
  });
}

void SimRadio::afterInterval(Record& r, EndpointId central, std::function<void(Record&, Holder&)> step) {
  Holder* h = holder(r, central);
  if (!h || !h->connected) return;
  // The task keeps the id and the generation instead of references, because the holder may
  // disconnect during the wait. When the second lookup finds nothing, the step is dropped and no
  // answer goes out.
  queue_->asyncAfter(r.self.link.interval,
                     [this, id = r.id, central, generation = h->generation, step = std::move(step)] {
                       Holder* now = connectedHolder(id, central, generation);
                       if (now) step(*record(id), *now);
                     });
}

void SimRadio::write(Record& r, EndpointId central, RadioMessage& m) {
  Holder* h = holder(r, central);
  if (!h || !h->connected) return;
  if (h->credits <= 0) {
    ++r.stats.writesWithoutCredit;
    return;
  }
  if (--h->credits == 0) ++r.stats.creditStalls;
  ++r.stats.writes;
  // An MTU of 185 leaves room for 182 bytes. The lower limit of 23 keeps the result at 20 or more,
  // so the cast never sees a negative number.
  const auto room = static_cast<std::size_t>(r.mtu - 3);
  if (m.value.size() > room) {
    ++r.stats.oversizeWrites;
    m.value.resize(room);
  }
  const GattCharacteristicInfo* c = findCharacteristic(r.self.gatt, h->services, m.service, m.characteristic);
  const bool accepted = c && (c->properties & Characteristic::WRITE_WITHOUT_RESPONSE);
  if (!accepted) ++r.stats.rejectedWrites;
  // A rejected write is queued too: it uses a place at a connection event and brings its credit
  // back there, but tick does not hand it to the peripheral.
  h->tx.push_back(Packet{m.service, m.characteristic, std::move(m.value), accepted});
  armTick(r);
}

void SimRadio::notify(Record& r, RadioMessage& m) {
  if (!r.linked) return;
  if (r.notifyCredits <= 0) {
    ++r.stats.notifyWithoutCredit;
    return;
  }
  --r.notifyCredits;
  const auto room = static_cast<std::size_t>(r.mtu - 3);
  if (m.value.size() > room) {
    ++r.stats.oversizeNotifications;
    m.value.resize(room);
  }
  // One packet is queued however many centrals are subscribed; tick chooses the receivers when it
  // is carried, so a subscription made in between counts.
  r.notifications.push_back(Packet{m.service, m.characteristic, std::move(m.value), true});
  armTick(r);
}

void SimRadio::publish(Record& r, std::vector<GattServiceInfo> gatt) {
  // The removed services must be collected before the new database replaces the old one.
  std::vector<Uuid> removed;
  for (auto& s : r.self.gatt) {
    bool kept = std::any_of(gatt.begin(), gatt.end(), [&](auto& g) { return g.uuid == s.uuid; });
    if (!kept) removed.push_back(s.uuid);
  }
  r.self.gatt = std::move(gatt);
  for (auto& [central, h] : r.holders) {
    if (!h.connected) continue;
    auto m = RadioMessage::of(RadioOp::servicesModified, r.id);
    for (const Uuid& u : removed) {
      // A central hears only of removed services it had discovered. Its subscriptions under them
      // go as well, so a service that returns later starts without any.
      if (!h.services.erase(u)) continue;
      m.uuids.push_back(u);
      std::erase_if(h.subscribed, [&](auto& key) { return key.first == u; });
    }
    if (!m.uuids.empty()) sendTo(central, m);
  }
  announce(r);
}

void SimRadio::armTick(Record& r) {
  // At most one connection event is armed at a time; further packets simply join the queue it will
  // serve.
  if (!r.linked || r.armedTick >= 0) return;
  const auto interval = r.self.link.interval;
  const auto elapsed = clock_->now() - r.anchor;
  // Rounds up to the next event. With an interval of 15 units, 31 elapsed gives (31 + 14) / 15 =
  // 3, the event at 45, while 30 gives 2, which is due now. If event 2 has already run, the next
  // line moves it to 3, so no event carries two loads.
  std::int64_t index = (elapsed.count() + interval.count() - 1) / interval.count();
  index = std::max(index, r.lastTick + 1);
  r.armedTick = index;
  Duration wait = r.anchor + interval * index - clock_->now();
  r.tickTimer = queue_->timer(wait, [this, id = r.id] { tick(id); });
}

void SimRadio::tick(const Uuid& id) {
  Record* rp = record(id);
  if (!rp || !rp->linked) return;
  Record& r = *rp;
  r.lastTick = r.armedTick;
  // Must be cleared before the armTick at the end, which would otherwise take this event for one
  // still pending.
  r.armedTick = -1;
  const int n = r.self.link.packetsPerInterval;

  if (!r.holdCredits) {
    int carried = 0;
    std::map<EndpointId, int> returned;  // the credits each central gets back at this event
    bool progress = true;
    // Each pass takes one packet per central, so a full queue cannot starve the others. With n =
    // 4, five packets from A and one from B, the passes carry A and B, then A, then A; two of A's
    // wait.
    while (carried < n && progress) {
      progress = false;
      for (auto& [central, h] : r.holders) {
        if (h.tx.empty() || carried == n) continue;
        Packet p = std::move(h.tx.front());
        h.tx.pop_front();
        ++returned[central];
        ++carried;
        progress = true;
        if (!p.accepted) continue;
        ++r.stats.packetsToPeripheral;
        auto m = RadioMessage::of(RadioOp::written, id);
        m.service = p.service;
        m.characteristic = p.characteristic;
        m.value = std::move(p.value);
        sendTo(r.owner, m);
      }
    }
    for (auto [central, count] : returned) {
      r.holders.at(central).credits += count;
      auto m = RadioMessage::of(RadioOp::credits, id);
      m.credits = count;
      sendTo(central, m);
    }
  }

  int sent = 0;
  // Notifications have their own budget of n packets and flow even while credits are held. One
  // without a subscriber still uses a place and returns its credit.
  while (sent < n && !r.notifications.empty()) {
    Packet p = std::move(r.notifications.front());
    r.notifications.pop_front();
    ++sent;
    ++r.stats.notifications;
    for (auto& [central, h] : r.holders) {
      if (!h.connected || !h.subscribed.count({p.service, p.characteristic})) continue;
      auto m = RadioMessage::of(RadioOp::value, id);
      m.service = p.service;
      m.characteristic = p.characteristic;
      m.value = p.value;
      sendTo(central, m);
    }
  }
  if (sent > 0) {
    r.notifyCredits += sent;
    auto m = RadioMessage::of(RadioOp::notifyCredits, id);
    m.credits = sent;
    sendTo(r.owner, m);
  }

  bool more = !r.notifications.empty();
  // Held writes do not count as work, or the link would keep ticking without carrying them.
  if (!r.holdCredits) {
    more = more || std::any_of(r.holders.begin(), r.holders.end(), [](auto& kv) { return !kv.second.tx.empty(); });
  }
  if (more) armTick(r);
}

}  // namespace tavro
