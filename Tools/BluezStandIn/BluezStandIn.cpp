/*
 * Answers the D-Bus side of a BlueZ-like service. Each method call enters through dispatch, which
 * routes it by path and interface to the adapter, a device, a characteristic, or the property and
 * introspection handlers. No object tree is stored: replies are computed from the adapter, client
 * and device state at the moment of the call, and the emit methods tell clients when that state
 * changes. Calls and hooks record a wish, such as a client's discovery or the adapter switch, and
 * then updatePower or updateDiscovery works out the combined result, drives the simulated central
 * and signals the difference. The public hooks post to the loop thread, while the queries wait for
 * it.
 */
#include "Tools/BluezStandIn/BluezStandIn.h"

#include <systemd/sd-bus.h>

#include <algorithm>

#include "Platform/Bluetooth/BluezNames.h"
#include "Platform/Bluetooth/SimCentralManager.h"
#include "Tools/BluezStandIn/BluezStandInCore.h"

namespace tavro {

using Impl = BluezStandIn::Impl;

// Takes the address from byte 10 of the identifier to its end, then builds the identifier anew and
// compares. Without that comparison any UUID would yield an address; with it, one that
// identifierForAddress did not make gives none.
std::optional<BluetoothAddress> addressOfIdentifier(const Uuid& id) {
  BluetoothAddress a{};
  std::copy(id.bytes.begin() + 10, id.bytes.end(), a.begin());
  if (identifierForAddress(a) != id) return std::nullopt;
  return a;
}

// Only the wish to be powered is set here. `powered` itself stays false until updatePower finds
// the radio on as well.
Impl::Impl(BluezStandInOptions o) : options(std::move(o)) {
  adapterPath = "/org/bluez/" + options.adapterName;
  adapterOn = options.powered;
}

// ---- lifecycle

std::unique_ptr<BluezStandIn> BluezStandIn::start(const std::string& busAddress, std::shared_ptr<RadioConnection> radio,
                                                  BluezStandInOptions options, std::string* why) {
  if (busAddress.empty()) {
    // The stand-in never takes org.bluez on the machine's own system bus.
    if (why) *why = "no bus address";
    return nullptr;
  }
  auto impl = std::make_unique<Impl>(std::move(options));
  impl->loop = BusLoop::open("bluez-standin-bus", busAddress, why);
  if (!impl->loop || !radio) {
    // A reason already left by opening the bus is kept, and the missing radio is named only when
    // there is none.
    if (why && why->empty()) *why = "no radio";
    return nullptr;
  }
  auto ready = impl->firstState.get_future();
  // Made on its own queue, so that its callbacks there find it in place.
  impl->radioQueue.sync([&] {
    impl->sim = std::make_unique<SimCentralManager>(std::move(radio), static_cast<CentralDelegate&>(*impl),
                                                    impl->radioQueue, CentralOptions{});
  });
  // The adapter's first state follows the radio's, so clients never see it off for a moment.
  if (ready.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    if (why) *why = "the simulated radio did not answer";
    impl->sim->close();
    return nullptr;
  }
  // Starts as a failure, so the check below holds unless the request really succeeded.
  int owned = -1;
  // The handlers go in before the name is requested, in one step on the loop, so a client that
  // sees org.bluez appear can call it at once. With flags 0 the request neither queues for the
  // name nor replaces its owner, so a taken name comes back as a negative result.
  impl->loop->sync([&] {
    impl->open();
    owned = sd_bus_request_name(impl->loop->bus(), bluez::SERVICE, 0);
  });
  if (owned < 0) {
    if (why) *why = "org.bluez is taken";
    impl->sim->close();
    impl->loop->stop([&] { impl->shutdown(); });
    return nullptr;
  }
  return std::unique_ptr<BluezStandIn>(new BluezStandIn(std::move(impl)));
}

BluezStandIn::BluezStandIn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The radio side closes first, then the rest runs as the loop's last step, where the bus can still
// be used. The name is released before shutdown answers the waiting Connect calls and drops the
// handlers.
BluezStandIn::~BluezStandIn() {
  impl_->sim->close();
  impl_->loop->stop([this] {
    sd_bus_release_name(impl_->loop->bus(), bluez::SERVICE);
    impl_->shutdown();
  });
}

// One fallback handler at the root receives the calls for every path, so devices and
// characteristics can come and go without being registered on the bus one by one.
void Impl::open() {
  if (auto s = loop->addFallback("/", [this](sd_bus_message* m) { return dispatch(m); })) slots.push_back(std::move(s));
  // Clients that leave the bus take their discovery with them, as BlueZ's disconnect watch does.
  if (auto s =
          loop->addMatch("type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                         "interface='org.freedesktop.DBus',member='NameOwnerChanged'",
                         [this](sd_bus_message* m) {
                           const char *name = nullptr, *before = nullptr, *after = nullptr;
                           // The signal carries the name, its old owner and its new one; an empty
                           // new owner means the name has left the bus. Clients are keyed by the
                           // sender of their calls, so other names that vanish find no entry in
                           // clientGone.
                           if (sd_bus_message_read(m, "sss", &name, &before, &after) >= 0 && name && after && !*after) {
                             clientGone(name);
                           }
                           return 0;
                         })) {
    slots.push_back(std::move(s));
  }
}

// Waiting Connect calls get an error so that their callers do not sit until a timeout. The sockets
// are closed while the devices that hold them still exist, and the handlers go last.
void Impl::shutdown() {
  for (auto& [id, d] : devices) {
    for (auto& call : d.connectCalls) sd_bus_reply_method_errorf(call.get(), bluez::ERROR_FAILED, "Shutting down");
    d.connectCalls.clear();
    closeSockets(d);
  }
  devices.clear();
  slots.clear();
}

// ---- hooks

void BluezStandIn::setPowered(bool on) {
  impl_->loop->post([i = impl_.get(), on] {
    i->adapterOn = on;
    i->updatePower();
  });
}

void BluezStandIn::remember(const BluetoothAddress& address, std::optional<std::string> name) {
  impl_->loop->post([i = impl_.get(), address, name = std::move(name)] {
    // Asked before device() is called, since afterwards the device is there in either case and a
    // new one could not be told from a known one.
    bool fresh = !i->deviceOf(address);
    auto& d = i->device(identifierForAddress(address), address);
    // Set before the signal below, so that InterfacesAdded already carries the name. Passing no
    // name leaves a known one as it is.
    if (name) d.name = name;
    if (fresh && i->options.adapter) i->emitAdded(d.path, {{bluez::DEVICE, i->deviceProperties(d)}});
  });
}

void BluezStandIn::dropDevice(const BluetoothAddress& address) {
  impl_->onDevice(address, [i = impl_.get()](Impl::Device& d) {
    if (!d.connected || !d.sim) return;
    // The simulated link reports the end itself; nobody asked for it, so no call waits.
    i->sim->cancelPeripheralConnection(d.sim);
  });
}

void BluezStandIn::refuseConnects(const BluetoothAddress& address, int count, std::string message) {
  impl_->loop->post([i = impl_.get(), address, count, message = std::move(message)] {
    auto& d = i->device(identifierForAddress(address), address);
    // The count replaces what was left rather than adding to it: 3 followed by a call with 1
    // leaves 1.
    d.refuse = count;
    d.refuseMessage = message;
  });
}

void BluezStandIn::setServicesResolveDelay(Duration delay) {
  impl_->loop->post([i = impl_.get(), delay] { i->options.servicesResolveDelay = delay; });
}

void BluezStandIn::failAcquireWrite(bool fail) {
  impl_->loop->post([i = impl_.get(), fail] { i->failWrite = fail; });
}

void BluezStandIn::failAcquireNotify(bool fail) {
  impl_->loop->post([i = impl_.get(), fail] { i->failNotify = fail; });
}

void BluezStandIn::hangUpSockets(const BluetoothAddress& address) {
  impl_->onDevice(address, [i = impl_.get()](Impl::Device& d) { i->closeSockets(d); });
}

void BluezStandIn::refreshServices(const BluetoothAddress& address) {
  impl_->onDevice(address, [i = impl_.get()](Impl::Device& d) {
    // A device whose services are still being resolved is left alone, as a resolve is already on
    // its way.
    if (!d.connected || !d.resolved) return;
    // The sockets close while services resolve again, as BlueZ's do.
    i->closeSockets(d);
    i->setResolved(d, false);
    i->resolveLater(d);
  });
}

BluezStandIn::Stats BluezStandIn::stats() const {
  Stats out;
  // Copied on the loop thread, which is the one that changes the counts, so the numbers all belong
  // to one moment.
  impl_->loop->sync([&] { out = impl_->counts; });
  return out;
}

std::optional<BluezStandIn::DiscoveryFilter> BluezStandIn::lastFilter() const {
  std::optional<DiscoveryFilter> out;
  impl_->loop->sync([&] { out = impl_->last; });
  return out;
}

bool BluezStandIn::hasDevice(const BluetoothAddress& address) const {
  bool out = false;
  impl_->loop->sync([&] { out = impl_->deviceOf(address) != nullptr; });
  return out;
}

// ---- the adapter

void Impl::updatePower() {
  // Both the switch and the radio must be on. Switching on while the radio is off therefore only
  // records the wish: the result stays false, the next line returns, and no signal goes out until
  // the radio comes up and this runs again.
  const bool on = adapterOn && radioOn;
  if (on == powered) return;
  if (!on) {
    // As BlueZ 5.66: the power state says "on-disabling" before the links go down.
    powerState = "on-disabling";
    emitChanged(adapterPath, bluez::ADAPTER, {{"PowerState", BusValue::string(powerState)}});
    // The simulated link is cancelled first, while the flags still say what there is to cancel.
    // After that an established link is taken down and a pending connect is failed towards its
    // callers.
    for (auto& [id, d] : devices) {
      if (d.connected || d.connecting) cancelSim(d);
      if (d.connected) linkDown(d);
      if (d.connecting) failConnect(d, bluez::ERROR_NOT_READY, "Resource Not Ready");
    }
    // Clients have to call StartDiscovery again once power returns, but their filters stay.
    // StartDiscovery is refused without power, so no client is discovering when the other branch
    // runs, and that branch needs no updateDiscovery.
    for (auto& [name, c] : clients) c.discovering = false;
    powered = false;
    updateDiscovery();
    // Set only after the links and the discovery have ended, so the closing signal with "off"
    // follows the signals about those.
    powerState = "off";
  } else {
    powered = true;
    powerState = "on";
  }
  emitChanged(adapterPath, bluez::ADAPTER,
              {{"Powered", BusValue::boolean(powered)}, {"PowerState", BusValue::string(powerState)}});
}

// Recomputes the shared discovery from all clients, so it must be called after any change to a
// client's flag or filter, or to `powered`. It may be called when nothing changed.
void Impl::updateDiscovery() {
  std::vector<Uuid> merged;
  bool any = false, everything = false;
  mergedDuplicates = false;
  for (auto& [name, c] : clients) {
    if (!c.discovering) continue;
    any = true;
    // BlueZ runs one discovery for all its clients, with the union of their filters.
    const auto* f = c.filter ? &*c.filter : nullptr;
    // One client without UUIDs widens the scan for everybody. If one asks for a single service and
    // another sets no filter, the merged list is emptied below and the scan runs unrestricted.
    if (!f || f->uuids.empty()) everything = true;
    if (f && f->duplicateData.value_or(false)) mergedDuplicates = true;
    if (f) {
      for (auto& text : f->uuids) {
        // Compared as parsed values, so two spellings that parse to the same UUID are listed once.
        if (auto u = Uuid::parse(text); u && std::find(merged.begin(), merged.end(), *u) == merged.end()) {
          merged.push_back(*u);
        }
      }
    }
  }
  any = any && powered;
  if (everything) merged.clear();
  if (any) {
    // Every advertisement, so that RSSI changes can be told; what reaches the bus is filtered
    // below by DuplicateData.
    sim->scanForPeripherals(merged, ScanOptions{true});
  } else {
    sim->stopScan();
  }
  // The scan above is requested again even while one is running, so that a changed filter takes
  // hold, but clients hear of Discovering only when it flips.
  if (any == discovering) return;
  discovering = any;
  emitChanged(adapterPath, bluez::ADAPTER, {{"Discovering", BusValue::boolean(discovering)}});
  if (!discovering) {
    // A device's signal strength is known only while a discovery sees it.
    for (auto& [id, d] : devices) {
      if (!d.rssi) continue;
      d.rssi.reset();
      // Named as invalidated, without a value, because deviceProperties leaves RSSI out altogether
      // once it is unset.
      emitChanged(d.path, bluez::DEVICE, {}, {"RSSI"});
    }
  }
}

// Erasing the entry drops the client's filter along with its discovery, so the scan narrows to
// what the remaining clients want or stops.
void Impl::clientGone(const std::string& name) {
  auto it = clients.find(name);
  if (it == clients.end()) return;
  clients.erase(it);
  updateDiscovery();
}

// ---- the bus

int Impl::dispatch(sd_bus_message* m) {
  // Returning 0 means "not handled" to sd-bus, which then answers a method call with an error of
  // its own. The other early returns of 0 rely on this too.
  if (!sd_bus_message_is_method_call(m, nullptr, nullptr)) return 0;
  const char* p = sd_bus_message_get_path(m);
  const char* i = sd_bus_message_get_interface(m);
  const char* mem = sd_bus_message_get_member(m);
  const char* s = sd_bus_message_get_sender(m);
  if (!p || !mem) return 0;
  const std::string path = p, interface = i ? i : "", member = mem, sender = s ? s : "";
  // Handled ahead of the adapter check, so that without an adapter clients still get a valid,
  // empty list.
  if (interface == bluez::OBJECT_MANAGER && member == "GetManagedObjects" && path == bluez::ROOT) {
    BusMessage reply;
    sd_bus_message* r = nullptr;
    if (sd_bus_message_new_method_return(m, &r) < 0) return -ENOMEM;
    // From here the reply is released on every way out; sending takes its own reference.
    reply.reset(r);
    sd_bus_message_open_container(r, 'a', "{oa{sa{sv}}}");
    for (auto& [objectPath, interfaces] : allObjects()) {
      sd_bus_message_open_container(r, 'e', "oa{sa{sv}}");
      sd_bus_message_append_basic(r, 'o', objectPath.c_str());
      bus::appendInterfaces(r, interfaces);
      sd_bus_message_close_container(r);
    }
    sd_bus_message_close_container(r);
    return sd_bus_send(nullptr, r, nullptr);
  }
  if (interface == bluez::PROPERTIES) return propertiesCall(m, path, member);
  if (interface == bluez::INTROSPECTABLE && member == "Introspect") return introspect(m, path);
  if (!options.adapter) return 0;
  if (path == adapterPath && interface == bluez::ADAPTER) return adapterCall(m, member, sender);
  // deviceAt also finds the device for paths beneath its own, so the exact path is compared before
  // the call is taken as one on the device itself.
  if (Device* d = deviceAt(path)) {
    if (path == d->path && interface == bluez::DEVICE) return deviceCall(m, *d, member);
    auto [service, characteristic] = characteristicAt(*d, path);
    if (characteristic && interface == bluez::GATT_CHARACTERISTIC) {
      return characteristicCall(m, *d, *service, *characteristic, member);
    }
  }
  return 0;
}

int Impl::adapterCall(sd_bus_message* m, const std::string& member, const std::string& sender) {
  if (member == "StartDiscovery") {
    if (!powered) return sd_bus_reply_method_errorf(m, bluez::ERROR_NOT_READY, "Resource Not Ready");
    auto& c = clients[sender];
    // The flag is kept per client: a second start from the same sender is an error, while another
    // sender simply joins the running discovery.
    if (c.discovering) return sd_bus_reply_method_errorf(m, bluez::ERROR_IN_PROGRESS, "Operation already in progress");
    c.discovering = true;
    updateDiscovery();
    return sd_bus_reply_method_return(m, "");
  }
  if (member == "StopDiscovery") {
    auto it = clients.find(sender);
    if (it == clients.end() || !it->second.discovering) {
      return sd_bus_reply_method_errorf(m, bluez::ERROR_FAILED, "No discovery started");
    }
    // The entry stays, so the client's filter applies again at its next StartDiscovery.
    it->second.discovering = false;
    updateDiscovery();
    return sd_bus_reply_method_return(m, "");
  }
  if (member == "SetDiscoveryFilter") {
    BusProperties f;
    if (bus::readProperties(m, f) < 0)
      return sd_bus_reply_method_errorf(m, bluez::ERROR_INVALID_ARGUMENTS, "Invalid arguments in method call");
    // Built completely before the client's entry is touched, so a bad argument leaves the earlier
    // filter in force.
    DiscoveryFilter filter;
    if (auto it = f.find("UUIDs"); it != f.end()) {
      if (!it->second.asStrings())
        return sd_bus_reply_method_errorf(m, bluez::ERROR_INVALID_ARGUMENTS, "Invalid arguments in method call");
      for (auto& text : *it->second.asStrings()) {
        if (!Uuid::parse(text))
          return sd_bus_reply_method_errorf(m, bluez::ERROR_INVALID_ARGUMENTS, "Invalid arguments in method call");
        filter.uuids.push_back(text);
      }
    }
    if (auto it = f.find("Transport"); it != f.end()) {
      const std::string* t = it->second.asString();
      if (!t || (*t != "auto" && *t != "bredr" && *t != "le")) {
        return sd_bus_reply_method_errorf(m, bluez::ERROR_INVALID_ARGUMENTS, "Invalid arguments in method call");
      }
      filter.transport = *t;
    }
    if (auto it = f.find("DuplicateData"); it != f.end()) filter.duplicateData = it->second.asBool();
    auto& c = clients[sender];
    // This looks at what was sent, not at what was understood: a dictionary holding only keys not
    // read here is still stored, as a filter without UUIDs.
    if (f.empty()) {
      c.filter.reset();  // an empty filter clears it
    } else {
      c.filter = filter;
    }
    last = filter;
    // Otherwise the filter waits in the entry until the client starts discovery.
    if (c.discovering) updateDiscovery();
    return sd_bus_reply_method_return(m, "");
  }
  if (member == "GetDiscoveryFilters") {
    // The 7 is the array length sd-bus reads before the strings and must match their number, or it
    // would read arguments that are not there.
    return sd_bus_reply_method_return(m, "as", 7, "UUIDs", "RSSI", "Pathloss", "Transport", "DuplicateData",
                                      "Discoverable", "Pattern");
  }
  if (member == "RemoveDevice") {
    const char* p = nullptr;
    if (sd_bus_message_read(m, "o", &p) < 0)
      return sd_bus_reply_method_errorf(m, bluez::ERROR_INVALID_ARGUMENTS, "Invalid arguments in method call");
    Device* d = p ? deviceAt(p) : nullptr;
    // The path of a characteristic also leads to its device, so anything but the device's own path
    // is turned down.
    if (!d || d->path != p) return sd_bus_reply_method_errorf(m, bluez::ERROR_DOES_NOT_EXIST, "Does Not Exist");
    if (d->connected || d->connecting) cancelSim(*d);
    if (d->connected) linkDown(*d);
    while (!d->services.empty()) removeService(*d, d->services.size() - 1);
    // The device leaves the tree after its services, so clients never hold children of a removed
    // parent. `d` must not be used after the erase.
    emitRemoved(d->path, {bluez::DEVICE});
    devices.erase(d->id);
    return sd_bus_reply_method_return(m, "");
  }
  return 0;
}

// Get, GetAll and Set all begin with the interface name, so it is read once here and the property
// name only after GetAll has been dealt with.
int Impl::propertiesCall(sd_bus_message* m, const std::string& path, const std::string& member) {
  const char* interface = nullptr;
  if (sd_bus_message_read(m, "s", &interface) < 0 || !interface) {
    return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.InvalidArgs", "Invalid arguments");
  }
  auto interfaces = interfacesAt(path);
  auto it = interfaces.find(interface);
  // No interfaces at all means there is no object at this path, which is left to sd-bus; a known
  // object lacking the interface gets its own error below.
  if (interfaces.empty()) return 0;
  if (it == interfaces.end()) {
    return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.UnknownInterface", "No such interface '%s'",
                                      interface);
  }
  if (member == "GetAll") {
    sd_bus_message* r = nullptr;
    if (sd_bus_message_new_method_return(m, &r) < 0) return -ENOMEM;
    BusMessage reply(r);
    bus::appendProperties(r, it->second);
    return sd_bus_send(nullptr, r, nullptr);
  }
  const char* name = nullptr;
  if (sd_bus_message_read(m, "s", &name) < 0 || !name) {
    return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.InvalidArgs", "Invalid arguments");
  }
  if (member == "Get") {
    auto p = it->second.find(name);
    if (p == it->second.end()) {
      return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.InvalidArgs", "No such property '%s'", name);
    }
    sd_bus_message* r = nullptr;
    if (sd_bus_message_new_method_return(m, &r) < 0) return -ENOMEM;
    BusMessage reply(r);
    bus::appendValue(r, p->second);
    return sd_bus_send(nullptr, r, nullptr);
  }
  if (member == "Set") {
    // Powering the adapter is the one write clients make (bluetoothctl's "power off").
    if (std::string(interface) == bluez::ADAPTER && std::string(name) == "Powered") {
      // sd-bus stores a D-Bus boolean in an int; a bool would be too small for what it writes.
      int on = 0;
      if (sd_bus_message_read(m, "v", "b", &on) < 0) {
        return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.InvalidArgs", "Invalid arguments");
      }
      // The same switch that setPowered turns. The call succeeds even when the radio keeps the
      // adapter off, and the wish is kept for later.
      adapterOn = on != 0;
      updatePower();
      return sd_bus_reply_method_return(m, "");
    }
    return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.PropertyReadOnly", "Property '%s' is not writable",
                                      name);
  }
  return 0;
}

