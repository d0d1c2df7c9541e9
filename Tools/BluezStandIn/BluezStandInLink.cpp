// The stand-in BlueZ's devices: connects and links bridged onto the simulated radio, the GATT
// objects, and the sockets AcquireWrite and AcquireNotify hand out.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "Platform/Bluetooth/BluezNames.h"
#include "Tools/BluezStandIn/BluezStandInCore.h"

namespace tavro {

using Impl = BluezStandIn::Impl;

namespace {

// The step is measured from the last published value, not the last one heard: after -60 dBm, a
// reading of -67 is held back and -68 goes out.
constexpr int RSSI_STEP = 8;  // BlueZ reports a change of signal strength from 8 dBm on
constexpr std::size_t MAX_VALUE = 4096;

// Read a write socket only while the simulated link has room.
std::uint32_t readWhen(bool room) {
  // A mask of 0 still leaves the watch armed, because epoll reports EPOLLHUP and EPOLLERR whether
  // asked for or not. A paused socket therefore still tells when the client lets go.
  return room ? static_cast<std::uint32_t>(EPOLLIN) : 0u;
}

// The handle becomes at least four hex digits, so kind "char" and handle 18 give parent/char0012.
std::string handlePath(const std::string& parent, const char* kind, int handle) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04x", handle);
  return parent + "/" + kind + buf;
}

}  // namespace

// ---- devices

Impl::Device& Impl::device(const Uuid& id, const BluetoothAddress& address) {
  // An empty path marks an entry that operator[] has just created. Later calls return the same
  // entry and leave its address and path as they were.
  Device& d = devices[id];
  if (d.path.empty()) {
    d.id = id;
    d.address = address;
    d.path = bluez::devicePath(adapterPath, address);
  }
  return d;
}

// Accepts the device's own path or that of an object below it. The added slash keeps a path that
// merely starts with the same characters from matching.
Impl::Device* Impl::deviceAt(const std::string& path) {
  for (auto& [id, d] : devices) {
    if (path == d.path || path.rfind(d.path + "/", 0) == 0) return &d;
  }
  return nullptr;
}

// The map key can be computed from the address, so this is a lookup and not a scan. Null means the
// device has no entry yet.
Impl::Device* Impl::deviceOf(const BluetoothAddress& address) {
  auto it = devices.find(identifierForAddress(address));
  return it == devices.end() ? nullptr : &it->second;
}

// Both pointers are null if no object has this path. Queued writes and socket watches keep the
// path and look it up here when they run, since a service change may have destroyed the object by
// then.
std::pair<Impl::ServiceObject*, Impl::CharObject*> Impl::characteristicAt(Device& d, const std::string& path) {
  for (auto& s : d.services) {
    for (auto& c : s->characteristics) {
      if (c->path == path) return {s.get(), c.get()};
    }
  }
  return {nullptr, nullptr};
}

// Takes only the identifier along and looks the device up again when the step runs on the loop. If
// the entry has gone by then, the step is silently dropped. The reference handed to the step must
// not be kept beyond it.
void Impl::onDevice(const std::shared_ptr<Peripheral>& peripheral, std::function<void(Device&)> step) {
  loop->post([this, id = peripheral->identifier(), step = std::move(step)] {
    auto it = devices.find(id);
    if (it != devices.end()) step(it->second);
  });
}

void Impl::onDevice(const BluetoothAddress& address, std::function<void(Device&)> step) {
  loop->post([this, address, step = std::move(step)] {
    if (Device* d = deviceOf(address)) step(*d);
  });
}

// The ATT header takes 3 bytes of a packet, so a longest write of 182 bytes means an MTU of 185.
// Without a link the answer is 23, the smallest MTU of Bluetooth LE.
int Impl::mtu(const Device& d) const {
  return d.connected && d.sim ? d.sim->maximumWriteLengthWithoutResponse() + 3 : 23;
}

// Advertised UUIDs come first in their own order, then those of discovered services not yet
// listed. A service that is both advertised and discovered appears once.
std::vector<Uuid> Impl::offered(const Device& d) const {
  std::vector<Uuid> out = d.advertised;
  for (auto& s : d.services) {
    if (std::find(out.begin(), out.end(), s->uuid) == out.end()) out.push_back(s->uuid);
  }
  return out;
}

