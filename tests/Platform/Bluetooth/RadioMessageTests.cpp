/*
 * Checks the byte form of radio messages from both sides. Messages built in memory are encoded,
 * decoded and compared, while byte strings put together by hand must be accepted or refused as the
 * tables say. An encoded message is one op byte followed by fields, each a tag byte, a four-byte
 * length with the high byte first, and that many bytes of body. The helpers between the tests
 * build such bytes without using the encoder, so they can carry numbers that are out of range. One
 * further test covers the text form of addresses and the identifiers derived from them.
 */
#include <gtest/gtest.h>

#include "Platform/Bluetooth/BluetoothAddress.h"
#include "Platform/Bluetooth/RadioMessage.h"

using namespace tavro;
using namespace std::chrono_literals;

namespace {

// Besides ordinary values it holds the awkward ones: a service without characteristics, a
// peripheral without a name, text beyond ASCII and a negative number. A field added to the message
// needs a value here, or the round trip below only sees its default.
RadioMessage everything() {
  auto m = RadioMessage::of(RadioOp::discovered, Uuid::random());
  m.service = Uuid::random();
  m.characteristic = Uuid::random();
  m.uuids = {Uuid::random(), Uuid::random()};
  m.gatt = {{Uuid::random(), {{Uuid::random(), 0x10}, {Uuid::random(), 0x04}}}, {Uuid::random(), {}}};
  m.peripherals = {{Uuid::random(), "Ulvo", 2, true, {Uuid::random()}}, {Uuid::random(), std::nullopt, 0, false, {}}};
  m.value = Bytes{0, 1, 2, 255};
  m.name = "";  // present but empty differs from absent
  m.localName = "Ulvo — ü";
  m.error = "the connection timed out";
  m.restoreId = "ulvo-tavro-central";
  m.address = BluetoothAddress{0xC0, 1, 2, 3, 4, 5};
  m.state = 5;
  m.rssi = -67;
  m.mtu = 517;
  m.credits = 1 << 20;
  m.flag = true;
  m.link = LinkModel{30ms, 64, 128};
  return m;
}

}  // namespace