int Impl::introspect(sd_bus_message* m, const std::string& path) {
  // Enough for tools that walk the tree (busctl tree): the interfaces here and the child nodes.
  std::string xml =
      "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\" "
      "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n<node>\n";
  xml += " <interface name=\"org.freedesktop.DBus.Introspectable\"/>\n";
  for (auto& [name, properties] : interfacesAt(path)) xml += " <interface name=\"" + name + "\"/>\n";
  if (path == bluez::ROOT) xml += " <interface name=\"org.freedesktop.DBus.ObjectManager\"/>\n";
  // The closing slash keeps siblings apart: without it /org/bluez/hci1 would claim the objects of
  // /org/bluez/hci10. The root already ends in one.
  const std::string prefix = path == bluez::ROOT ? "/" : path + "/";
  std::set<std::string> children;
  for (auto& [objectPath, interfaces] : allObjects()) {
    if (objectPath.rfind(prefix, 0) != 0 || objectPath.size() == prefix.size()) continue;
    // Cuts out the one path element after the prefix. For "/org" and the object "/org/bluez/hci0"
    // the prefix is 5 long and the next slash is at 10, giving "bluez". With no further slash the
    // length becomes huge and substr stops at the end of the text. The set merges the many objects
    // below one child.
    children.insert(objectPath.substr(prefix.size(), objectPath.find('/', prefix.size()) - prefix.size()));
  }
  for (auto& c : children) xml += " <node name=\"" + c + "\"/>\n";
  xml += "</node>\n";
  return sd_bus_reply_method_return(m, "s", xml.c_str());
}

