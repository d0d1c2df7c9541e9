// Outside input: what BlueZ (or anything that owns its name on the bus) sends the central manager.
// sd-bus has checked a message's form before the readers see it, so the input does not hold
// wire bytes: it drives a generator of well-formed messages of the four shapes the manager reads
// (the object tree, InterfacesAdded, InterfacesRemoved, PropertiesChanged) and of the readers'
// own shapes, with variants of any type inside, and names, paths and addresses picked from the
// ones BlueZ uses or made from the input. A series of them goes to a fresh manager core as its
// bus loop would hand them over, and each also to the readers alone. What must hold: a dictionary
// a reader returns writes back to the same dictionary, and the adapter the core settles on is an
// object of its tree with the adapter interface.
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Base/Utf8.h"
#include "FuzzSupport.h"
#include "Platform/Bluetooth/BluezCore.h"
#include "Platform/Bluetooth/BluezNames.h"
#include "Platform/Bluetooth/BusValue.h"
#include "Platform/System/SystemLog.h"

namespace {

using namespace tavro;
using fuzz::check;

// The input, byte by byte; zeros once it runs out.
class Source {
 public:
  Source(const std::uint8_t* data, std::size_t size) : p_(data), n_(size) {}
  bool more() const { return n_ > 0; }
  std::uint8_t byte() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  std::uint64_t number(int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | byte();
    return v;
  }
  template <std::size_t N>
  const char* pick(const std::array<const char*, N>& names) {
    return names[byte() % N];
  }
  // Up to 15 bytes of the input as UTF-8 without NUL, as D-Bus strings must be.
  std::string text() {
    std::string raw;
    for (int n = byte() % 16; n > 0; --n) {
      const char c = static_cast<char>(byte());
      if (c != 0) raw.push_back(c);
    }
    return Utf8::repair(raw);
  }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
};

constexpr std::array<const char*, 8> interfaces{bluez::ADAPTER,
                                                bluez::DEVICE,
                                                bluez::GATT_SERVICE,
                                                bluez::GATT_CHARACTERISTIC,
                                                bluez::PROPERTIES,
                                                "org.bluez.LEAdvertisingManager1",
                                                "",
                                                "org.bluez.Device1 "};
constexpr std::array<const char*, 14> keys{"Address",          "Name",  "Alias",   "Connected", "UUIDs",
                                           "ServicesResolved", "RSSI",  "Powered", "UUID",      "Device",
                                           "Service",          "Flags", "Value",   "MTU"};
constexpr std::array<const char*, 6> paths{"/org/bluez/hci0",
                                           "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF",
                                           "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF/service0010",
                                           "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF/service0010/char0011",
                                           "/org/bluez/hci1",
                                           "/"};
constexpr std::array<const char*, 8> strings{"AA:BB:CC:DD:EE:FF",
                                             "aa:bb:cc:dd:ee:ff",
                                             "AA:BB:CC:DD:EE",
                                             "0000180d-0000-1000-8000-00805f9b34fb",
                                             "6e400001-b5a3-f393-e0a9-e50e24dcca9e",
                                             "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF",
                                             "Ulvo",
                                             "write-without-response"};
// What a variant may hold: every type the readers keep and a few they pass over.
constexpr std::array<const char*, 20> variantTypes{
    "b", "y", "n",  "q",  "i",  "u",  "x", "t",     "d",    "s",
    "o", "g", "as", "ao", "ay", "ai", "v", "a{sv}", "(si)", "a{oa{sa{sv}}}"};

// The length of the complete type that starts at `at`.
std::size_t typeLength(const std::string& sig, std::size_t at) {
  const char c = sig[at];
  if (c == 'a') return 1 + typeLength(sig, at + 1);
  if (c == '(' || c == '{') {
    const char close = c == '(' ? ')' : '}';
    std::size_t i = at + 1;
    while (sig[i] != close) i += typeLength(sig, i);
    return i - at + 1;
  }
  return 1;
}

std::string objectPath(Source& in) {
  if (in.byte() % 4 != 0) return in.pick(paths);
  std::string p;
  for (int n = 1 + in.byte() % 3; n > 0; --n) {
    p += '/';
    for (int k = 1 + in.byte() % 6; k > 0; --k) p += "abcdefghij_0123456789"[in.byte() % 21];
  }
  return p;
}

// Text of the input, or an interface name, a property name or a value BlueZ uses.
std::string stringValue(Source& in) {
  switch (in.byte() % 4) {
    case 1: return in.pick(interfaces);
    case 2: return in.pick(keys);
    case 3: return in.pick(strings);
    default: return in.text();
  }
}

// Appends one value of the complete type `type`; false when sd-bus refuses it.
bool append(sd_bus_message* m, const std::string& type, Source& in, int depth) {
  const char c = type[0];
  switch (c) {
    case 'b': {
      int v = in.byte() & 1;
      return sd_bus_message_append_basic(m, c, &v) >= 0;
    }
    case 'y': {
      std::uint8_t v = in.byte();
      return sd_bus_message_append_basic(m, c, &v) >= 0;
    }
    case 'n':
    case 'q': {
      std::uint16_t v = static_cast<std::uint16_t>(in.number(2));
      return sd_bus_message_append_basic(m, c, &v) >= 0;
    }
    case 'i':
    case 'u': {
      std::uint32_t v = static_cast<std::uint32_t>(in.number(4));
      return sd_bus_message_append_basic(m, c, &v) >= 0;
    }
    case 'x':
    case 't': {
      std::uint64_t v = in.number(8);
      return sd_bus_message_append_basic(m, c, &v) >= 0;
    }
    case 'd': {
      double v = static_cast<double>(static_cast<std::int64_t>(in.number(8))) / 7.0;
      return sd_bus_message_append_basic(m, c, &v) >= 0;
    }
    case 's': return sd_bus_message_append_basic(m, c, stringValue(in).c_str()) >= 0;
    case 'o': return sd_bus_message_append_basic(m, c, objectPath(in).c_str()) >= 0;
    case 'g': return sd_bus_message_append_basic(m, c, in.pick(variantTypes)) >= 0;
    case 'v': {
      const std::string inner = depth > 3 ? "s" : in.pick(variantTypes);
      return sd_bus_message_open_container(m, 'v', inner.c_str()) >= 0 && append(m, inner, in, depth + 1) &&
             sd_bus_message_close_container(m) >= 0;
    }
    case 'a': {
      const std::string element = type.substr(1, typeLength(type, 1));
      if (sd_bus_message_open_container(m, 'a', element.c_str()) < 0) return false;
      for (int n = depth > 3 ? 0 : in.byte() % 4; n > 0 && in.more(); --n) {
        if (!append(m, element, in, depth + 1)) return false;
      }
      return sd_bus_message_close_container(m) >= 0;
    }
    case '(':
    case '{': {
      const std::string contents = type.substr(1, type.size() - 2);
      if (sd_bus_message_open_container(m, c == '(' ? 'r' : 'e', contents.c_str()) < 0) return false;
      for (std::size_t at = 0; at < contents.size();) {
        const std::size_t n = typeLength(contents, at);
        if (!append(m, contents.substr(at, n), in, depth + 1)) return false;
        at += n;
      }
      return sd_bus_message_close_container(m) >= 0;
    }
  }
  return false;
}

struct MessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

// A bus that never carries anything: sd-bus makes messages only for a bus that has started.
sd_bus* scratchBus() {
  static sd_bus* bus = [] {
    int pair[2];
    sd_bus* b = nullptr;
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0 && sd_bus_new(&b) >= 0 &&
              sd_bus_set_fd(b, pair[0], pair[0]) >= 0 && sd_bus_start(b) >= 0,
          "a bus for making messages");
    return b;
  }();
  return bus;
}

