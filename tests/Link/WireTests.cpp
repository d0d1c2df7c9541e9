/*
 * Pins down the results of the Wire helpers with fixed tables and literals: packet budgets, op
 * names and classes, service ids, JSON in both directions, typed field readers and big-endian
 * integers. The tests share no state and can run in any order. The common rule is that bad input
 * gives an empty object or an absent value, so callers check the result instead of catching
 * errors.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Link/Wire.h"

using namespace tavro;

TEST(WireTest, BudgetTable) {
  // The budget is the MTU less 7, held between 16 and 508: 100 gives 93, 20 would give 13 and is
  // raised to 16, 517 would give 510 and is cut to 508. Taking 7 from LOWEST or LOWEST + 2 leaves
  // the range of int, so the low bound has to apply before the subtraction.
  constexpr int LOWEST = std::numeric_limits<int>::min(), HIGHEST = std::numeric_limits<int>::max();
  const std::pair<int, int> cases[] = {{0, 16},    {20, 16},   {23, 16},   {100, 93},  {185, 178},
                                       {247, 240}, {512, 505}, {515, 508}, {517, 508}, {600, 508}};
  // MTUs no link has, from a caller's arithmetic: never an overflow.
  const std::pair<int, int> extremes[] = {{-1, 16}, {LOWEST, 16}, {LOWEST + 2, 16}, {HIGHEST, 508}};
  for (auto [mtu, want] : cases) EXPECT_EQ(Wire::budget(mtu), want) << "mtu " << mtu;
  for (auto [mtu, want] : extremes) EXPECT_EQ(Wire::budget(mtu), want) << "mtu " << mtu;
}

TEST(WireTest, NamesOfTypesAndOthers) {
  EXPECT_EQ(Wire::name(33), "FINAL");
  EXPECT_EQ(Wire::name(1), "HELLO");
  EXPECT_EQ(Wire::name(0x54), "CAM_ACK");
  EXPECT_EQ(Wire::name(0x67), "PHONE_ICON_GET");
  // An op without a name shows as two lower-case hex digits, padded with a zero.
  EXPECT_EQ(Wire::name(0), "op:0x00");
  EXPECT_EQ(Wire::name(6), "op:0x06");
  EXPECT_EQ(Wire::name(255), "op:0xff");
  int named = 0;
  // rfind with position 0 matches only at the start, so this counts the ops whose name is not the
  // "op:" fallback. Naming another op changes the total below.
  for (int op = 0; op < 256; ++op) named += Wire::name(static_cast<std::uint8_t>(op)).rfind("op:", 0) != 0;
  EXPECT_EQ(named, 47);
}

TEST(WireTest, SheddableAndBinaryClassification) {
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and never end the loop.
  for (int op = 0; op < 256; ++op) {
    auto o = static_cast<std::uint8_t>(op);
    EXPECT_EQ(Wire::isSheddable(o), op == 18 || op == 36 || op == 86) << op;
    // Each sheddable op is also binary; 104 is binary but must not be shed.
    EXPECT_EQ(Wire::isBinary(o), op == 18 || op == 36 || op == 86 || op == 104) << op;
  }
}

TEST(WireTest, ServiceUuids) {
  EXPECT_EQ(Wire::service().lower(), "70657861-6c2d-6c69-6e6b-000000000001");
  EXPECT_EQ(Wire::charUp().lower(), "70657861-6c2d-6c69-6e6b-000000000002");
  EXPECT_EQ(Wire::charDown().lower(), "70657861-6c2d-6c69-6e6b-000000000003");
}

TEST(WireTest, ParseGivesAnObjectOrNothing) {
  // Valid JSON of another kind, broken JSON and a true empty object all come out alike, so a
  // caller cannot tell them apart.
  const char* empties[] = {"", "[1,2]", "null", "42", "\"text\"", "not json", "{\"a\":", "{}"};
  for (const char* text : empties) {
    auto d = Wire::parse(toBytes(text));
    EXPECT_TRUE(d.is_object()) << text;
    EXPECT_TRUE(d.empty()) << text;
  }
  auto d = Wire::parse(toBytes(R"({"name":"Ulvo","n":2})"));
  EXPECT_EQ(d.size(), 2u);
  EXPECT_EQ(Wire::text(d, "name"), "Ulvo");
}

TEST(WireTest, ParseRefusesHugeAndDeepInput) {
  std::string deep(100, '[');
  // This nests 101 levels, the object and 100 arrays, and is refused; the next text has 61 and
  // passes. The exact limit between them is not tested here.
  deep = "{\"a\":" + deep + std::string(100, ']') + "}";
  EXPECT_TRUE(Wire::parse(toBytes(deep)).empty());
  std::string okDepth = "{\"a\":" + std::string(60, '[') + std::string(60, ']') + "}";
  EXPECT_EQ(Wire::parse(toBytes(okDepth)).size(), 1u);
  // Brackets inside strings do not count.
  std::string inString = "{\"a\":\"" + std::string(200, '[') + "\"}";
  EXPECT_EQ(Wire::parse(toBytes(inString)).size(), 1u);
  // The text inside fills the limit by itself, and the 8 bytes around it take the input over.
  std::string big = "{\"a\":\"" + std::string(Wire::maxParseBytes, 'x') + "\"}";
  EXPECT_TRUE(Wire::parse(toBytes(big)).empty());
}

TEST(WireTest, JsonWritesCompactOrEmptyObject) {
  EXPECT_EQ(toText(Wire::json(Wire::Dict::object())), "{}");
  Wire::Dict d = {{"type", "hello"}, {"ver", 1}};
  EXPECT_EQ(toText(Wire::json(d)), R"({"type":"hello","ver":1})");
  EXPECT_EQ(Wire::parse(Wire::json(d)), d);
  // JSON has no form for these values. One of them, however deep, empties the whole result, so
  // even the good "ok" field is not sent.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(toText(Wire::json({{"ok", 1}, {"x", {{"deep", {1.0, bad}}}}})), "{}");
  }
  EXPECT_EQ(toText(Wire::json({{"bad", std::string("\xff\xfe")}})), "{}");
  EXPECT_EQ(toText(Wire::json(Wire::Dict::array())), "{}");
}

TEST(WireTest, ReadersTakeOneKindWithNumbersAsOne) {
  auto d = Wire::parse(toBytes(R"({"i":2,"r":2.0,"h":2.5,"t":"2","b":true,"z":0,"o":{},"a":[1],"big":1e300})"));
  EXPECT_EQ(Wire::integer(d, "i"), 2);
  // A real with no fraction passes as an integer, while 2.5 is absent rather than rounded and
  // 1e300 is whole but beyond 64 bits.
  EXPECT_EQ(Wire::integer(d, "r"), 2);
  EXPECT_FALSE(Wire::integer(d, "h"));
  EXPECT_FALSE(Wire::integer(d, "t"));
  EXPECT_FALSE(Wire::integer(d, "big"));
  EXPECT_EQ(Wire::real(d, "i"), 2.0);
  EXPECT_EQ(Wire::real(d, "h"), 2.5);
  EXPECT_FALSE(Wire::text(d, "i"));
  EXPECT_EQ(Wire::text(d, "t"), "2");
  EXPECT_EQ(Wire::boolean(d, "b"), true);
  // Booleans and numbers cross over in part: 0 reads as false and true reads as 1, but 2 is no
  // boolean.
  EXPECT_EQ(Wire::boolean(d, "z"), false);
  EXPECT_FALSE(Wire::boolean(d, "i"));
  EXPECT_EQ(Wire::integer(d, "b"), 1);
  EXPECT_TRUE(Wire::object(d, "o"));
  EXPECT_FALSE(Wire::object(d, "a"));
  EXPECT_TRUE(Wire::array(d, "a"));
  EXPECT_FALSE(Wire::text(d, "missing"));
}

TEST(WireTest, BigEndianHelpers) {
  Bytes b;
  appendBE<std::int16_t>(b, -2);
  appendBE<std::uint16_t>(b, 0x1234);
  appendBE<std::int32_t>(b, 1);
  appendBE<std::int32_t>(b, -1);
  EXPECT_EQ(b, (Bytes{0xFF, 0xFE, 0x12, 0x34, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF}));

  Bytes four = {0x01, 0x02, 0x03, 0x04};
  // Two bytes from offset 3 would need a fifth byte, so the result is absent; offset 2 is the last
  // that fits.
  EXPECT_FALSE(readBE<std::uint16_t>(four, 3));
  EXPECT_FALSE(readBE<std::uint16_t>(four, -1));
  EXPECT_EQ(readBE<std::uint16_t>(four, 2), 0x0304);
  EXPECT_EQ(readBE<std::int16_t>(Bytes{0xFF, 0xFE}, 0), -2);
  EXPECT_EQ(readBE<std::int32_t>(b, 8), -1);
  // A slice reads from its own first byte.
  std::span<const std::uint8_t> slice(four.data() + 1, 3);
  EXPECT_EQ(readBE<std::uint16_t>(slice, 0), 0x0203);
  EXPECT_FALSE(readBE<std::uint16_t>(slice, 2));
}

TEST(WireTest, NumbersThatDoNotFitTheKindAskedForAreAbsent) {
  auto d = Wire::parse(toBytes(R"({"u64":18446744073709551615,"two63":9223372036854775808,)"
                               R"("max":9223372036854775807,"odd53":9007199254740993})"));
  EXPECT_FALSE(Wire::integer(d, "u64"));
  EXPECT_FALSE(Wire::integer(d, "two63"));
  EXPECT_EQ(Wire::integer(d, "max"), std::numeric_limits<std::int64_t>::max());
  // 2^53 + 1 has no exact double and would turn into 2^53, so the real reader gives nothing. 2^63
  // is a power of two and exact as a double, though one too large for a signed 64-bit integer.
  EXPECT_FALSE(Wire::real(d, "odd53"));
  EXPECT_EQ(Wire::integer(d, "odd53"), 9007199254740993);
  EXPECT_EQ(Wire::real(d, "two63"), 9223372036854775808.0);
}
