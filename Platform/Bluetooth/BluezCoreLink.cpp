// The BlueZ central manager's links: connects, the attributes of a connected device, and the
// sockets that carry notifications and writes. Loop thread only.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>

#include "Platform/Bluetooth/BluezCore.h"
#include "Platform/Bluetooth/BluezNames.h"

namespace tavro {

using Core = BluezCentralManager::Core;

namespace {

// BlueZ answers a connect within its own time-out; this only bounds a lost reply.
constexpr std::uint64_t CONNECT_CALL_USEC = 60ull * 1000 * 1000;
// Pause between connects to a device BlueZ could not reach.
constexpr Duration CONNECT_RETRY = std::chrono::milliseconds(500);
constexpr std::size_t MAX_VALUE = 4096;  // above any attribute value (512) a socket carries
// How long a hung-up socket waits for the bus to say why before it counts as a lost link.
constexpr Duration HANG_UP_GRACE = std::chrono::milliseconds(200);

// Copied out of the object tree, so replies that arrive later don't depend on the tree's entries.
// An mtu of 0 means the tree gave none.
struct CharacteristicInfo {
  std::string path;
  Uuid uuid;
  std::uint8_t properties = 0;
  int mtu = 0;
};

// An empty message counts as no message: the D-Bus error name is used then, and "?" when that is
// missing too.
std::string errorText(const sd_bus_error* e) {
  if (!e) return "?";
  if (e->message && *e->message) return e->message;
  return e->name ? e->name : "?";
}

// Takes the descriptor out of a reply that carries one (it belongs to the message).
std::shared_ptr<SeqSocket> socketOf(sd_bus_message* reply, int& mtu) {
  int fd = -1;
  std::uint16_t m = 0;
  // "h" is the descriptor and "q" the MTU as an unsigned 16-bit number. On any failure mtu keeps
  // the caller's value.
  if (sd_bus_message_read(reply, "hq", &fd, &m) < 0 || fd < 0) return nullptr;
  // The message closes its own descriptor when it is freed, so the socket needs a duplicate. The 3
  // keeps the copy clear of the standard streams.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (own < 0) return nullptr;
  ::fcntl(own, F_SETFL, ::fcntl(own, F_GETFL) | O_NONBLOCK);
  mtu = m;
  return std::make_shared<SeqSocket>(own);
}

}  // namespace

// Creates the entry on first use. Callbacks come back here with the id and look the link up again
// instead of holding a reference across a bus call.
Core::Link& Core::link(const Uuid& id) {
  Link& l = links[id];
  if (!l.peripheral) l.peripheral = peripheral(id);
  return l;
}

// ---- connections

void Core::connectLink(const Uuid& id) {
  if (busState != ManagerState::poweredOn) return;
  Link& l = link(id);
  // A repeated request while the link is up or wanted changes nothing, so the attempt already
  // running keeps its number.
  if (l.up || l.wantConnect) return;
  l.wantConnect = true;
  // The number goes into the reply handler and the retry timer; those of an earlier attempt no
  // longer match and drop out.
  ++l.attempt;
  issueConnect(l);
}

// Can be called at any time for a wanted link: the guards allow one Connect call in flight and
// none once the link is up. Both a fresh request and the retry timer end up here.
void Core::issueConnect(Link& l) {
  if (!l.wantConnect || l.up || l.callOut) return;
  // wantConnect stays set, so a later call can carry on where this one stopped.
  if (l.path.empty() || !object(l.path, bluez::DEVICE)) return;  // waits for the device to come back
  // The tree already shows the device as connected, so there is no call to make and no reply to
  // wait for.
  if (deviceFlag(l.path, "Connected")) {
    markUp(l);
    return;
  }
  auto call = loop->newCall(bluez::SERVICE, l.path.c_str(), bluez::DEVICE, "Connect");
  if (!call) return;
  l.callOut = true;
  loop->call(
      std::move(call),
      [this, id = l.peripheral->identifier(), attempt = l.attempt](sd_bus_message* reply) {
        connectReplied(id, attempt, reply);
      },
      CONNECT_CALL_USEC);
}

// Sorts the reply into four outcomes: connected, keep waiting for the device, try again after a
// pause, or give up and report. wantConnect stays set in all but the adapter-off and give-up
// cases.
void Core::connectReplied(const Uuid& id, std::uint64_t attempt, sd_bus_message* reply) {
  Link& l = link(id);
  // Checked before callOut is cleared, because that flag may belong to a newer call. Connect makes
  // attempt 1, a cancel makes it 2 and a new connect 3: the late reply to 1 must not make 3 look
  // finished.
  if (attempt != l.attempt) return;
  l.callOut = false;
  // The link may have come up while the call was out; it has then been reported already.
  if (!l.wantConnect || l.up) return;
  const sd_bus_error* e = sd_bus_message_get_error(reply);
  if (!e || sd_bus_error_has_name(e, bluez::ERROR_ALREADY_CONNECTED)) {
    if (deviceFlag(l.path, "Connected")) markUp(l);
    return;  // otherwise Connected turning true brings it
  }
  if (sd_bus_error_has_name(e, bluez::ERROR_NOT_READY)) {
    l.wantConnect = false;  // the adapter is off, which the state reports
    return;
  }
  if (sd_bus_error_has_names(e, bluez::ERROR_UNKNOWN_OBJECT, bluez::ERROR_DOES_NOT_EXIST)) {
    return;  // gone from the tree: waits for it to come back
  }
  if (bluez::connectWaitsThrough(e->name ? e->name : "", e->message ? e->message : "")) {
    // A phone's connect never times out: try again until it goes through or is cancelled.
    queue.asyncAfter(CONNECT_RETRY, [weak = weak_from_this(), id, attempt] {
      // The core may be gone after the pause, hence the weak pointer. onLoop brings the work back
      // to the loop thread, where the links may be touched.
      if (auto core = weak.lock()) {
        core->onLoop([id, attempt](Core& c) {
          Link& again = c.link(id);
          // A cancel or a new connect during the 500 ms raises the attempt number, and this timer
          // then does nothing.
          if (again.attempt == attempt) c.issueConnect(again);
        });
      }
    });
    return;
  }
  l.wantConnect = false;
  // The error belongs to the reply message, so its text is copied out before the handler returns.
  deliver([id, text = errorText(e)](Core& c) {
    auto p = c.peripheral(id);
    p->lose();
    if (auto* d = c.live()) d->didFailToConnect(p, BluetoothError{text});
  });
}

// The caller has checked that the link is not up yet. wantConnect stays set while the link is up;
// endLink clears it.
void Core::markUp(Link& l) {
  l.up = true;
  // Starts a new generation, the number by which attribute replies and socket events tell this
  // link from an earlier one.
  ++l.generation;
  // Services may already be resolved when the link comes up, so the flag is read from the tree
  // here and not assumed false.
  l.resolved = deviceFlag(l.path, "ServicesResolved");
  deliver([id = l.peripheral->identifier()](Core& c) {
    auto p = c.peripheral(id);
    p->linkUp();
    if (auto* d = c.live()) d->didConnect(p);
  });
}

// Brings the link back to idle without reporting anything; cancelLink and linkLost add the report.
// The path and the peripheral stay, so the same entry can connect again.
void Core::endLink(Link& l) {
  closeChannels(l);
  l.up = false;
  l.wantConnect = false;
  l.callOut = false;
  ++l.attempt;  // replies to an earlier connect are stale from here on
  // Acquire replies, socket watches and hang-up timers that carry the old number ignore themselves
  // after this.
  ++l.generation;
  l.servicesAsked.reset();
}

void Core::cancelLink(const Uuid& id) {
  Link& l = link(id);
  // Read before endLink, which clears both flags. They decide whether there is anything to
  // disconnect and report.
  const bool held = l.wantConnect || l.up;
  endLink(l);
  if (!held) return;
  // Disconnect also ends a connect that is still pending.
  if (!l.path.empty()) loop->send(loop->newCall(bluez::SERVICE, l.path.c_str(), bluez::DEVICE, "Disconnect"));
  // A disconnect that was asked for carries no error, unlike the one from linkLost.
  deliver([id](Core& c) {
    auto p = c.peripheral(id);
    p->lose();
    if (auto* d = c.live()) d->didDisconnect(p, std::nullopt);
  });
}

void Core::linkLost(Link& l) {
  // One loss can be noticed several times, for instance by each socket that hangs up. The first
  // call clears up, so the loss is reported once.
  if (!l.up) return;
  endLink(l);
  deliver([id = l.peripheral->identifier()](Core& c) {
    auto p = c.peripheral(id);
    p->lose();
    if (auto* d = c.live()) d->didDisconnect(p, BluetoothError{LINK_LOST});
  });
}

// Each watch goes before its socket is shut down; otherwise the shutdown would come back as a
// hang-up event. The sockets are shared, so they are shut down here and closed when their last
// owner lets go.
void Core::closeChannels(Link& l) {
  for (auto& [path, n] : l.notifies) {
    n.watch.reset();
    n.socket->shutdown();
  }
  l.notifies.clear();
  for (auto& [path, w] : l.writes) {
    w.watch.reset();
    // There is no socket when AcquireWrite was refused.
    if (w.channel->socket) w.channel->socket->shutdown();
  }
  l.writes.clear();
  // Notifications begun with StartNotify have no socket whose closing could end them, so BlueZ is
  // told by a call.
  for (auto& [path, key] : l.valueNotifies) {
    loop->send(loop->newCall(bluez::SERVICE, path.c_str(), bluez::GATT_CHARACTERISTIC, "StopNotify"));
  }
  l.valueNotifies.clear();
}

// ---- attributes

void Core::answerServices(Link& l) {
  // The caller must have set servicesAsked. The filter is copied first because the reset on the
  // next line destroys it.
  const std::vector<Uuid> filter = *l.servicesAsked;
  l.servicesAsked.reset();
  std::vector<Uuid> found;
  // The tree holds the objects of every device, so a service counts only if its Device property is
  // this link's path.
  for (auto& [path, interfaces] : tree) {
    auto* device = bus::find(interfaces, bluez::GATT_SERVICE, "Device");
    auto* uuid = bus::find(interfaces, bluez::GATT_SERVICE, "UUID");
    if (!device || !uuid || !device->asString() || *device->asString() != l.path || !uuid->asString()) continue;
    auto u = Uuid::parse(*uuid->asString());
    // An empty filter lets all services through. A UUID that doesn't parse is skipped.
    if (!u || (!filter.empty() && std::find(filter.begin(), filter.end(), *u) == filter.end())) continue;
    // Two services with the same UUID are reported once; servicePath later settles on the first of
    // them in tree order.
    if (std::find(found.begin(), found.end(), *u) == found.end()) found.push_back(*u);
  }
  deliver([id = l.peripheral->identifier(), found](Core& c) {
    auto p = c.peripheral(id);
    p->addServices(found);
    if (auto* d = c.live() ? p->delegate() : nullptr) d->didDiscoverServices(p, std::nullopt);
  });
}

// Searches the tree afresh each time, so a path that has gone is not handed out. Returns an empty
// string when nothing matches; a UUID that fails to parse matches nothing.
std::string Core::servicePath(const Link& l, const Uuid& service) const {
  for (auto& [path, interfaces] : tree) {
    auto* device = bus::find(interfaces, bluez::GATT_SERVICE, "Device");
    auto* uuid = bus::find(interfaces, bluez::GATT_SERVICE, "UUID");
    if (device && uuid && device->asString() && *device->asString() == l.path && uuid->asString() &&
        Uuid::parse(*uuid->asString()) == service) {
      return path;
    }
  }
  return {};
}

// Finds the service's path first, then a characteristic whose Service property names that path.
// The same characteristic UUID under another service or device is therefore not mistaken for this
// one.
std::optional<std::string> Core::characteristicPath(const Link& l, const Uuid& service,
                                                    const Uuid& characteristic) const {
  const std::string servicePath = this->servicePath(l, service);
  if (servicePath.empty()) return std::nullopt;
  for (auto& [path, interfaces] : tree) {
    auto* owner = bus::find(interfaces, bluez::GATT_CHARACTERISTIC, "Service");
    auto* uuid = bus::find(interfaces, bluez::GATT_CHARACTERISTIC, "UUID");
    if (owner && uuid && owner->asString() && *owner->asString() == servicePath && uuid->asString() &&
        Uuid::parse(*uuid->asString()) == characteristic) {
      return path;
    }
  }
  return std::nullopt;
}

// Collects the matching characteristics from the tree, asks for a write socket for each that takes
// writes without response, and reports once when the last reply is in. The report goes out even
// when nothing was found or the service has gone.
void Core::discoverCharacteristics(const Uuid& id, const Uuid& service, const std::vector<Uuid>& filter) {
  Link& l = link(id);
  if (!l.up) return;
  const std::string servicePath = this->servicePath(l, service);
  // Shared by the reply handlers and the final report. channels[i] belongs to found[i], and
  // waiting counts the AcquireWrite replies still due.
  struct Gather {
    std::vector<CharacteristicInfo> found;
    std::vector<std::shared_ptr<WriteChannel>> channels;
    int waiting = 0;
    int mtu = 0;
    std::optional<std::string> error;
  };
  auto g = std::make_shared<Gather>();
  if (servicePath.empty()) g->error = "the service is no longer there";
  for (auto& [path, interfaces] : tree) {
    if (servicePath.empty()) break;
    auto* owner = bus::find(interfaces, bluez::GATT_CHARACTERISTIC, "Service");
    auto* uuid = bus::find(interfaces, bluez::GATT_CHARACTERISTIC, "UUID");
    if (!owner || !uuid || !owner->asString() || *owner->asString() != servicePath || !uuid->asString()) continue;
    auto u = Uuid::parse(*uuid->asString());
    if (!u || (!filter.empty() && std::find(filter.begin(), filter.end(), *u) == filter.end())) continue;
    CharacteristicInfo info{path, *u, 0, 0};
    if (auto* flags = bus::find(interfaces, bluez::GATT_CHARACTERISTIC, "Flags"); flags && flags->asStrings()) {
      info.properties = bluez::propertiesFromFlags(*flags->asStrings());
    }
    if (auto* mtu = bus::find(interfaces, bluez::GATT_CHARACTERISTIC, "MTU"); mtu && mtu->asInt()) {
      info.mtu = static_cast<int>(*mtu->asInt());
    }
    g->found.push_back(info);
  }
  // Sized before any call goes out, so replies can fill their slots by index in whatever order
  // they come.
  g->channels.resize(g->found.size());

  auto finish = [this, id, service, g] {
    int mtu = g->mtu;
    // The largest MTU wins. With 0 and 185 from the tree and 244 from a socket, the peripheral
    // gets 244.
    for (auto& c : g->found) mtu = std::max(mtu, c.mtu);
    deliver([id, service, g, mtu](Core& c) {
      auto p = c.peripheral(id);
      auto s = p->service(service);
      // The delegate still gets a service object to go with the answer when the peripheral doesn't
      // know this one.
      if (!s) s = std::make_shared<Service>(service);
      if (!g->error) {
        auto list = s->characteristics();
        for (std::size_t i = 0; i < g->found.size(); ++i) {
          auto& info = g->found[i];
          // Characteristics already known keep their objects, so whoever holds one keeps seeing
          // its value and notification state. Only new ones are added.
          bool have = std::any_of(list.begin(), list.end(), [&](auto& ch) { return ch->uuid() == info.uuid; });
          if (!have) list.push_back(std::make_shared<Characteristic>(service, info.uuid, info.properties));
          if (g->channels[i]) p->setWriteChannel(service, info.uuid, g->channels[i]);
        }
        s->setCharacteristics(std::move(list));
        p->setMtu(mtu);
      }
      MaybeError error;
      if (g->error) error = BluetoothError{*g->error};
      if (auto* d = c.live() ? p->delegate() : nullptr) d->didDiscoverCharacteristics(p, s, error);
    });
  };

  // Taken before the calls go out; a reply that finds another number belongs to a link that has
  // ended.
  const std::uint64_t generation = l.generation;
  for (std::size_t i = 0; i < g->found.size(); ++i) {
    const auto& info = g->found[i];
    if (!(info.properties & Characteristic::WRITE_WITHOUT_RESPONSE)) continue;
    // An earlier discovery on this link already acquired this channel, so it is shared and not
    // asked for again.
    if (auto have = l.writes.find(info.path); have != l.writes.end()) {
      g->channels[i] = have->second.channel;
      continue;
    }
    auto call = loop->newCall(bluez::SERVICE, info.path.c_str(), bluez::GATT_CHARACTERISTIC, "AcquireWrite");
    if (!call || bus::appendProperties(call.get(), {}) < 0) continue;
    // Counted only once the call is built, so a skipped characteristic can't hold up the report.
    // Replies are dispatched later from the loop, so the count can't fall to zero before every
    // call is out.
    ++g->waiting;
    loop->call(std::move(call), [this, id, i, g, generation, finish, path = info.path](sd_bus_message* reply) {
      Link& now = link(id);
      if (now.generation != generation) return;  // the link went meanwhile
      int mtu = 0;
      auto socket = sd_bus_message_is_method_error(reply, nullptr) ? nullptr : socketOf(reply, mtu);
      // Refused (or not offered): writes go as WriteValue "command" calls instead.
      auto channel = std::make_shared<WriteChannel>(WriteChannel{path, socket});
      WriteWatch w{channel, {}};
      // The watch starts with no events, which still lets hang-ups and errors through.
      // watchWritable turns on EPOLLOUT when a write has to wait.
      if (socket) {
        g->mtu = std::max(g->mtu, mtu);
        w.watch = IoWatch(loop->events(), socket->fd(), 0, [this, id, generation, channel](std::uint32_t events) {
          Link& live = link(id);
          if (live.generation != generation) return;
          if (events & EPOLLOUT) {
            if (live.peripheral->flushPending()) {
              // Once nothing is pending EPOLLOUT goes off again; a socket with room would
              // otherwise wake the loop without end.
              if (auto it = live.writes.find(channel->path); it != live.writes.end()) it->second.watch.setEvents(0);
              deliver([id](Core& c) { c.peripheral(id)->readyIfOpen(); });
            }
          }
          // Comes last because socketHungUp erases the entry that owns this very watch.
          if (events & (EPOLLHUP | EPOLLERR)) socketHungUp(id, generation, channel->path);
        });
      }
      // Entered even without a socket, so the next discovery reuses the refused channel and
      // doesn't ask again.
      now.writes[path] = std::move(w);
      g->channels[i] = channel;
      if (--g->waiting == 0) finish();
    });
  }
  // No call went out, so no reply will trigger the report.
  if (g->waiting == 0) finish();
}

void Core::watchWritable(const Uuid& id, const std::shared_ptr<WriteChannel>& channel) {
  Link& l = link(id);
  auto it = l.writes.find(channel->path);
  // The pointers are compared because the caller may still hold a channel from an earlier link
  // whose path is in use again. Without a socket setEvents does nothing.
  if (it != l.writes.end() && it->second.channel == channel) it->second.watch.setEvents(EPOLLOUT);
}

// The "command" type asks for a write without response. It is sent without expecting a reply, so a
// failure is not reported here.
void Core::writeValue(const std::string& path, Bytes value) {
  auto call = loop->newCall(bluez::SERVICE, path.c_str(), bluez::GATT_CHARACTERISTIC, "WriteValue");
  if (!call) return;
  if (sd_bus_message_append_array(call.get(), 'y', value.data(), value.size()) < 0 ||
      bus::appendProperties(call.get(), {{"type", BusValue::string("command")}}) < 0) {
    return;
  }
  loop->send(std::move(call));
}

// Turning on tries AcquireNotify first, which gives a socket, and falls back to StartNotify, whose
// values arrive as property changes. A characteristic is entered in notifies or in valueNotifies
// according to which one worked.
void Core::setNotify(const Uuid& id, const Uuid& service, const Uuid& characteristic, bool on) {
  Link& l = link(id);
  if (!l.up) return;
  // An MTU of 0 stands for one this path has not learned.
  auto report = [this, id, service, characteristic](bool notifying, std::optional<std::string> error, int mtu) {
    notifyStateChanged(id, service, characteristic, notifying, std::move(error), mtu);
  };
  auto path = characteristicPath(l, service, characteristic);
  if (!path) {
    report(false, "the characteristic is no longer there", 0);
    return;
  }
  if (!on) {
    if (auto n = l.notifies.find(*path); n != l.notifies.end()) {
      n->second.watch.reset();
      n->second.socket->shutdown();
      l.notifies.erase(n);
    }
    // StopNotify goes out only if StartNotify had been accepted for this path.
    if (l.valueNotifies.erase(*path)) {
      loop->send(loop->newCall(bluez::SERVICE, path->c_str(), bluez::GATT_CHARACTERISTIC, "StopNotify"));
    }
    report(false, std::nullopt, 0);
    return;
  }
  // Already on: the request is answered again, but BlueZ is not asked a second time.
  if (l.notifies.count(*path) || l.valueNotifies.count(*path)) {
    report(true, std::nullopt, 0);
    return;
  }
  const std::uint64_t generation = l.generation;
  auto call = loop->newCall(bluez::SERVICE, path->c_str(), bluez::GATT_CHARACTERISTIC, "AcquireNotify");
  if (!call || bus::appendProperties(call.get(), {}) < 0) return;
  loop->call(std::move(call),
             [this, id, generation, path = *path, service, characteristic, report](sd_bus_message* reply) {
               Link& now = link(id);
               if (now.generation != generation) return;
               int mtu = 0;
               auto socket = sd_bus_message_is_method_error(reply, nullptr) ? nullptr : socketOf(reply, mtu);
               if (!socket) {
                 startValueNotify(id, generation, path, service, characteristic);
                 return;
               }
               IoWatch watch(loop->events(), socket->fd(), EPOLLIN, [this, id, generation, path](std::uint32_t) {
                 // Asks only for readable events, yet hang-ups arrive here too; readNotifications
                 // finds them as the end of the stream.
                 if (link(id).generation == generation) readNotifications(id, path);
               });
               now.notifies[path] = NotifyChannel{service, characteristic, socket, std::move(watch)};
               report(true, std::nullopt, mtu);
             });
}

void Core::startValueNotify(const Uuid& id, std::uint64_t generation, const std::string& path, const Uuid& service,
                            const Uuid& characteristic) {
  auto call = loop->newCall(bluez::SERVICE, path.c_str(), bluez::GATT_CHARACTERISTIC, "StartNotify");
  if (!call) return;
  loop->call(std::move(call), [this, id, generation, path, service, characteristic](sd_bus_message* reply) {
    Link& now = link(id);
    if (now.generation != generation) return;
    const sd_bus_error* e = sd_bus_message_get_error(reply);
    // InProgress counts as success: notifications are already being started or running.
    const bool ok = !e || sd_bus_error_has_name(e, bluez::ERROR_IN_PROGRESS);
    // This entry is what makes characteristicChanged pass on values for the path.
    if (ok) now.valueNotifies[path] = {service, characteristic};
    std::optional<std::string> error;
    if (!ok) error = errorText(e);
    notifyStateChanged(id, service, characteristic, ok, std::move(error), 0);
  });
}

void Core::notifyStateChanged(const Uuid& id, const Uuid& service, const Uuid& characteristic, bool notifying,
                              std::optional<std::string> error, int mtu) {
  deliver([=](Core& c) {
    auto p = c.peripheral(id);
    auto ch = p->characteristic(service, characteristic);
    // If the characteristic is unknown, a bare one without properties stands in, so the delegate
    // still gets its answer.
    if (!ch) ch = std::make_shared<Characteristic>(service, characteristic, 0);
    ch->setNotifying(notifying);
    p->setMtu(mtu);
    MaybeError e;
    if (error) e = BluetoothError{*error};
    if (auto* d = c.live() ? p->delegate() : nullptr) d->didUpdateNotificationState(p, ch, e);
  });
}

// Answers from the tree without a bus call. A missing device, a missing property or one that isn't
// a boolean all read as false.
bool Core::deviceFlag(const std::string& path, const char* key) const {
  const BusProperties* dev = object(path, bluez::DEVICE);
  if (!dev) return false;
  auto it = dev->find(key);
  return it != dev->end() && it->second.asBool().value_or(false);
}

void Core::readNotifications(const Uuid& id, const std::string& path) {
  Link& l = link(id);
  auto it = l.notifies.find(path);
  if (it == l.notifies.end()) return;
  const Uuid service = it->second.service, characteristic = it->second.characteristic;
  std::vector<Bytes> values;
  bool hungUp = false;
  std::uint8_t buffer[MAX_VALUE];
  // Empties the socket in one go. Each recv gives one notification, since message boundaries are
  // kept, so values are not joined together.
  for (;;) {
    ssize_t n = ::recv(it->second.socket->fd(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      values.emplace_back(buffer, buffer + n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0 && errno == EINTR) continue;
    hungUp = true;  // the end of the stream: BlueZ closed it with the link
    break;
  }
  // Handed over before the hang-up is dealt with, so values that arrived just ahead of a loss are
  // not dropped.
  if (!values.empty()) {
    deliver([id, service, characteristic, values = std::move(values)](Core& c) {
      auto p = c.peripheral(id);
      auto ch = p->characteristic(service, characteristic);
      if (!ch) return;
      for (auto& v : values) {
        ch->setValue(v);
        if (auto* d = c.live() ? p->delegate() : nullptr) d->didUpdateValue(p, ch, std::nullopt);
      }
    });
  }
  if (hungUp) socketHungUp(id, l.generation, path);
}

void Core::socketHungUp(const Uuid& id, std::uint64_t generation, const std::string& path) {
  // BlueZ closes a socket when the link goes, when services resolve again, and when the
  // characteristic goes with its service; what it says on the bus tells them apart, and it may
  // say it a moment after the socket closed.
  loop->processPending();
  // Looked up after the pending bus messages have run, since their handlers may have ended the
  // link or changed its channels.
  Link& l = link(id);
  // The bus has already explained the hang-up, or a newer link has taken over.
  if (l.generation != generation || !l.up) return;
  // The path may have a notify socket, a write socket or both; whichever exists is taken down.
  if (auto n = l.notifies.find(path); n != l.notifies.end()) {
    n->second.watch.reset();
    n->second.socket->shutdown();
    l.notifies.erase(n);
  }
  if (auto w = l.writes.find(path); w != l.writes.end()) {
    w->second.watch.reset();
    if (w->second.channel->socket) w->second.channel->socket->shutdown();
    l.writes.erase(w);
  }
  // A withdrawn service is reported as such; otherwise the link is gone.
  if (!tree.count(path)) return;
  queue.asyncAfter(HANG_UP_GRACE, [weak = weak_from_this(), id, generation, path] {
    if (auto core = weak.lock()) {
      core->onLoop([id, generation, path](Core& c) {
        Link& now = c.link(id);
        // Only a link of the same generation whose characteristic is still in the tree after 200
        // ms counts as lost. If the device was reported disconnected or the service withdrawn in
        // the meantime, this does nothing.
        if (now.generation == generation && c.tree.count(path)) c.linkLost(now);
      });
    }
  });
}

void Core::characteristicChanged(const std::string& path, const BusProperties& changed) {
  auto value = changed.find("Value");
  if (value == changed.end() || !value->second.asBytes()) return;
  // The message names only a path, so every link is checked for a StartNotify entry under it.
  // Values that come through sockets don't pass here.
  for (auto& [id, l] : links) {
    auto it = l.valueNotifies.find(path);
    if (it == l.valueNotifies.end() || !l.up) continue;
    // Key and value are copied, because the entry and the changed properties may be gone when this
    // runs.
    deliver([id = id, key = it->second, v = *value->second.asBytes()](Core& c) {
      auto p = c.peripheral(id);
      auto ch = p->characteristic(key.first, key.second);
      if (!ch) return;
      ch->setValue(v);
      if (auto* d = c.live() ? p->delegate() : nullptr) d->didUpdateValue(p, ch, std::nullopt);
    });
  }
}

// The link itself stays up and its generation is unchanged. Notifications end with their service,
// so each removed characteristic is marked as not notifying before the delegate hears of it.
void Core::servicesRemoved(Link& l, const std::vector<Uuid>& uuids) {
  deliver([id = l.peripheral->identifier(), uuids](Core& c) {
    auto p = c.peripheral(id);
    auto gone = p->removeServices(uuids);
    for (auto& s : gone) {
      for (auto& ch : s->characteristics()) ch->setNotifying(false);
    }
    if (auto* d = c.live() ? p->delegate() : nullptr) d->didModifyServices(p, gone);
  });
}

}  // namespace tavro
