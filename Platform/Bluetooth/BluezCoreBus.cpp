// The BlueZ central manager's view of BlueZ: who owns org.bluez, its object tree, the adapter's
// state and scans. Loop thread only.
#include <systemd/sd-bus.h>

#include <algorithm>

#include "Platform/Bluetooth/BluetoothAddress.h"
#include "Platform/Bluetooth/BluezCore.h"
#include "Platform/Bluetooth/BluezNames.h"

namespace tavro {

using Core = BluezCentralManager::Core;

// A null value, or one that does not hold strings, gives an empty list. Texts that do not parse as
// a UUID are skipped, so the result can be shorter than the input.
std::vector<Uuid> uuidsOf(const BusValue* value) {
  std::vector<Uuid> out;
  if (!value || !value->asStrings()) return out;
  for (const auto& text : *value->asStrings()) {
    if (auto u = Uuid::parse(text)) out.push_back(*u);
  }
  return out;
}

namespace {

// The bus stamps a signal with its sender's unique name, in the style of ":1.42", so `owner` has
// to hold that form and not "org.bluez". While `owner` is empty no signal passes.
bool fromOwner(sd_bus_message* m, const std::string& owner) {
  const char* sender = sd_bus_message_get_sender(m);
  return !owner.empty() && sender && owner == sender;
}

}  // namespace

// The matches are registered before the first enumerate, so a change made while the tree is being
// fetched is not lost: it is either in the reply or arrives as a signal after it.
void Core::startLoop() {
  auto watch = [this](const std::string& rule, BusLoop::MessageHandler handler) {
    // The slots are kept in `matches` until shutdownLoop clears them; a rule that could not be
    // added leaves no entry.
    if (auto slot = loop->addMatch(rule, std::move(handler))) matches.push_back(std::move(slot));
  };
  watch(
      "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
      "member='NameOwnerChanged',arg0='org.bluez'",
      [this](sd_bus_message* m) {
        const char *name = nullptr, *before = nullptr, *after = nullptr;
        if (sd_bus_message_read(m, "sss", &name, &before, &after) >= 0 && name && std::string(name) == bluez::SERVICE) {
          // The new owner is an empty text when the name was given up, which ownerChanged stores
          // as "nobody owns it".
          ownerChanged(after ? after : "");
        }
        return 0;
      });
  // No sender in these rules: sd-bus cannot match a well-known sender itself, so the handlers
  // compare it with the owner they know.
  watch("type='signal',path='/',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesAdded'",
        [this](sd_bus_message* m) {
          interfacesAdded(m);
          return 0;
        });
  watch("type='signal',path='/',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesRemoved'",
        [this](sd_bus_message* m) {
          interfacesRemoved(m);
          return 0;
        });
  watch(
      "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
      "path_namespace='/org/bluez'",
      [this](sd_bus_message* m) {
        propertiesChanged(m);
        return 0;
      });
  enumerate();
}

// Starts a fresh round in two calls: GetNameOwner first, since signals are checked against the
// unique name, then GetManagedObjects. Until the round ends `treeLoaded` is false, and the signal
// handlers drop whatever arrives.
void Core::enumerate() {
  const std::uint64_t generation = ++treeGeneration;
  treeLoaded = false;
  denied = false;
  tree.clear();
  adapter.clear();
  auto ask = loop->newCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner");
  if (!ask || sd_bus_message_append(ask.get(), "s", bluez::SERVICE) < 0) return;
  loop->call(std::move(ask), [this, generation](sd_bus_message* reply) {
    // An owner change while this call is out starts another round: if this one is 1 and the
    // counter now says 2, the late reply is dropped instead of overwriting the newer owner.
    if (generation != treeGeneration) return;
    const char* unique = nullptr;
    // Nobody owning the name is an answer too. Marking the empty tree as loaded makes treeState
    // say unsupported; otherwise it would stay at unknown.
    if (sd_bus_message_is_method_error(reply, nullptr) || sd_bus_message_read(reply, "s", &unique) < 0) {
      owner.clear();
      treeLoaded = true;
      setBusState(treeState());
      return;
    }
    owner = unique ? unique : "";
    auto get = loop->newCall(bluez::SERVICE, bluez::ROOT, bluez::OBJECT_MANAGER, "GetManagedObjects");
    loop->call(std::move(get), [this, generation](sd_bus_message* r) { loadTree(r, generation); });
  });
}

void Core::loadTree(sd_bus_message* reply, std::uint64_t generation) {
  if (generation != treeGeneration) return;
  treeLoaded = true;
  if (const sd_bus_error* e = sd_bus_message_get_error(reply)) {
    // Only a refusal by the bus policy becomes unauthorized. With another error `adapter` stays
    // empty, so the state comes out as unsupported.
    denied = sd_bus_error_has_name(e, bluez::ERROR_ACCESS_DENIED);
    setBusState(treeState());
    return;
  }
  // The reply is an array of entries, each a path with its interfaces and their properties.
  // Entering the next entry returns 0 at the end of the array, which ends the loop; a read that
  // fails part way ends it too and keeps the objects read so far.
  int r = sd_bus_message_enter_container(reply, 'a', "{oa{sa{sv}}}");
  while (r > 0 && (r = sd_bus_message_enter_container(reply, 'e', "oa{sa{sv}}")) > 0) {
    const char* path = nullptr;
    if (sd_bus_message_read_basic(reply, 'o', &path) < 0) break;
    BusInterfaces interfaces;
    if (bus::readInterfaces(reply, interfaces) < 0) break;
    tree[path] = std::move(interfaces);
    if (sd_bus_message_exit_container(reply) < 0) break;
  }
  // The map is ordered by path, so with several adapters the first path wins: hci0 is taken before
  // hci1.
  for (auto& [path, interfaces] : tree) {
    if (interfaces.count(bluez::ADAPTER)) {
      adapter = path;
      break;
    }
  }
  // Signals bring changes only, so each link takes its path and starting `resolved` from the tree.
  // Without this, services going away later would not be seen as a step from true to false in
  // deviceChanged.
  for (auto& [path, interfaces] : tree) {
    if (auto info = deviceInfo(path)) {
      Link& l = link(info->id);
      l.path = path;
      l.resolved = deviceFlag(path, "ServicesResolved");
    }
  }
  // The state is delivered with every device of the new tree, even when it did not change.
  busState = ManagerState::unknown;
  setBusState(treeState());
}

void Core::ownerChanged(const std::string& newOwner) {
  // Whatever BlueZ held for this manager went with it.
  dropLinks();
  owner = newOwner;
  // The tree is emptied before the state is set, so setBusState delivers an empty device list and
  // every known peripheral is forgotten until the new tree brings it back.
  tree.clear();
  treeLoaded = false;
  adapter.clear();
  // With unknown here the resetting below counts as a change even if the last state was resetting,
  // so each owner change is reported.
  busState = ManagerState::unknown;
  setBusState(ManagerState::resetting);
  enumerate();
}

// The pointer leads into `tree` and holds only until that interface or object is erased or the
// tree is cleared. Null means the object or the interface is not there.
const BusProperties* Core::object(const std::string& path, const char* interface) const {
  auto it = tree.find(path);
  if (it == tree.end()) return nullptr;
  auto i = it->second.find(interface);
  return i == it->second.end() ? nullptr : &i->second;
}

// Gives nothing unless the object is a device with an address that parses, because the identifier
// is derived from the address. That keeps the identifier the same when the tree is read again.
// Other properties may be missing: no name, not linked, no services offered.
std::optional<DeviceInfo> Core::deviceInfo(const std::string& path) const {
  const BusProperties* dev = object(path, bluez::DEVICE);
  if (!dev) return std::nullopt;
  auto a = dev->find("Address");
  if (a == dev->end() || !a->second.asString()) return std::nullopt;
  auto address = parseAddress(*a->second.asString());
  if (!address) return std::nullopt;
  DeviceInfo info;
  info.id = identifierForAddress(*address);
  if (auto n = dev->find("Name"); n != dev->end() && n->second.asString()) info.name = *n->second.asString();
  if (auto c = dev->find("Connected"); c != dev->end()) info.linked = c->second.asBool().value_or(false);
  if (auto u = dev->find("UUIDs"); u != dev->end()) info.offered = uuidsOf(&u->second);
  return info;
}

ManagerState Core::treeState() const {
  // This has to come first: during a round `adapter` is empty as well, and the checks below would
  // report unsupported too early.
  if (!treeLoaded) return ManagerState::unknown;
  if (denied) return ManagerState::unauthorized;
  if (owner.empty() || adapter.empty()) return ManagerState::unsupported;
  const BusProperties* a = object(adapter, bluez::ADAPTER);
  if (!a) return ManagerState::unsupported;
  // PowerState (BlueZ 5.64 and later) turns "on-disabling" before the links go down, so the
  // state is off before any disconnection arrives, as on the phone.
  if (auto p = a->find("PowerState"); p != a->end() && p->second.asString()) {
    // Only the exact text "on" counts as on, so a transition in either direction is off. When
    // PowerState is there, Powered is not looked at.
    return *p->second.asString() == "on" ? ManagerState::poweredOn : ManagerState::poweredOff;
  }
  auto powered = a->find("Powered");
  bool on = powered != a->end() && powered->second.asBool().value_or(false);
  return on ? ManagerState::poweredOn : ManagerState::poweredOff;
}

// The entries stay in `links`, so paths remain known for a later connect. No StopDiscovery is sent
// here; only the record of the scan is reset.
void Core::dropLinks() {
  for (auto& [id, l] : links) endLink(l);
  scanWanted = false;
  discovering = false;
  scanReported.clear();
}

// Serves two purposes: it reports a state change, and it brings the peripherals in line with the
// tree. The second happens on every call, even when the state is the same.
void Core::setBusState(ManagerState s) {
  const bool changed = s != busState;
  busState = s;
  // Links end without a disconnection each: the state says it all.
  if (s != ManagerState::poweredOn) dropLinks();
  std::vector<DeviceInfo> devices;
  for (auto& [path, interfaces] : tree) {
    if (auto info = deviceInfo(path)) devices.push_back(*info);
  }
  // The device list is built on the loop thread and moved into the step, because the queue must
  // not touch `tree`.
  deliver([s, changed, devices = std::move(devices)](Core& c) {
    std::set<Uuid> present;
    for (auto& info : devices) {
      c.peripheral(info.id)->setInfo(info);
      present.insert(info.id);
    }
    for (auto& p : c.allPeripherals()) {
      if (!present.count(p->identifier())) p->forget();
    }
    // An adapter property that does not alter the state, such as Discovering, gets this far: the
    // devices are refreshed but the delegate hears nothing.
    if (!changed) return;
    {
      // The state is stored before didUpdateState so that queries made inside the callback see the
      // new value, and the lock is released by then so that such a query does not wait on its own
      // thread.
      std::lock_guard guard(c.lock);
      c.state = s;
      if (s != ManagerState::poweredOn) c.scanning = false;
    }
    if (s != ManagerState::poweredOn) {
      for (auto& p : c.allPeripherals()) p->lose();
    }
    CentralManager::noteAuthorization(s);
    if (auto* d = c.live()) d->didUpdateState();
  });
}

void Core::interfacesAdded(sd_bus_message* m) {
  // Signals that come before the tree is loaded can be dropped, since the GetManagedObjects reply
  // is a later picture that includes them.
  if (!treeLoaded || !fromOwner(m, owner)) return;
  const char* path = nullptr;
  BusInterfaces added;
  if (sd_bus_message_read_basic(m, 'o', &path) < 0 || bus::readInterfaces(m, added) < 0) return;
  // The object may exist already: the new interfaces are merged into it, and an interface that was
  // there has its properties replaced as a whole.
  auto& object = tree[path];
  for (auto& [name, properties] : added) object[name] = properties;
  // A further adapter is only recorded in the tree while one is in use; interfacesRemoved can turn
  // to it later.
  if (added.count(bluez::ADAPTER) && adapter.empty()) {
    adapter = path;
    setBusState(treeState());
  }
  if (added.count(bluez::DEVICE)) {
    std::set<std::string> keys;
    for (auto& [key, value] : added[bluez::DEVICE]) keys.insert(key);
    deviceChanged(path, keys, true);
  }
}

void Core::interfacesRemoved(sd_bus_message* m) {
  if (!treeLoaded || !fromOwner(m, owner)) return;
  const char* p = nullptr;
  std::vector<std::string> removed;
  if (sd_bus_message_read_basic(m, 'o', &p) < 0 || bus::readStrings(m, removed) < 0) return;
  const std::string path = p;
  auto it = tree.find(path);
  if (it == tree.end()) return;
  // The service UUID and the device's identity are read before the erase below, as the properties
  // they come from are gone afterwards.
  std::optional<Uuid> service;
  if (auto* u = bus::find(it->second, bluez::GATT_SERVICE, "UUID"); u && u->asString())
    service = Uuid::parse(*u->asString());
  std::optional<DeviceInfo> device = deviceInfo(path);
  for (auto& name : removed) it->second.erase(name);
  if (it->second.empty()) tree.erase(it);

  auto has = [&](const char* name) { return std::find(removed.begin(), removed.end(), name) != removed.end(); };
  if (has(bluez::ADAPTER) && path == adapter) {
    // Another adapter takes over if the tree has one, the first by path again. Otherwise `adapter`
    // stays empty and the state becomes unsupported.
    adapter.clear();
    for (auto& [other, interfaces] : tree) {
      if (interfaces.count(bluez::ADAPTER)) {
        adapter = other;
        break;
      }
    }
    setBusState(treeState());
  }
  if (has(bluez::DEVICE) && device) {
    Link& l = link(device->id);
    // The loss is handled before the forget is queued, so the peripheral is still known while its
    // link is being ended.
    linkLost(l);
    l.resolved = false;
    deliver([id = device->id](Core& c) { c.peripheral(id)->forget(); });
  }
  if (has(bluez::GATT_SERVICE) && service) {
    for (auto& [id, l] : links) {
      // The added slash keeps devices with similar names apart: "/x/dev_1/" is the start of
      // "/x/dev_1/service0010" but not of "/x/dev_12/service0010".
      if (l.up && !l.path.empty() && path.rfind(l.path + "/", 0) == 0) servicesRemoved(l, {*service});
    }
  }
}

void Core::propertiesChanged(sd_bus_message* m) {
  if (!treeLoaded || !fromOwner(m, owner)) return;
  const char* p = sd_bus_message_get_path(m);
  const char* name = nullptr;
  BusProperties changed;
  std::vector<std::string> invalidated;
  if (!p || sd_bus_message_read_basic(m, 's', &name) < 0 || bus::readProperties(m, changed) < 0 ||
      bus::readStrings(m, invalidated) < 0) {
    return;
  }
  const std::string path = p, interface = name;
  auto it = tree.find(path);
  if (it == tree.end() || !it->second.count(interface)) return;  // not an object this manager has seen
  auto& properties = it->second[interface];
  std::set<std::string> keys;
  for (auto& [key, value] : changed) {
    properties[key] = value;
    keys.insert(key);
  }
  // An invalidated property comes without a value, so the old one is erased rather than kept
  // stale, and its key still counts as changed. When RSSI is invalidated, sighted runs, finds none
  // and reports nothing.
  for (auto& key : invalidated) {
    properties.erase(key);
    keys.insert(key);
  }
  if (interface == bluez::ADAPTER && path == adapter) {
    setBusState(treeState());
  } else if (interface == bluez::DEVICE) {
    deviceChanged(path, keys, false);
  } else if (interface == bluez::GATT_CHARACTERISTIC) {
    characteristicChanged(path, changed);
  }
}

// The order matters: the peripheral's info is queued first, then a sighting, then the link, then
// the services. One signal can carry several of these, and each step relies on the ones before it.
void Core::deviceChanged(const std::string& path, const std::set<std::string>& changed, bool added) {
  auto info = deviceInfo(path);
  if (!info) return;
  Link& l = link(info->id);
  l.path = path;
  if (added || changed.count("Name") || changed.count("Connected") || changed.count("UUIDs")) {
    deliver([info = *info](Core& c) { c.peripheral(info.id)->setInfo(info); });
  }
  if (added || changed.count("RSSI")) sighted(path);

  if (added || changed.count("Connected")) {
    const bool connected = deviceFlag(path, "Connected");
    // A connection that another program made is not taken over: the link goes up only if a connect
    // was asked for here and it is not up already.
    if (connected && l.wantConnect && !l.up) markUp(l);
    if (!connected) linkLost(l);
    if (added && !connected) issueConnect(l);  // a connect that waited for the device to come back
  }
  if (added || changed.count("ServicesResolved")) {
    // The old value is needed because only a step from true to false ends the link. One still
    // waiting for its first resolution goes from false to false and is left alone. If Connected
    // and ServicesResolved arrive together, markUp has already run and a waiting request is
    // answered at once.
    const bool was = l.resolved;
    l.resolved = deviceFlag(path, "ServicesResolved");
    if (l.resolved && l.up && l.servicesAsked) answerServices(l);
    // Services going away on a live link (BlueZ resolving them again) ends the link: the GATT
    // objects stay, and a new connect acquires the sockets again once they are resolved.
    if (was && !l.resolved) linkLost(l);
  }
}

// Can be called again during a scan: the filter is replaced, but StartDiscovery is not sent twice.
// Does nothing unless the adapter is on.
void Core::scan(const std::vector<Uuid>& services, bool duplicates) {
  if (busState != ManagerState::poweredOn || adapter.empty()) return;
  // Only a new scan starts with an empty list; changing the filter of a running one does not
  // report the same devices again.
  if (!scanWanted) scanReported.clear();
  scanWanted = true;
  scanServices = services;
  scanDuplicates = duplicates;
  // DuplicateData goes explicitly: BlueZ 5.66's documentation and its code disagree on the
  // default.
  auto filter = loop->newCall(bluez::SERVICE, adapter.c_str(), bluez::ADAPTER, "SetDiscoveryFilter");
  BusProperties f{{"Transport", BusValue::string("le")},
                  {"UUIDs", BusValue::strings(bluez::uuidTexts(services))},
                  {"DuplicateData", BusValue::boolean(duplicates)}};
  if (!filter || bus::appendProperties(filter.get(), f) < 0) return;
  loop->call(std::move(filter), [](sd_bus_message*) {});
  if (discovering) return;
  discovering = true;
  auto start = loop->newCall(bluez::SERVICE, adapter.c_str(), bluez::ADAPTER, "StartDiscovery");
  loop->call(std::move(start), [this](sd_bus_message* reply) {
    const sd_bus_error* e = sd_bus_message_get_error(reply);
    // InProgress counts as started. After another error `discovering` is reset, so the next scan
    // call sends StartDiscovery again.
    if (e && !sd_bus_error_has_name(e, bluez::ERROR_IN_PROGRESS)) {
      discovering = false;
      return;
    }
    // Devices another client's discovery is seeing right now count as sighted.
    std::vector<std::string> paths;
    for (auto& [path, interfaces] : tree) {
      if (interfaces.count(bluez::DEVICE)) paths.push_back(path);
    }
    for (auto& path : paths) sighted(path);
  });
}

void Core::endScan() {
  // Cleared first and regardless of the adapter, so sightings that still arrive, including those
  // from a late StartDiscovery reply, are ignored. StopDiscovery goes out only if this manager's
  // StartDiscovery did.
  scanWanted = false;
  scanReported.clear();
  if (!discovering || adapter.empty()) return;
  discovering = false;
  loop->call(loop->newCall(bluez::SERVICE, adapter.c_str(), bluez::ADAPTER, "StopDiscovery"), [](sd_bus_message*) {});
}

void Core::sighted(const std::string& path) {
  if (!scanWanted || busState != ManagerState::poweredOn) return;
  const BusProperties* dev = object(path, bluez::DEVICE);
  if (!dev) return;
  auto rssi = dev->find("RSSI");
  if (rssi == dev->end() || !rssi->second.asInt()) return;  // known, but not seen in this discovery
  auto info = deviceInfo(path);
  if (!info) return;
  // BlueZ merges the filters of all its clients: another one may let anything through.
  if (!scanServices.empty() && std::none_of(scanServices.begin(), scanServices.end(), [&](const Uuid& u) {
        return std::find(info->offered.begin(), info->offered.end(), u) != info->offered.end();
      })) {
    return;
  }
  // insert gives false for an identifier already in the set, so each device is reported once per
  // scan. With duplicates on, nothing is recorded: a device seen then is reported once more after
  // a running scan turns them off.
  if (!scanDuplicates && !scanReported.insert(info->id).second) return;
  const int strength = static_cast<int>(*rssi->second.asInt());
  deliver([info = *info, strength](Core& c) {
    auto p = c.peripheral(info.id);
    // The info is stored before the callback, so the peripheral's name matches the advertisement
    // the delegate is given.
    p->setInfo(info);
    if (auto* d = c.live()) d->didDiscover(p, AdvertisementData{info.name, info.offered, {}}, strength);
  });
}

// Ends the scan while the adapter's path is still at hand, then goes through the links and drops
// the matches last.
void Core::shutdownLoop() {
  endScan();
  for (auto& [id, l] : links) {
    // Links this manager neither asked for nor has up may belong to other programs, so they are
    // not disconnected. The flag is read before closeChannels touches the link.
    const bool ours = l.wantConnect || l.up;
    closeChannels(l);
    // Without a restore identifier nobody takes these connections over.
    if (ours && !keepConnections && !l.path.empty()) {
      loop->send(loop->newCall(bluez::SERVICE, l.path.c_str(), bluez::DEVICE, "Disconnect"));
    }
  }
  links.clear();
  // The handlers hold a plain pointer to the core, so the matches must not outlive it.
  matches.clear();
}

}  // namespace tavro
