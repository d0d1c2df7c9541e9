// The stand-in BlueZ's side on the simulated radio: what its central hears there, moved to the
// loop thread and turned into BlueZ's objects, signals and replies.
#include <systemd/sd-bus.h>

#include <algorithm>

#include "Platform/Bluetooth/BluezNames.h"
#include "Tools/BluezStandIn/BluezStandInCore.h"

namespace tavro {

using Impl = BluezStandIn::Impl;

// The state is read at once, in the radio's callback, and only the result crosses to the loop.
void Impl::didUpdateState() {
  const bool on = sim->state() == ManagerState::poweredOn;
  loop->post([this, on] {
    radioOn = on;
    updatePower();
  });
  // A promise takes a single value, so only the first report may set it. The post above comes
  // first, so whoever waits for it finds the state change already queued.
  if (!sawFirstState) {
    sawFirstState = true;
    firstState.set_value();
  }
}

void Impl::didDiscover(const std::shared_ptr<Peripheral>& peripheral, const AdvertisementData& advertisement,
                       int rssi) {
  loop->post([this, peripheral, advertisement, rssi] { sighting(peripheral, advertisement, rssi); });
}

// Settles a connection the radio has made in one of three ways: dropped because nobody waits for
// it any more, turned down as a simulated refusal, or taken as the device's link, which starts
// service discovery.
void Impl::didConnect(const std::shared_ptr<Peripheral>& peripheral) {
  onDevice(peripheral, [this, peripheral](Device& d) {
    if (!d.connecting) {
      cancelSim(d);  // given up on meanwhile
      return;
    }
    if (d.refusing) {
      // The attempt reached the device, which turned it down.
      d.refusing = false;
      // Counts down one refusal per attempt that got this far: with refuse at 2, two attempts fail
      // and the third connects.
      --d.refuse;
      cancelSim(d);
      failConnect(d, bluez::ERROR_FAILED, d.refuseMessage);
      return;
    }
    d.connecting = false;
    d.connected = true;
    // Sets this link apart from earlier ones for the timer in resolveLater.
    ++d.linkGeneration;
    d.sim = peripheral;
    BusProperties changed{{"Connected", BusValue::boolean(true)}};
    if (auto n = peripheral->name(); n && n != d.name) {
      d.name = n;
      changed["Name"] = BusValue::string(*n);
      changed["Alias"] = BusValue::string(*n);
    }
    // The Connected change is signalled before the Connect calls are answered.
    emitChanged(d.path, bluez::DEVICE, changed);
    for (auto& call : d.connectCalls) sd_bus_reply_method_return(call.get(), "");
    d.connectCalls.clear();
    d.pendingDiscoveries = 0;
    peripheral->discoverServices({});
  });
}

void Impl::didFailToConnect(const std::shared_ptr<Peripheral>& peripheral, const MaybeError& error) {
  // Ignored once the attempt is over, for example because the time-out has already answered the
  // callers.
  onDevice(peripheral, [this, error](Device& d) {
    if (d.connecting) failConnect(d, bluez::ERROR_FAILED, error ? error->description : "le-connection-abort-by-remote");
  });
}

void Impl::didDisconnect(const std::shared_ptr<Peripheral>& peripheral, const MaybeError&) {
  onDevice(peripheral, [this](Device& d) {
    // Suppose an attempt timed out and the client has called Connect again: the report of the
    // first cancel arrives while the second attempt is pending. It is used up here, and the new
    // attempt is left running. If a link is up, the report still counts as its end.
    if (d.cancelsInFlight > 0) {
      --d.cancelsInFlight;
      if (!d.connected) return;
    }
    if (d.connected) {
      linkDown(d);
    } else if (d.connecting) {
      failConnect(d, bluez::ERROR_FAILED, "le-connection-abort-by-remote");
    }
  });
}

void Impl::didDiscoverServices(const std::shared_ptr<Peripheral>& peripheral, const MaybeError& error) {
  onDevice(peripheral, [peripheral, error](Device& d) {
    if (!d.connected || error) return;  // services stay unresolved
    auto found = peripheral->services();
    // Counts the characteristic discoveries under way. With three services it goes 3, 2, 1, 0, and
    // the last report triggers syncServices.
    d.pendingDiscoveries = static_cast<int>(found.size());
    for (auto& s : found) peripheral->discoverCharacteristics({}, s);
  });
}

void Impl::didDiscoverCharacteristics(const std::shared_ptr<Peripheral>& peripheral, const std::shared_ptr<Service>&,
                                      const MaybeError&) {
  onDevice(peripheral, [this](Device& d) {
    // linkDown and a new connection reset the count to 0, so a late report finds nothing to count
    // and is ignored. A failed discovery counts like a successful one, as otherwise the services
    // would never resolve.
    if (!d.connected || d.pendingDiscoveries <= 0 || --d.pendingDiscoveries > 0) return;
    // The objects must be on the bus before ServicesResolved turns true.
    syncServices(d);
    resolveLater(d);
  });
}

// Answers the calls that waited for a subscription: AcquireNotify gets its socket and StartNotify
// its plain reply, or both get an error. A report with no waiting call, such as the one after an
// unsubscribe, changes nothing here.
void Impl::didUpdateNotificationState(const std::shared_ptr<Peripheral>& peripheral,
                                      const std::shared_ptr<Characteristic>& characteristic, const MaybeError& error) {
  onDevice(peripheral, [this, service = characteristic->serviceUuid(), uuid = characteristic->uuid(),
                        on = characteristic->isNotifying(), error](Device& d) {
    for (auto& s : d.services) {
      for (auto& c : s->characteristics) {
        if (c->service != service || c->uuid != uuid) continue;
        if (c->acquireNotifyCall) {
          // Taken out of the object first, so that linkDown cannot find the call and answer it
          // again.
          BusMessage call = std::move(c->acquireNotifyCall);
          if (error || !on) {
            sd_bus_reply_method_errorf(call.get(), bluez::ERROR_FAILED, "%s",
                                       error ? error->description.c_str() : "Failed");
          } else {
            handOutSocket(call.get(), d, *c, false);
          }
        }
        if (!c->startNotifyCalls.empty()) {
          auto calls = std::move(c->startNotifyCalls);
          c->startNotifyCalls.clear();
          if (!error && on && !c->notifying) {
            c->notifying = true;
            // One signal announces the session, however many callers are waiting, and it goes out
            // before their replies.
            emitChanged(c->path, bluez::GATT_CHARACTERISTIC, {{"Notifying", BusValue::boolean(true)}});
          }
          for (auto& call : calls) {
            if (error || !on) {
              sd_bus_reply_method_errorf(call.get(), bluez::ERROR_FAILED, "%s",
                                         error ? error->description.c_str() : "Failed");
            } else {
              sd_bus_reply_method_return(call.get(), "");
            }
          }
        }
      }
    }
  });
}

void Impl::didUpdateValue(const std::shared_ptr<Peripheral>& peripheral,
                          const std::shared_ptr<Characteristic>& characteristic, const MaybeError&) {
  // Fetched before the post, so that a following notification cannot replace the value while this
  // step waits for the loop.
  auto value = characteristic->value();
  if (!value) return;
  onDevice(peripheral, [this, service = characteristic->serviceUuid(), uuid = characteristic->uuid(),
                        v = std::move(*value)](Device& d) {
    for (auto& s : d.services) {
      for (auto& c : s->characteristics) {
        if (c->service != service || c->uuid != uuid) continue;
        // An acquired socket takes the value instead of the bus. The Value property and what
        // ReadValue returns then stay unchanged. Without socket or session the value is dropped.
        if (c->notifySocket) {
          sendNotification(d, *c, v);
        } else if (c->notifying) {
          c->value = v;
          ++counts.valueNotifications;
          emitChanged(c->path, bluez::GATT_CHARACTERISTIC, {{"Value", BusValue::bytes(v)}});
        }
      }
    }
  });
}

void Impl::isReadyToSendWriteWithoutResponse(const std::shared_ptr<Peripheral>& peripheral) {
  // Also lets the write sockets be read again once the queue is empty.
  onDevice(peripheral, [this](Device& d) { drainWrites(d); });
}

void Impl::didModifyServices(const std::shared_ptr<Peripheral>& peripheral,
                             const std::vector<std::shared_ptr<Service>>& invalidated) {
  std::vector<Uuid> gone;
  // Only the UUIDs are kept for the later step, which is enough to find the objects.
  for (auto& s : invalidated) gone.push_back(s->uuid());
  onDevice(peripheral, [this, gone](Device& d) {
    bool any = false;
    // Runs backwards because removeService erases entry i.
    for (std::size_t i = d.services.size(); i-- > 0;) {
      if (std::find(gone.begin(), gone.end(), d.services[i]->uuid) == gone.end()) continue;
      removeService(d, i);
      any = true;
    }
    // Sent once after all removals. A removed service's UUID can still be in the list if the
    // device advertises it.
    if (any) emitChanged(d.path, bluez::DEVICE, {{"UUIDs", BusValue::strings(bluez::uuidTexts(offered(d)))}});
  });
}

}  // namespace tavro