// ---- objects and their properties

std::map<std::string, BusInterfaces> Impl::allObjects() const {
  // The one source for GetManagedObjects, the property calls and introspection, so they cannot
  // disagree. The map sorts by path, which puts each parent ahead of its children.
  std::map<std::string, BusInterfaces> out;
  if (!options.adapter) return out;
  out[adapterPath][bluez::ADAPTER] = adapterProperties();
  for (auto& [id, d] : devices) {
    out[d.path][bluez::DEVICE] = deviceProperties(d);
    for (auto& s : d.services) {
      out[s->path][bluez::GATT_SERVICE] = serviceProperties(d, *s);
      for (auto& c : s->characteristics) out[c->path][bluez::GATT_CHARACTERISTIC] = characteristicProperties(d, *s, *c);
    }
  }
  return out;
}

// Builds the whole tree to look up one path; an empty result means that no object is there.
BusInterfaces Impl::interfacesAt(const std::string& path) const {
  auto all = allObjects();
  auto it = all.find(path);
  return it == all.end() ? BusInterfaces{} : it->second;
}

BusProperties Impl::adapterProperties() const {
  const std::string address = formatAddress(options.adapterAddress);
  return {{"Address", BusValue::string(address)},
          {"AddressType", BusValue::string("public")},
          {"Name", BusValue::string("ulvo-standin")},
          {"Alias", BusValue::string("ulvo-standin")},
          {"Class", BusValue::uint32(0)},
          {"Powered", BusValue::boolean(powered)},
          {"PowerState", BusValue::string(powerState)},
          {"Discoverable", BusValue::boolean(false)},
          {"Pairable", BusValue::boolean(false)},
          {"Discovering", BusValue::boolean(discovering)},
          {"UUIDs", BusValue::strings({})},
          {"Roles", BusValue::strings({"central", "peripheral"})}};
}