// Looked up anew at each use, as the radio's objects can change with a discovery. Null covers a
// device without a simulated peripheral as well as a service or characteristic the peripheral no
// longer has, and callers must check for it.
std::shared_ptr<Characteristic> Impl::simCharacteristic(const Device& d, const Uuid& service, const Uuid& uuid) {
  if (!d.sim) return nullptr;
  for (auto& s : d.sim->services()) {
    if (s->uuid() == service) return s->characteristic(uuid);
  }
  return nullptr;
}

void Impl::sighting(const std::shared_ptr<Peripheral>& p, const AdvertisementData& advertisement, int rssi) {
  if (!discovering || !powered || !options.adapter) return;
  auto address = addressOfIdentifier(p->identifier());
  if (!address) return;
  // Has to be asked before device() below, which creates the entry.
  const bool fresh = !devices.count(p->identifier());
  Device& d = device(p->identifier(), *address);
  if (!d.sim) d.sim = p;
  BusProperties changed;
  // The advertised name wins over the peripheral's own. If neither exists, the name known so far
  // stays.
  auto name = advertisement.localName ? advertisement.localName : p->name();
  if (name && name != d.name) {
    d.name = name;
    changed["Name"] = BusValue::string(*name);
    changed["Alias"] = BusValue::string(*name);
  }
  if (advertisement.serviceUuids != d.advertised) {
    d.advertised = advertisement.serviceUuids;
    changed["UUIDs"] = BusValue::strings(bluez::uuidTexts(offered(d)));
  }
  // With DuplicateData every advertisement updates RSSI; without it only a real change does.
  if (!d.rssi || mergedDuplicates || std::abs(*d.rssi - rssi) >= RSSI_STEP) {
    d.rssi = rssi;
    changed["RSSI"] = BusValue::int16(rssi);
  }
  // A new object is announced with its full set of properties, so the changes gathered above are
  // not sent a second time.
  if (fresh) {
    emitAdded(d.path, {{bluez::DEVICE, deviceProperties(d)}});
  } else if (!changed.empty()) {
    emitChanged(d.path, bluez::DEVICE, changed);
  }
}

// ---- connections

int Impl::deviceCall(sd_bus_message* m, Device& d, const std::string& member) {
  if (member == "Connect") {
    ++counts.connects;
    if (!powered) return sd_bus_reply_method_errorf(m, bluez::ERROR_NOT_READY, "Resource Not Ready");
    if (d.connected) return sd_bus_reply_method_return(m, "");
    // Callers that arrive during an attempt join it, and one outcome answers them all.
    d.connectCalls.push_back(keepMessage(m));
    if (!d.connecting) startConnect(d);
    return 1;
  }
  if (member == "Disconnect") {
    // A pending attempt is given up first and its Connect callers get their error. As no link is
    // up then, the Disconnect itself succeeds at once below.
    if (d.connecting) {
      cancelSim(d);
      failConnect(d, bluez::ERROR_FAILED, bluez::CONNECT_ABORTED_LOCALLY);
    }
    if (d.connected && d.sim) {
      // The simulated link's report of its end answers the call.
      d.disconnectCalls.push_back(keepMessage(m));
      sim->cancelPeripheralConnection(d.sim);
      return 1;
    }
    return sd_bus_reply_method_return(m, "");
  }
  if (member == "Pair" || member == "CancelPairing" || member == "ConnectProfile" || member == "DisconnectProfile") {
    return sd_bus_reply_method_errorf(m, bluez::ERROR_NOT_SUPPORTED, "Operation is not supported");
  }
  return 0;
}

