/*
 * Turns a RadioMessage into the bytes that cross the radio's socket, and back. Encoding appends
 * the op byte and then the fields through a Writer; decoding walks those fields with a Reader and
 * hands each body, cut to its stated length, to readField. A refusal at any depth travels up as
 * false and ends as nullopt, so a caller gets a whole message or none. Number ranges are checked
 * at the end, by inRange. A change to a field's layout has to be made both in encode and in the
 * function that reads it.
 */
#include "Platform/Bluetooth/RadioMessage.h"

#include "Platform/Bluetooth/Peripheral.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace tavro {

namespace {

// Field tags of the encoding: op byte, then (tag, 32-bit length, bytes) for every field that
// differs from its default. Unknown tags are skipped, so either side may grow fields.
enum Tag : std::uint8_t {
  T_PERIPHERAL = 1,
  T_SERVICE = 2,
  T_CHARACTERISTIC = 3,
  T_UUIDS = 4,
  T_GATT = 5,
  T_PERIPHERALS = 6,
  T_VALUE = 7,
  T_NAME = 8,
  T_LOCAL_NAME = 9,
  T_ERROR = 10,
  T_RESTORE_ID = 11,
  T_ADDRESS = 12,
  T_STATE = 13,
  T_RSSI = 14,
  T_MTU = 15,
  T_CREDITS = 16,
  T_FLAG = 17,
  T_LINK = 18,
};

class Writer {
 public:
  void u8(std::uint8_t v) { out.push_back(v); }
  void u16(std::uint16_t v) { appendBE(out, v); }
  void u32(std::uint32_t v) { appendBE(out, v); }
  void i64(std::int64_t v) { appendBE(out, v); }
  void raw(std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
  void uuid(const Uuid& u) { raw(u.bytes); }
  void text(const std::string& s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
  // A field: its tag, then its length, filled in once the body is written.
  template <class F>
  void field(Tag tag, F&& body) {
    u8(tag);
    // `at` is an index because the body may make `out` reallocate. For a set flag the field starts
    // as tag 17 and four zero bytes; the body adds one byte, so the length is (at + 5) - at - 4 =
    // 1 and the field becomes 17, 0, 0, 0, 1, 1.
    std::size_t at = out.size();
    u32(0);
    body();
    Bytes len;
    appendBE(len, static_cast<std::uint32_t>(out.size() - at - 4));
    std::copy(len.begin(), len.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
  }

  Bytes out;
};

// A cursor over bytes it does not own, so they must outlive it. `text` checks its own bounds;
// before the other reads the caller has to ask `has`.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : in(b) {}
  // Subtracting avoids the sum at + n, which could wrap for a huge n. The difference cannot wrap
  // while `at` stays within the input.
  bool has(std::size_t n) const { return in.size() - at >= n; }
  bool done() const { return at == in.size(); }
  std::uint8_t u8() { return in[at++]; }
  // The callers have checked with `has` that the bytes are there.
  std::uint16_t u16() { return number<std::uint16_t>(); }
  std::uint32_t u32() { return number<std::uint32_t>(); }
  std::int64_t i64() { return number<std::int64_t>(); }
  Uuid uuid() {
    Uuid u;
    for (auto& b : u.bytes) b = in[at++];
    return u;
  }
  std::span<const std::uint8_t> take(std::size_t n) {
    auto s = in.subspan(at, n);
    at += n;
    return s;
  }
  bool text(std::string& s) {
    // Two checks: first the length's own four bytes, then the bytes it promises, so an overlong
    // length is refused before anything is copied.
    if (!has(4)) return false;
    std::uint32_t n = u32();
    if (!has(n)) return false;
    auto b = take(n);
    s.assign(b.begin(), b.end());
    return true;
  }

  std::span<const std::uint8_t> in;
  std::size_t at = 0;

 private:
  template <class T>
  T number() {
    T v = readBE<T>(in, static_cast<std::ptrdiff_t>(at)).value_or(0);
    at += sizeof(T);
    return v;
  }
};

bool isZero(const Uuid& u) {
  return u == Uuid{};
}

void writeUuids(Writer& w, const std::vector<Uuid>& list) {
  w.u16(static_cast<std::uint16_t>(list.size()));
  for (auto& u : list) w.uuid(u);
}

bool readUuids(Reader& r, std::vector<Uuid>& list) {
  if (!r.has(2)) return false;
  std::uint16_t n = r.u16();
  // Checking the whole list at once lets the loop read without checks: a count of 3 needs 48
  // bytes. The list is cleared only after that, so a repeated field replaces the earlier ids.
  if (!r.has(std::size_t{n} * 16)) return false;
  list.clear();
  for (int i = 0; i < n; ++i) list.push_back(r.uuid());
  return true;
}

bool readGatt(Reader& r, std::vector<GattServiceInfo>& gatt) {
  if (!r.has(2)) return false;
  std::uint16_t n = r.u16();
  for (int i = 0; i < n; ++i) {
    // 18 bytes are the service's id and its 16-bit characteristic count; each characteristic then
    // takes 17, an id and a properties byte. A service with two characteristics is 18 + 34 = 52
    // bytes.
    if (!r.has(18)) return false;
    GattServiceInfo s;
    s.uuid = r.uuid();
    std::uint16_t k = r.u16();
    if (!r.has(std::size_t{k} * 17)) return false;
    for (int j = 0; j < k; ++j) {
      GattCharacteristicInfo c;
      c.uuid = r.uuid();
      c.properties = r.u8();
      s.characteristics.push_back(c);
    }
    gatt.push_back(std::move(s));
  }
  return true;
}

bool readPeripherals(Reader& r, std::vector<PeripheralInfo>& list) {
  if (!r.has(2)) return false;
  std::uint16_t n = r.u16();
  for (int i = 0; i < n; ++i) {
    // The fixed part is the id, the state, the linked byte and a byte telling whether a name
    // follows, which keeps a missing name apart from an empty one. The name and the service list
    // check their own lengths.
    if (!r.has(16 + 3)) return false;
    PeripheralInfo p;
    p.id = r.uuid();
    p.state = r.u8();
    p.linked = r.u8() != 0;
    if (r.u8() != 0) {
      std::string name;
      if (!r.text(name)) return false;
      p.name = std::move(name);
    }
    if (!readUuids(r, p.services)) return false;
    list.push_back(std::move(p));
  }
  return true;
}

// `r` covers just this field's body. Fixed-size fields must use it up exactly, so a state of 7 or
// 9 bytes is refused and ends the decode. Text and value fields take whatever length there is,
// zero included.
bool readField(Tag tag, Reader& r, RadioMessage& m) {
  auto optionalText = [&](std::optional<std::string>& into) {
    // An empty body gives an empty string, not nullopt; encode likewise writes a field for a
    // string that is present but empty.
    auto b = r.take(r.in.size() - r.at);
    into = std::string(b.begin(), b.end());
    return true;
  };
  auto number = [&](std::int64_t& into) {
    if (!r.has(8)) return false;
    into = r.i64();
    return r.done();
  };
  auto oneUuid = [&](Uuid& into) {
    if (!r.has(16)) return false;
    into = r.uuid();
    return r.done();
  };
  switch (tag) {
    case T_PERIPHERAL: return oneUuid(m.peripheral);
    case T_SERVICE: return oneUuid(m.service);
    case T_CHARACTERISTIC: return oneUuid(m.characteristic);
    case T_UUIDS: return readUuids(r, m.uuids) && r.done();
    case T_GATT: return readGatt(r, m.gatt) && r.done();
    case T_PERIPHERALS: return readPeripherals(r, m.peripherals) && r.done();
    case T_VALUE: {
      auto b = r.take(r.in.size() - r.at);
      m.value.assign(b.begin(), b.end());
      return true;
    }
    case T_NAME: return optionalText(m.name);
    case T_LOCAL_NAME: return optionalText(m.localName);
    case T_ERROR: return optionalText(m.error);
    case T_RESTORE_ID: {
      auto b = r.take(r.in.size() - r.at);
      m.restoreId.assign(b.begin(), b.end());
      return true;
    }
    case T_ADDRESS:
      if (!r.has(6)) return false;
      for (auto& b : m.address) b = r.u8();
      return r.done();
    case T_STATE: return number(m.state);
    case T_RSSI: return number(m.rssi);
    case T_MTU: return number(m.mtu);
    case T_CREDITS: return number(m.credits);
    case T_FLAG:
      if (!r.has(1)) return false;
      m.flag = r.u8() != 0;
      return r.done();
    case T_LINK: {
      if (!r.has(24)) return false;
      // Declarators are initialised from left to right, so these reads follow the order in which
      // encode writes the three numbers.
      const std::int64_t intervalUs = r.i64(), packets = r.i64(), credits = r.i64();
      // Numbers the fields cannot hold are refused here; their ranges are checked by inRange.
      constexpr std::int64_t MAX_US = std::numeric_limits<std::int64_t>::max() / 1000;
      // This has to come before the casts: 4294967297 cast to a 32-bit int would become 1 and then
      // pass inRange.
      auto fitsInt = [](std::int64_t v) {
        return v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max();
      };
      // MAX_US leaves a factor of 1000 free, so the interval can be scaled from microseconds to
      // nanoseconds within 64 bits.
      if (intervalUs < -MAX_US || intervalUs > MAX_US || !fitsInt(packets) || !fitsInt(credits)) return false;
      m.link.interval = std::chrono::microseconds(intervalUs);
      m.link.packetsPerInterval = static_cast<int>(packets);
      m.link.credits = static_cast<int>(credits);
      return r.done();
    }
  }
  return true;  // a field of a later version
}

}  // namespace

// The order of fields is free, since decode goes by tag, but the order inside a body is fixed. A
// field left out comes back as its default because decode starts from a fresh RadioMessage; a
// message with nothing but an op is a single byte.
Bytes RadioMessage::encode() const {
  Writer w;
  w.u8(static_cast<std::uint8_t>(op));
  if (!isZero(peripheral)) w.field(T_PERIPHERAL, [&] { w.uuid(peripheral); });
  if (!isZero(service)) w.field(T_SERVICE, [&] { w.uuid(service); });
  if (!isZero(characteristic)) w.field(T_CHARACTERISTIC, [&] { w.uuid(characteristic); });
  if (!uuids.empty()) w.field(T_UUIDS, [&] { writeUuids(w, uuids); });
  if (!gatt.empty()) {
    w.field(T_GATT, [&] {
      w.u16(static_cast<std::uint16_t>(gatt.size()));
      for (auto& s : gatt) {
        w.uuid(s.uuid);
        w.u16(static_cast<std::uint16_t>(s.characteristics.size()));
        for (auto& c : s.characteristics) {
          w.uuid(c.uuid);
          w.u8(c.properties);
        }
      }
    });
  }
  if (!peripherals.empty()) {
    w.field(T_PERIPHERALS, [&] {
      w.u16(static_cast<std::uint16_t>(peripherals.size()));
      for (auto& p : peripherals) {
        w.uuid(p.id);
        w.u8(static_cast<std::uint8_t>(p.state));
        w.u8(p.linked ? 1 : 0);
        w.u8(p.name ? 1 : 0);
        if (p.name) w.text(*p.name);
        writeUuids(w, p.services);
      }
    });
  }
  if (!value.empty()) w.field(T_VALUE, [&] { w.raw(value); });
  auto text = [&](Tag tag, const std::optional<std::string>& s) {
    if (s) w.field(tag, [&] { w.raw(std::span(reinterpret_cast<const std::uint8_t*>(s->data()), s->size())); });
  };
  text(T_NAME, name);
  text(T_LOCAL_NAME, localName);
  text(T_ERROR, error);
  // restoreId is a plain string, so without this test the conversion to optional would count an
  // empty one as present and write it.
  if (!restoreId.empty()) text(T_RESTORE_ID, restoreId);
  if (address != BluetoothAddress{}) w.field(T_ADDRESS, [&] { w.raw(address); });
  if (state) w.field(T_STATE, [&] { w.i64(state); });
  if (rssi) w.field(T_RSSI, [&] { w.i64(rssi); });
  if (mtu) w.field(T_MTU, [&] { w.i64(mtu); });
  if (credits) w.field(T_CREDITS, [&] { w.i64(credits); });
  if (flag) w.field(T_FLAG, [&] { w.u8(1); });
  if (link != LinkModel{}) {
    w.field(T_LINK, [&] {
      // The interval travels in whole microseconds: 7.5 ms goes out as 7500, and any finer
      // remainder is dropped.
      w.i64(std::chrono::duration_cast<std::chrono::microseconds>(link.interval).count());
      w.i64(link.packetsPerInterval);
      w.i64(link.credits);
    });
  }
  // `out` is a member, not a local variable, so without the move it would be copied.
  return std::move(w.out);
}

// decode turns these ops away, so a radioLost or radioJoined never comes out of received bytes.
bool RadioMessage::isTransportOp(RadioOp op) {
  return op == RadioOp::radioLost || op == RadioOp::radioJoined;
}

// Both bounds are inclusive, and a default message passes. Ids, names and the gatt table are not
// looked at here.
bool RadioMessage::inRange() const {
  auto within = [](std::int64_t v, std::int64_t low, std::int64_t high) { return v >= low && v <= high; };
  if (!within(state, 0, MAX_STATE) || !within(rssi, MIN_RSSI, MAX_RSSI) || !within(mtu, 0, MAX_MTU) ||
      !within(credits, 0, MAX_CREDITS) || value.size() > MAX_VALUE) {
    return false;
  }
  if (link.interval < Duration::zero() || link.interval > MAX_LINK_INTERVAL ||
      !within(link.packetsPerInterval, 0, LinkModel::MAX_PACKETS) || !within(link.credits, 0, LinkModel::MAX_CREDITS)) {
    return false;
  }
  // A decoded state comes from one byte and could be as high as 255; an empty list passes.
  return std::all_of(peripherals.begin(), peripherals.end(), [&](const PeripheralInfo& p) {
    return within(p.state, 0, static_cast<int>(PeripheralState::disconnecting));
  });
}

std::optional<RadioMessage> RadioMessage::decode(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > MAX_ENCODED) return std::nullopt;
  Reader r(bytes);
  RadioMessage m;
  // The op is not compared with the known enumerators, so a receiver has to expect values it does
  // not handle.
  m.op = static_cast<RadioOp>(r.u8());
  if (isTransportOp(m.op)) return std::nullopt;
  while (!r.done()) {
    // A field needs at least five bytes, its tag and its length; the body may be empty.
    if (!r.has(5)) return std::nullopt;
    auto tag = static_cast<Tag>(r.u8());
    std::uint32_t len = r.u32();
    if (!r.has(len)) return std::nullopt;
    // A Reader of its own keeps a field from reading into the next one, and `take` has already
    // moved `r` past the body, which is how an unknown tag gets skipped.
    Reader body(r.take(len));
    if (!readField(tag, body, m)) return std::nullopt;
  }
  // Checked after the loop because a tag may occur twice: what counts is the value that remains.
  if (!m.inRange()) return std::nullopt;
  return m;
}

}  // namespace tavro