// Name and RSSI appear only while known, whereas Alias is present even without a name, as the
// address with dashes: 00:11:22:33:44:55 becomes 00-11-22-33-44-55. For the address type, a first
// byte of 0xD4 masks to 0xC0 and counts as random, while 0x1A masks to 0 and counts as public.
BusProperties Impl::deviceProperties(const Device& d) const {
  std::string alias = formatAddress(d.address);
  std::replace(alias.begin(), alias.end(), ':', '-');
  BusProperties p{{"Address", BusValue::string(formatAddress(d.address))},
                  // Static random addresses have their two top bits set.
                  {"AddressType", BusValue::string((d.address[0] & 0xC0) == 0xC0 ? "random" : "public")},
                  {"Alias", BusValue::string(d.name.value_or(alias))},
                  {"Paired", BusValue::boolean(false)},
                  {"Bonded", BusValue::boolean(false)},
                  {"Trusted", BusValue::boolean(false)},
                  {"Blocked", BusValue::boolean(false)},
                  {"LegacyPairing", BusValue::boolean(false)},
                  {"Connected", BusValue::boolean(d.connected)},
                  {"UUIDs", BusValue::strings(bluez::uuidTexts(offered(d)))},
                  {"Adapter", BusValue::path(adapterPath)},
                  {"ServicesResolved", BusValue::boolean(d.resolved)}};
  if (d.name) p["Name"] = BusValue::string(*d.name);
  if (d.rssi) p["RSSI"] = BusValue::int16(*d.rssi);
  return p;
}