void Impl::startConnect(Device& d) {
  d.connecting = true;
  // Settled at the start of the attempt, so that a later change of the refuse count does not
  // affect it. didConnect acts on the flag and takes one off the count.
  d.refusing = d.refuse > 0;
  // Ties the timer below to this attempt. If attempt 1 fails and attempt 2 is under way when the
  // first timer fires, 1 no longer matches 2 and the newer attempt goes on.
  const std::uint64_t generation = ++d.connectGeneration;
  if (!d.sim) {
    auto known = sim->retrievePeripherals({d.id});
    if (!known.empty()) d.sim = known.front();
  }
  // A device the radio does not know yet cannot be reached; the time-out below answers.
  if (d.sim) {
    // The delegate must be in place before connect, or the outcome could be reported to nobody.
    d.sim->setDelegate(static_cast<PeripheralDelegate*>(this));
    sim->connect(d.sim);
  }
  radioQueue.asyncAfter(options.connectTimeout, [this, id = d.id, generation] {
    // The timer runs on the radio's queue, while the devices belong to the loop, so the check is
    // made there.
    loop->post([this, id, generation] {
      auto it = devices.find(id);
      if (it == devices.end() || !it->second.connecting || it->second.connectGeneration != generation) return;
      cancelSim(it->second);
      failConnect(it->second, bluez::ERROR_FAILED, bluez::CONNECT_ABORTED_LOCALLY);
    });
  });
}

// Ends the attempt for every waiting caller. The message passes through "%s" because it can come
// from outside, as refuseMessage or an error's description, and a percent sign in it must not be
// read as a format.
void Impl::failConnect(Device& d, const char* error, const std::string& message) {
  d.connecting = false;
  for (auto& call : d.connectCalls) sd_bus_reply_method_errorf(call.get(), error, "%s", message.c_str());
  d.connectCalls.clear();
}

void Impl::cancelSim(Device& d) {
  // A radio that is off has dropped its links already and reports nothing more.
  if (!d.sim || !radioOn) return;
  // Counts the end reports still to come from cancels. didDisconnect takes them off again, so that
  // the late report of an abandoned attempt is not mistaken for the failure of a new one.
  ++d.cancelsInFlight;
  sim->cancelPeripheralConnection(d.sim);
}

// Brings the device back to its unconnected state and settles what still waits on the link. The
// GATT objects stay in place; their sockets, pending calls and queued writes do not.
void Impl::linkDown(Device& d) {
  // Makes a resolveLater timer from the ended link stale.
  ++d.linkGeneration;
  if (d.resolved) setResolved(d, false);
  // Must be cleared before closeSockets, since releaseNotify would otherwise try to unsubscribe
  // over a link that is gone.
  d.connected = false;
  emitChanged(d.path, bluez::DEVICE, {{"Connected", BusValue::boolean(false)}});
  closeSockets(d);
  for (auto& s : d.services) {
    for (auto& c : s->characteristics) {
      if (c->acquireNotifyCall) {
        sd_bus_reply_method_errorf(c->acquireNotifyCall.get(), bluez::ERROR_FAILED, "Not connected");
        c->acquireNotifyCall.reset();
      }
      for (auto& call : c->startNotifyCalls)
        sd_bus_reply_method_errorf(call.get(), bluez::ERROR_FAILED, "Not connected");
      c->startNotifyCalls.clear();
      if (c->notifying) {
        c->notifying = false;
        emitChanged(c->path, bluez::GATT_CHARACTERISTIC, {{"Notifying", BusValue::boolean(false)}});
      }
    }
  }
  d.writeQueue.clear();
  d.pendingDiscoveries = 0;
  // Disconnect callers are answered last, when the signals and the failed replies above have
  // already been issued.
  for (auto& call : d.disconnectCalls) sd_bus_reply_method_return(call.get(), "");
  d.disconnectCalls.clear();
}

void Impl::closeSockets(Device& d) {
  for (auto& s : d.services) {
    for (auto& c : s->characteristics) {
      if (c->writeSocket) releaseWrite(d, *c);
      if (c->notifySocket) releaseNotify(d, *c);
    }
  }
}

// Needs an open write socket. The watch goes first, so that it does not outlive the socket it
// observes.
void Impl::releaseWrite(Device&, CharObject& c) {
  c.writeWatch.reset();
  c.writeSocket->shutdown();
  c.writeSocket.reset();
  emitChanged(c.path, bluez::GATT_CHARACTERISTIC, {{"WriteAcquired", BusValue::boolean(false)}});
}