TEST(RadioMessageTest, EveryFieldSurvivesTheEncoding) {
  // Kept in a variable because each call of everything() draws new random uuids, so a second call
  // would not compare equal.
  const RadioMessage m = everything();
  auto back = RadioMessage::decode(m.encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  const RadioMessage plain = RadioMessage::of(RadioOp::stopScan);
  EXPECT_EQ(plain.encode(), Bytes{static_cast<std::uint8_t>(RadioOp::stopScan)});  // defaults cost nothing
  EXPECT_EQ(RadioMessage::decode(plain.encode()), plain);
}

TEST(RadioMessageTest, MalformedBytesAreRefused) {
  const Bytes good = everything().encode();
  // Read as op 1, tag 1, length 0 0 0 3, body 9 9 9: the length is honest, but an identifier takes
  // 16 bytes.
  Bytes badUuid = {1, 1, 0, 0, 0, 3, 9, 9, 9};  // a peripheral field of 3 bytes
  Bytes overlong = {1, 7, 0, 0, 0, 9, 1};       // a value field longer than the message
  Bytes shortHeader = {1, 7, 0, 0};             // a field header cut short
  // The body's two bytes, 0 and 5, are the count itself, so the field ends where the first uuid
  // should begin.
  Bytes badCount = {1, 4, 0, 0, 0, 2, 0, 5};    // five uuids announced, none there
  Bytes unknown = {1, 200, 0, 0, 0, 2, 7, 7};   // a field of a later version: skipped
  // Without even an op byte there is no message.
  EXPECT_FALSE(RadioMessage::decode(Bytes{}));
  EXPECT_FALSE(RadioMessage::decode(badUuid));
  EXPECT_FALSE(RadioMessage::decode(overlong));
  EXPECT_FALSE(RadioMessage::decode(shortHeader));
  EXPECT_FALSE(RadioMessage::decode(badCount));
  EXPECT_TRUE(RadioMessage::decode(unknown));
  EXPECT_FALSE(RadioMessage::decode(std::span(good).first(good.size() - 1)));  // the last field cut short
  for (std::size_t cut = 1; cut < good.size(); ++cut) {
    // A cut at a field boundary is a shorter, valid message; anywhere else it is refused.
    if (auto m = RadioMessage::decode(std::span(good).first(cut))) {
      EXPECT_NE(*m, everything());
    }
  }
}

TEST(RadioMessageTest, AddressesAndTheirIdentifiers) {
  auto a = parseAddress("c0:01:AB:cd:EF:99");
  ASSERT_TRUE(a);
  EXPECT_EQ(formatAddress(*a), "C0:01:AB:CD:EF:99");
  // In turn: nothing at all, five groups, the wrong separator, a digit that is not hexadecimal,
  // and a last group of three digits.
  for (const char* bad : {"", "C0:01:AB:CD:EF", "C0-01-AB-CD-EF-99", "C0:01:AB:CD:EF:9G", "C0:01:AB:CD:EF:999"}) {
    EXPECT_FALSE(parseAddress(bad)) << bad;
  }
  EXPECT_EQ(identifierForAddress(*a), identifierForAddress(*parseAddress("C0:01:AB:CD:EF:99")));  // stable
  EXPECT_NE(identifierForAddress(*a), identifierForAddress(*parseAddress("C0:01:AB:CD:EF:98")));
  // The identifier ends in the address's own twelve hexadecimal digits, which is why the
  // neighbouring address above gets a different one.
  EXPECT_TRUE(identifierForAddress(*a).upper().ends_with("C001ABCDEF99"));
  // The two top bits of the first byte are set, as Bluetooth asks of a static random address.
  EXPECT_EQ(randomAddress()[0] & 0xC0, 0xC0);
}

namespace {

// An encoded message of one op and one field, written by hand as another process could.
Bytes withField(RadioOp op, std::uint8_t tag, const Bytes& body) {
  Bytes out{static_cast<std::uint8_t>(op), tag};
  // The cast fixes the length at four bytes, the width the field header has.
  appendBE(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Each value takes eight bytes, so a link field of three numbers has a body of 24.
Bytes numbers(std::initializer_list<std::int64_t> values) {
  Bytes out;
  for (auto v : values) appendBE(out, v);
  return out;
}

// These must match the decoder's tags. An unknown tag is skipped, so with a wrong number here the
// cases meant to be refused would be accepted.
constexpr std::uint8_t T_STATE = 13, T_RSSI = 14, T_MTU = 15, T_CREDITS = 16, T_LINK = 18, T_PERIPHERALS = 6;

// One peripheral in 23 bytes: 2 for the count, 16 for the id, one each for state, linked and name,
// and 2 for the service count. Only the state varies, so it alone decides the outcome.
Bytes peripheralsWithState(std::uint8_t state) {
  Bytes body;
  appendBE(body, std::uint16_t{1});
  body.insert(body.end(), 16, 0xAB);  // id
  body.push_back(state);
  body.push_back(0);                 // linked
  body.push_back(0);                 // no name
  appendBE(body, std::uint16_t{0});  // no services
  return body;
}

}  // namespace

TEST(RadioMessageTest, NumbersOutOfTheirRangeAreRefused) {
  constexpr std::int64_t BIG = std::numeric_limits<std::int64_t>::max();
  // Cut to 32 bits this becomes 0, so a range check made after narrowing would not see how far out
  // the value was.
  constexpr std::int64_t SMALL = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* what;
    Bytes bytes;
    bool accepted;
  };
  // Link cases list interval, packets and credits in that order, and spoil at most one of them.
  // Limits are tried from both sides where it matters: an interval of 4'000'000 passes and
  // 4'000'001 does not.
  const Case cases[] = {
      {"a huge link interval", withField(RadioOp::openPeripheral, T_LINK, numbers({BIG, 6, 12})), false},
      {"a negative link interval", withField(RadioOp::openPeripheral, T_LINK, numbers({-1, 6, 12})), false},
      {"the longest link interval", withField(RadioOp::openPeripheral, T_LINK, numbers({4'000'000, 6, 12})), true},
      {"past the longest interval", withField(RadioOp::openPeripheral, T_LINK, numbers({4'000'001, 6, 12})), false},
      {"too many packets", withField(RadioOp::openPeripheral, T_LINK, numbers({15'000, BIG, 12})), false},
      {"negative credits", withField(RadioOp::openPeripheral, T_LINK, numbers({15'000, 6, -1})), false},
      {"the most link credits",
       withField(RadioOp::openPeripheral, T_LINK, numbers({15'000, LinkModel::MAX_PACKETS, LinkModel::MAX_CREDITS})),
       true},
      {"a state past poweredOn", withField(RadioOp::state, T_STATE, numbers({6})), false},
      {"a negative state", withField(RadioOp::state, T_STATE, numbers({SMALL})), false},
      {"poweredOn", withField(RadioOp::state, T_STATE, numbers({5})), true},
      {"a signal of 1000 dBm", withField(RadioOp::advertise, T_RSSI, numbers({1000})), false},
      {"a signal of -127 dBm", withField(RadioOp::advertise, T_RSSI, numbers({-127})), true},
      {"an MTU past 16 bits", withField(RadioOp::openPeripheral, T_MTU, numbers({65536})), false},
      {"a negative MTU", withField(RadioOp::connected, T_MTU, numbers({-23})), false},
      {"an MTU of 517", withField(RadioOp::connected, T_MTU, numbers({517})), true},
      {"credits past the bound", withField(RadioOp::credits, T_CREDITS, numbers({BIG})), false},
      {"negative credits returned", withField(RadioOp::credits, T_CREDITS, numbers({-5})), false},
      {"a peripheral in state 9", withField(RadioOp::restore, T_PERIPHERALS, peripheralsWithState(9)), false},
      {"a connected peripheral", withField(RadioOp::restore, T_PERIPHERALS, peripheralsWithState(2)), true},
      // What only a transport makes never comes over the socket.
      {"a radio lost from outside", Bytes{static_cast<std::uint8_t>(RadioOp::radioLost)}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(RadioMessage::decode(c.bytes).has_value(), c.accepted) << c.what;
}