constexpr const char* OWNER = ":1.7";

// One message of the shape's signature, sealed and ready to read; null when the input runs out
// or sd-bus refuses a value.
Message build(const std::string& signature, const char* path, Source& in) {
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_signal(scratchBus(), &raw, path, bluez::OBJECT_MANAGER, "Fuzz") < 0) return nullptr;
  Message m(raw);
  if (sd_bus_message_set_sender(raw, OWNER) < 0) return nullptr;
  for (std::size_t at = 0; at < signature.size();) {
    const std::size_t n = typeLength(signature, at);
    if (!append(raw, signature.substr(at, n), in, 0)) return nullptr;
    at += n;
  }
  static std::uint64_t cookie = 0;
  if (sd_bus_message_seal(raw, ++cookie, 0) < 0) return nullptr;
  return m;
}

void rewind(sd_bus_message* m) {
  check(sd_bus_message_rewind(m, 1) >= 0, "a sealed message rewinds");
}

// What a reader returned, written by its writer into a new message and read again.
template <class T, class Append, class Read>
T rewritten(const T& value, Append append, Read read) {
  sd_bus_message* raw = nullptr;
  check(sd_bus_message_new_signal(scratchBus(), &raw, "/", "a.b", "C") >= 0, "a message to write into");
  Message out(raw);
  check(append(raw, value) >= 0 && sd_bus_message_seal(raw, 1, 0) >= 0, "what a reader returned writes back");
  rewind(raw);
  T back;
  check(read(raw, back) >= 0, "what was written reads");
  return back;
}