void Impl::releaseNotify(Device& d, CharObject& c) {
  c.notifyWatch.reset();
  c.notifySocket->shutdown();
  c.notifySocket.reset();
  c.notifyBacklog.clear();
  emitChanged(c.path, bluez::GATT_CHARACTERISTIC, {{"NotifyAcquired", BusValue::boolean(false)}});
  // The subscription is ended only while the link is up and no StartNotify session still depends
  // on it.
  if (d.connected && !c.notifying) {
    if (auto sc = simCharacteristic(d, c.service, c.uuid)) d.sim->setNotifyValue(false, sc);
  }
}

// The quiet counterpart of releaseWrite and releaseNotify, for objects already announced as
// removed: it sends no property changes and leaves the radio's subscription alone. Either socket
// may be missing.
void Impl::dropSockets(Device&, CharObject& c) {
  c.writeWatch.reset();
  if (c.writeSocket) c.writeSocket->shutdown();
  c.writeSocket.reset();
  c.notifyWatch.reset();
  if (c.notifySocket) c.notifySocket->shutdown();
  c.notifySocket.reset();
  c.notifyBacklog.clear();
}

// ---- services

void Impl::syncServices(Device& d) {
  const auto found = d.sim->services();
  // Counting down lets removeService erase entry i without shifting those still to be visited.
  for (std::size_t i = d.services.size(); i-- > 0;) {
    bool kept = std::any_of(found.begin(), found.end(), [&](auto& s) { return s->uuid() == d.services[i]->uuid; });
    if (!kept) removeService(d, i);
  }
  for (auto& simService : found) {
    auto it =
        std::find_if(d.services.begin(), d.services.end(), [&](auto& s) { return s->uuid == simService->uuid(); });
    const bool fresh = it == d.services.end();
    if (fresh) {
      auto s = std::make_unique<ServiceObject>();
      s->uuid = simService->uuid();
      s->handle = d.nextHandle++;
      s->path = handlePath(d.path, "service", s->handle);
      d.services.push_back(std::move(s));
      it = std::prev(d.services.end());
    }
    ServiceObject& s = **it;
    const auto simChars = simService->characteristics();
    std::erase_if(s.characteristics, [&](const std::unique_ptr<CharObject>& c) {
      bool kept = std::any_of(simChars.begin(), simChars.end(), [&](auto& sc) { return sc->uuid() == c->uuid; });
      if (kept) return false;
      emitRemoved(c->path, {bluez::GATT_CHARACTERISTIC});
      dropSockets(d, *c);
      return true;
    });
    // The service is announced before its characteristics, so a client knows the parent when the
    // children appear.
    if (fresh) emitAdded(s.path, {{bluez::GATT_SERVICE, serviceProperties(d, s)}});
    for (auto& sc : simChars) {
      bool have = std::any_of(s.characteristics.begin(), s.characteristics.end(),
                              [&](auto& c) { return c->uuid == sc->uuid(); });
      if (have) continue;
      auto c = std::make_unique<CharObject>();
      c->service = s.uuid;
      c->uuid = sc->uuid();
      c->properties = sc->properties();
      // With nextHandle at 16, a new service becomes service0010, a first characteristic with
      // NOTIFY becomes char0011, and the next one char0014, since the first has used up 17 to 19.
      c->handle = d.nextHandle;
      // The declaration, the value and, for notifications, the configuration descriptor.
      d.nextHandle += (c->properties & Characteristic::NOTIFY) ? 3 : 2;
      c->path = handlePath(s.path, "char", c->handle);
      emitAdded(c->path, {{bluez::GATT_CHARACTERISTIC, characteristicProperties(d, s, *c)}});
      s.characteristics.push_back(std::move(c));
    }
  }
}

void Impl::removeService(Device& d, std::size_t index) {
  ServiceObject& s = *d.services[index];
  // The objects go before their sockets close, as a client would have it.
  for (auto& c : s.characteristics) emitRemoved(c->path, {bluez::GATT_CHARACTERISTIC});
  emitRemoved(s.path, {bluez::GATT_SERVICE});
  // Closing needs the characteristics alive, so it comes before the erase, which destroys the
  // service and leaves s dangling.
  for (auto& c : s.characteristics) dropSockets(d, *c);
  d.services.erase(d.services.begin() + static_cast<std::ptrdiff_t>(index));
}