BusProperties Impl::serviceProperties(const Device& d, const ServiceObject& s) const {
  return {{"UUID", BusValue::string(s.uuid.lower())},
          {"Device", BusValue::path(d.path)},
          {"Primary", BusValue::boolean(true)},
          {"Includes", BusValue::paths({})},
          {"Handle", BusValue::uint16(s.handle)}};
}

BusProperties Impl::characteristicProperties(const Device& d, const ServiceObject& s, const CharObject& c) const {
  BusProperties p{{"UUID", BusValue::string(c.uuid.lower())},
                  {"Service", BusValue::path(s.path)},
                  {"Value", BusValue::bytes(c.value)},
                  {"Flags", BusValue::strings(bluez::flagsFromProperties(c.properties))},
                  {"MTU", BusValue::uint16(mtu(d))},
                  {"Handle", BusValue::uint16(c.handle)}};
  // These properties exist only on characteristics with the matching ability. Whether one is
  // acquired follows from the socket being held, so there is no separate flag to keep in step.
  if (c.properties & tavro::Characteristic::NOTIFY) {
    p["Notifying"] = BusValue::boolean(c.notifying);
    p["NotifyAcquired"] = BusValue::boolean(c.notifySocket != nullptr);
  }
  if (c.properties & tavro::Characteristic::WRITE_WITHOUT_RESPONSE) {
    p["WriteAcquired"] = BusValue::boolean(c.writeSocket != nullptr);
  }
  return p;
}