// The readers alone, each from the start of the message; what one reads writes back to itself.
void readers(sd_bus_message* m) {
  rewind(m);
  BusProperties properties;
  if (bus::readProperties(m, properties) >= 0) {
    check(rewritten(properties, bus::appendProperties, bus::readProperties) == properties,
          "properties read back as written");
  }
  rewind(m);
  BusInterfaces interfacesRead;
  if (bus::readInterfaces(m, interfacesRead) >= 0) {
    check(rewritten(interfacesRead, bus::appendInterfaces, bus::readInterfaces) == interfacesRead,
          "interfaces read back as written");
  }
  rewind(m);
  std::vector<std::string> list;
  if (bus::readStrings(m, list) >= 0) {
    for (const std::string& s : list) check(Utf8::isValid(s), "strings are UTF-8");
  }
  rewind(m);
  Bytes bytes;
  (void)bus::readBytes(m, bytes);
}

struct QuietDelegate final : CentralDelegate {
  void didUpdateState() override {}
  void willRestoreState(const std::vector<std::shared_ptr<Peripheral>>&) override {}
  void didDiscover(const std::shared_ptr<Peripheral>&, const AdvertisementData&, int) override {}
  void didConnect(const std::shared_ptr<Peripheral>&) override {}
  void didFailToConnect(const std::shared_ptr<Peripheral>&, const MaybeError&) override {}
  void didDisconnect(const std::shared_ptr<Peripheral>&, const MaybeError&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (SystemLog::setSinkForTesting([](auto&&...) {}), true);
  (void)quiet;
  static QuietDelegate delegate;
  static DispatchQueue queue("fuzz-bluez");
  Source in(data, size);
  // A core as the manager makes it, before its loop runs; its bus owner is the messages' sender.
  auto core = std::make_shared<BluezCentralManager::Core>(BluezOptions{}, delegate, queue, CentralOptions{});
  core->owner = OWNER;

  for (int count = 0; count < 8 && in.more(); ++count) {
    const int shape = in.byte() % 8;
    static const std::array<const char*, 8> signatures{"a{oa{sa{sv}}}", "oa{sa{sv}}", "oas", "sa{sv}as",
                                                       "a{sv}",         "as",         "ay",  "a{sa{sv}}"};
    Message m = build(signatures[static_cast<std::size_t>(shape)], shape == 3 ? in.pick(paths) : "/", in);
    if (!m) break;
    readers(m.get());
    rewind(m.get());
    switch (shape) {
      case 0:
        // A tree is read afresh as enumerating starts it: the old one and its adapter forgotten.
        core->tree.clear();
        core->adapter.clear();
        core->loadTree(m.get(), ++core->treeGeneration);
        break;
      case 1: core->interfacesAdded(m.get()); break;
      case 2: core->interfacesRemoved(m.get()); break;
      case 3: core->propertiesChanged(m.get()); break;
      default: break;
    }
    check(core->adapter.empty() || (core->tree.count(core->adapter) && core->tree[core->adapter].count(bluez::ADAPTER)),
          "the adapter is an object of the tree with the adapter interface");
    for (const auto& [path, _] : core->tree) (void)core->deviceInfo(path);
  }
  queue.sync([] {});
  return 0;
}