void Impl::resolveLater(Device& d) {
  const Duration delay = options.servicesResolveDelay;
  if (delay <= Duration::zero()) {
    setResolved(d, true);
    return;
  }
  // The timer carries the link's generation. If the device drops and reconnects within the delay,
  // the number has moved on and the old timer cannot mark the new link as resolved.
  radioQueue.asyncAfter(delay, [this, id = d.id, generation = d.linkGeneration] {
    loop->post([this, id, generation] {
      auto it = devices.find(id);
      if (it == devices.end()) return;
      Device& d = it->second;
      if (d.connected && !d.resolved && d.linkGeneration == generation) setResolved(d, true);
    });
  });
}

void Impl::setResolved(Device& d, bool resolved) {
  d.resolved = resolved;
  BusProperties changed{{"ServicesResolved", BusValue::boolean(resolved)}};
  // From now on the list also holds the discovered services, so it is published in the same signal
  // as the flag.
  if (resolved) changed["UUIDs"] = BusValue::strings(bluez::uuidTexts(offered(d)));
  emitChanged(d.path, bluez::DEVICE, changed);
}

// ---- attributes

int Impl::characteristicCall(sd_bus_message* m, Device& d, ServiceObject& s, CharObject& c, const std::string& member) {
  auto refuse = [m](const char* error, const char* text) { return sd_bus_reply_method_errorf(m, error, "%s", text); };
  // Answers from the stored value without asking the radio. didUpdateValue refreshes that value
  // during a StartNotify session.
  if (member == "ReadValue") {
    sd_bus_message* r = nullptr;
    if (sd_bus_message_new_method_return(m, &r) < 0) return -ENOMEM;
    // Owns the reply from here on, as sd_bus_send takes no ownership. The null bus there means the
    // one the message belongs to.
    BusMessage reply(r);
    sd_bus_message_append_array(r, 'y', c.value.data(), c.value.size());
    return sd_bus_send(nullptr, r, nullptr);
  }
  if (member == "WriteValue") {
    Bytes value;
    BusProperties o;
    if (bus::readBytes(m, value) < 0 || bus::readProperties(m, o) < 0) {
      return refuse(bluez::ERROR_INVALID_ARGUMENTS, "Invalid arguments in method call");
    }
    if (!d.connected) return refuse(bluez::ERROR_FAILED, "Not connected");
    if (c.writeSocket) return refuse(bluez::ERROR_NOT_PERMITTED, "Write acquired");
    if (!(c.properties & (Characteristic::WRITE_WITHOUT_RESPONSE | 0x08))) {
      return refuse(bluez::ERROR_NOT_SUPPORTED, "Operation is not supported");
    }
    // With an MTU of 185 a value of 182 bytes passes and one of 183 is refused.
    if (value.size() > static_cast<std::size_t>(mtu(d) - 3))
      return refuse(bluez::ERROR_INVALID_VALUE_LENGTH, "Invalid Length");
    ++counts.valueWrites;
    // BlueZ queues a command without bound and answers at once.
    d.writeQueue.emplace_back(c.path, std::move(value));
    drainWrites(d);
    return sd_bus_reply_method_return(m, "");
  }
  if (member == "AcquireWrite" || member == "AcquireNotify") {
    const bool write = member == "AcquireWrite";
    BusProperties o;
    if (bus::readProperties(m, o) < 0)
      return refuse(bluez::ERROR_INVALID_ARGUMENTS, "Invalid arguments in method call");
    if (!d.connected) return refuse(bluez::ERROR_FAILED, "Not connected");
    const std::uint8_t needed = write ? Characteristic::WRITE_WITHOUT_RESPONSE : Characteristic::NOTIFY;
    // With failWrite or failNotify set, the client gets the same answer as for a characteristic
    // that lacks the property.
    if (!(c.properties & needed) || (write ? failWrite : failNotify)) {
      return refuse(bluez::ERROR_NOT_SUPPORTED, "Not Supported");
    }
    if (write) {
      if (c.writeSocket) return refuse(bluez::ERROR_NOT_PERMITTED, "Write acquired");
    } else if (c.notifySocket || c.acquireNotifyCall || c.notifying) {
      return refuse(bluez::ERROR_NOT_PERMITTED, "Notify acquired");
    }
    if (!write) {
      // The socket is handed out once the simulated subscription is confirmed.
      auto sc = simCharacteristic(d, s.uuid, c.uuid);
      if (!sc) return refuse(bluez::ERROR_FAILED, "Not connected");
      c.acquireNotifyCall = keepMessage(m);
      d.sim->setNotifyValue(true, sc);
      return 1;
    }
    // Values queued by WriteValue go out before anything from the socket, so a queue that is not
    // empty counts as no room.
    const bool room = d.writeQueue.empty() && d.sim && d.sim->canSendWriteWithoutResponse();
    int r = handOutSocket(m, d, c, true);
    // handOutSocket may have failed and left no socket, hence the check. It sets the watch up for
    // hang-ups alone, and reading is switched on here if there is room.
    if (c.writeSocket) c.writeWatch.setEvents(readWhen(room));
    return r;
  }
  if (member == "StartNotify") {
    if (c.notifySocket || c.acquireNotifyCall) return refuse(bluez::ERROR_NOT_PERMITTED, "Notify acquired");
    if (!(c.properties & Characteristic::NOTIFY))
      return refuse(bluez::ERROR_NOT_SUPPORTED, "Operation is not supported");
    if (c.notifying) return sd_bus_reply_method_return(m, "");
    auto sc = simCharacteristic(d, s.uuid, c.uuid);
    if (!d.connected || !sc) return refuse(bluez::ERROR_FAILED, "Not connected");
    c.startNotifyCalls.push_back(keepMessage(m));
    // Only the first caller starts the subscription; those that follow wait for the same
    // confirmation.
    if (c.startNotifyCalls.size() == 1) d.sim->setNotifyValue(true, sc);
    return 1;
  }
  if (member == "StopNotify") {
    if (!c.notifying) return refuse(bluez::ERROR_FAILED, "No notify session started");
    c.notifying = false;
    emitChanged(c.path, bluez::GATT_CHARACTERISTIC, {{"Notifying", BusValue::boolean(false)}});
    if (auto sc = simCharacteristic(d, s.uuid, c.uuid); sc && d.connected) d.sim->setNotifyValue(false, sc);
    return sd_bus_reply_method_return(m, "");
  }
  return 0;
}