// ---- signals

void Impl::emitChanged(const std::string& path, const char* interface, const BusProperties& changed,
                       const std::vector<std::string>& invalidated) {
  // Without an adapter the object tree is empty, so there is nothing a signal could speak of.
  if (!options.adapter) return;
  sd_bus_message* m = nullptr;
  if (sd_bus_message_new_signal(loop->bus(), &m, path.c_str(), bluez::PROPERTIES, "PropertiesChanged") < 0) return;
  BusMessage signal(m);
  // The order is fixed by the signal's signature: interface, changed values, invalidated names. If
  // any part fails, the half-built message is released unsent.
  if (sd_bus_message_append_basic(m, 's', interface) < 0 || bus::appendProperties(m, changed) < 0 ||
      bus::appendStrings(m, invalidated) < 0) {
    return;
  }
  sd_bus_send(loop->bus(), m, nullptr);
}

void Impl::emitAdded(const std::string& path, const BusInterfaces& interfaces) {
  if (!options.adapter) return;
  sd_bus_message* m = nullptr;
  // Sent from the root, where the object manager lives; the object concerned travels as the first
  // argument.
  if (sd_bus_message_new_signal(loop->bus(), &m, bluez::ROOT, bluez::OBJECT_MANAGER, "InterfacesAdded") < 0) return;
  BusMessage signal(m);
  if (sd_bus_message_append_basic(m, 'o', path.c_str()) < 0 || bus::appendInterfaces(m, interfaces) < 0) return;
  sd_bus_send(loop->bus(), m, nullptr);
}

void Impl::emitRemoved(const std::string& path, const std::vector<std::string>& interfaces) {
  if (!options.adapter) return;
  sd_bus_message* m = nullptr;
  if (sd_bus_message_new_signal(loop->bus(), &m, bluez::ROOT, bluez::OBJECT_MANAGER, "InterfacesRemoved") < 0) return;
  BusMessage signal(m);
  // Removal carries only the interface names, so it can be sent when the properties are no longer
  // available.
  if (sd_bus_message_append_basic(m, 'o', path.c_str()) < 0 || bus::appendStrings(m, interfaces) < 0) return;
  sd_bus_send(loop->bus(), m, nullptr);
}

}  // namespace tavro