// Sends queued values in order for as long as the link accepts them, then decides whether the
// write sockets may be read. Runs after each WriteValue and whenever the radio reports room again.
void Impl::drainWrites(Device& d) {
  if (!d.sim || !d.connected) return;
  while (!d.writeQueue.empty() && d.sim->canSendWriteWithoutResponse()) {
    auto [path, value] = std::move(d.writeQueue.front());
    d.writeQueue.pop_front();
    auto [s, c] = characteristicAt(d, path);
    // A value whose characteristic has vanished is dropped, so that it does not hold up those
    // behind it.
    if (auto sc = c ? simCharacteristic(d, c->service, c->uuid) : nullptr) d.sim->writeWithoutResponse(value, sc);
  }
  const bool room = d.writeQueue.empty() && d.sim->canSendWriteWithoutResponse();
  for (auto& s : d.services) {
    for (auto& c : s->characteristics) {
      if (c->writeSocket) c->writeWatch.setEvents(readWhen(room));
    }
  }
}

void Impl::readWriteSocket(Device& d, CharObject& c) {
  auto sc = simCharacteristic(d, c.service, c.uuid);
  if (!d.connected || !sc) return;
  std::uint8_t buffer[MAX_VALUE];
  // Only while the simulated link has a credit: the rest waits in the socket, whose writer then
  // meets EAGAIN.
  while (d.sim->canSendWriteWithoutResponse()) {
    // The socket keeps packet boundaries, so one recv yields one value, which becomes one write on
    // the link.
    ssize_t n = ::recv(c.writeSocket->fd(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      ++counts.socketWrites;
      d.sim->writeWithoutResponse(Bytes(buffer, buffer + n), sc);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0 && errno == EINTR) continue;
    // Reached on a return of 0, which is how the client's closed end shows, and on errors other
    // than the two above.
    releaseWrite(d, c);
    return;
  }
  // Without credits reading stops here, and drainWrites turns it on again when the radio has room.
  c.writeWatch.setEvents(readWhen(d.sim->canSendWriteWithoutResponse()));
}

// Makes a connected pair, keeps one end with its watch and replies with the other end and the MTU.
// Serves AcquireWrite directly and AcquireNotify after the subscription is confirmed. If no pair
// can be made, the call gets an error and the characteristic stays as it was.
int Impl::handOutSocket(sd_bus_message* call, Device& d, CharObject& c, bool write) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) < 0) {
    return sd_bus_reply_method_errorf(call, bluez::ERROR_FAILED, "Failed to create socket");
  }
  auto ours = std::make_shared<SeqSocket>(fds[0]);
  // Hang-ups only, to begin with: reading waits for credits, writing for a full socket.
  IoWatch watch(loop->events(), fds[0], 0, [this, id = d.id, path = c.path, write](std::uint32_t ev) {
    auto it = devices.find(id);
    if (it == devices.end()) return;
    auto [service, chr] = characteristicAt(it->second, path);
    // The event may arrive after the object or its socket has gone.
    if (!chr || !(write ? chr->writeSocket : chr->notifySocket)) return;
    if (write && (ev & EPOLLIN)) readWriteSocket(it->second, *chr);
    if (!write && (ev & EPOLLOUT)) flushNotifications(it->second, *chr);
    // The client let go; what it left unread by a credit is dropped.
    if (ev & (EPOLLHUP | EPOLLERR)) {
      // Asked again because readWriteSocket or flushNotifications above may already have released
      // the socket.
      if (write && chr->writeSocket) releaseWrite(it->second, *chr);
      if (!write && chr->notifySocket) releaseNotify(it->second, *chr);
    }
  });
  (write ? c.writeSocket : c.notifySocket) = std::move(ours);
  (write ? c.writeWatch : c.notifyWatch) = std::move(watch);
  const auto m16 = static_cast<std::uint16_t>(mtu(d));
  int r = sd_bus_reply_method_return(call, "hq", fds[1], m16);
  ::close(fds[1]);  // the reply carries a copy
  emitChanged(c.path, bluez::GATT_CHARACTERISTIC,
              {{write ? "WriteAcquired" : "NotifyAcquired", BusValue::boolean(true)}});
  return r;
}

void Impl::flushNotifications(Device& d, CharObject& c) {
  while (!c.notifyBacklog.empty()) {
    const Bytes& v = c.notifyBacklog.front();
    // MSG_NOSIGNAL turns a write to a closed client into an error instead of a SIGPIPE that would
    // end the process. A value leaves the backlog after it was sent, so a full socket keeps it at
    // the front for the next attempt.
    if (::send(c.notifySocket->fd(), v.data(), v.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) releaseNotify(d, c);
      return;
    }
    ++counts.socketNotifications;
    c.notifyBacklog.pop_front();
  }
  // A socket with space is writable all the time, so EPOLLOUT left on would wake the loop for
  // nothing.
  c.notifyWatch.setEvents(0);
}

void Impl::sendNotification(Device& d, CharObject& c, const Bytes& value) {
  // While older values wait, a new one must line up behind them, even if the socket has space
  // again, or the client would see them out of order.
  if (!c.notifyBacklog.empty()) {
    c.notifyBacklog.push_back(value);
    return;
  }
  ssize_t n = ::send(c.notifySocket->fd(), value.data(), value.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n >= 0) {
    ++counts.socketNotifications;
  } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
    c.notifyBacklog.push_back(value);
    // The watch now calls flushNotifications as soon as the client has read enough to make space.
    c.notifyWatch.setEvents(EPOLLOUT);
  } else {
    releaseNotify(d, c);
  }
}

}  // namespace tavro
