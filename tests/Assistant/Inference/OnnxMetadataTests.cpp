/*
 * Writes small protobuf files byte by byte and checks how OnnxMetadata reads the key and value
 * pairs of an ONNX model. The builders stack up: varint and tag make lenField, and lenField makes
 * entry, the metadata record in field 14. The tests cover ordinary and odd entries, damaged files
 * whose failure text names the byte position, files that cannot be read, and the accessors that
 * turn values into numbers. One test also measures how much of a large model is read.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <system_error>

#include "Assistant/Inference/DomainError.h"
#include "Assistant/Inference/OnnxMetadata.h"
#include "SpeechFixtures.h"
#include "TestFiles.h"

using namespace tavro;
using namespace tavro::test;

namespace {

// Protobuf parts for hand-made model files.
Bytes varint(std::uint64_t v) {
  Bytes out;
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    out.push_back(v ? (b | 0x80) : b);
  } while (v);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Fields up to 15 fit in one byte, as 14 * 8 + 2 = 114 does. The positions expected in the failure
// table count on that.
Bytes tag(int field, int wire) {
  return varint(static_cast<std::uint64_t>(field) * 8 + static_cast<std::uint64_t>(wire));
}

Bytes lenField(int field, const Bytes& body) {
  return cat({tag(field, 2), varint(body.size()), body});
}

// Within an entry, field 1 is the key and field 2 the value.
Bytes entry(const std::string& key, const std::string& value) {
  return lenField(14, cat({lenField(1, toBytes(key)), lenField(2, toBytes(value))}));
}

class OnnxMetadataTest : public ::testing::Test {
 protected:
  OnnxMetadata::Dict readBytes(const Bytes& data) {
    writeBytes(dir_.path() / "m.onnx", data);
    return OnnxMetadata::read(dir_.path() / "m.onnx");
  }
  // Just the reader's own Failure is caught; any other exception escapes and fails the test.
  std::string failure(const Bytes& data) {
    try {
      readBytes(data);
    } catch (const OnnxMetadata::Failure& f) {
      return f.what();
    }
    return "no failure";
  }
  TempFolder dir_;
};

// Bytes this process has read with read(2) and friends so far.
std::int64_t bytesRead() {
  // Where this file does not exist the result is -1, and the caller then leaves out its check. The
  // rchar figure counts bytes asked for through read calls, even when they come from the page
  // cache.
  std::ifstream io("/proc/self/io");
  std::string key;
  std::int64_t value = -1;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

}  // namespace

TEST_F(OnnxMetadataTest, PropertiesBehindFiftyMegabytesOfWeightsCostAFewChunks) {
  fs::path model = fixture("metadata/big_metadata.onnx");
  ASSERT_GT(fs::file_size(model), 50'000'000u);
  const std::int64_t before = bytesRead();
  OnnxMetadata::Dict meta = OnnxMetadata::read(model);
  const std::int64_t after = bytesRead();
  EXPECT_EQ(meta.at("vocab_size"), "32");
  EXPECT_EQ(meta.at("model_type"), "ctc");
  EXPECT_EQ(meta.size(), 4u);
  if (before >= 0) {
    // 262144 bytes against a file of more than fifty million: the weights have to be skipped by
    // moving the position, not by reading through them.
    EXPECT_LT(after - before, 4 * 65536);
  }
  EXPECT_EQ(OnnxMetadata::intValue(meta, "blank_id"), 0);
  EXPECT_EQ(OnnxMetadata::floats(meta, "neg_mean"), (std::vector<float>{-1.5f, 2.0f, 3.25f}));
}

TEST_F(OnnxMetadataTest, EntriesDecodeWithTheirQuirks) {
  Bytes noKey = lenField(14, lenField(2, toBytes("orphan")));
  Bytes emptyEntry = cat({tag(14, 2), varint(0)});
  // 0xFF and the cut-off 0xC3 are not valid UTF-8, and each turns into U+FFFD, the bytes EF BF BD,
  // instead of failing the file.
  Bytes badUtf8 = lenField(14, cat({lenField(1, toBytes("k\xFF")), lenField(2, toBytes("v\xC3"))}));
  Bytes varintEntry = cat({tag(14, 0), varint(5)});  // field 14 as a varint is just passed over
  // Eleven bytes are more than a 64-bit varint needs. Inside an entry this is passed over, whereas
  // at the top level the failure table expects an error for the same bytes.
  Bytes longVarintInEntry = lenField(
      14, cat({tag(3, 0), Bytes(10, 0xFF), Bytes{0x01}, lenField(1, toBytes("v")), lenField(2, toBytes("x"))}));
  // Key "a" comes twice to show that the later value wins. The fixed-width fields at the end, of 8
  // and 4 bytes, have to be stepped over.
  Bytes data = cat({tag(1, 0), varint(8), lenField(7, Bytes(300, 0xAB)), entry("a", "1"), entry("a", "2"), noKey,
                    varintEntry, badUtf8, longVarintInEntry, tag(5, 1), Bytes(8, 0), tag(6, 5), Bytes(4, 0)});
  OnnxMetadata::Dict meta = readBytes(data);
  EXPECT_EQ(meta.at("a"), "2");
  EXPECT_EQ(meta.at("k\xEF\xBF\xBD"), "v\xEF\xBF\xBD");
  EXPECT_EQ(meta.at("v"), "x");
  EXPECT_EQ(meta.size(), 4u);
  EXPECT_EQ(meta.at(""), "orphan");

  EXPECT_TRUE(readBytes({}).empty());
  EXPECT_TRUE(readBytes(cat({tag(1, 0), varint(7), lenField(7, Bytes(10, 1))})).empty());
  // An entry without content still counts, as an empty key with an empty value.
  EXPECT_EQ(readBytes(emptyEntry), (OnnxMetadata::Dict{{"", ""}}));
}

TEST_F(OnnxMetadataTest, FailureTable) {
  Bytes good = entry("key", "value");
  // The entry is 14 bytes: tag, length and a body of 12. Three bytes short, the body of 12 cannot
  // be read at position 2.
  Bytes cutInside = Bytes(good.begin(), good.end() - 3);
  // This length takes ten bytes as a varint, so with the one-byte tag the body would begin at
  // position 11.
  const std::uint64_t huge = std::uint64_t(1) << 63;
  struct Case {
    Bytes data;
    std::string failure;
  };
  const Case cases[] = {
      {cutInside, "truncated(\"read " + std::to_string(good.size() - 2) + " at 2\")"},
      {cat({good, tag(14, 2)}), "truncated(\"eof at " + std::to_string(good.size() + 1) + "\")"},
      {Bytes{0x80}, "truncated(\"eof at 1\")"},
      {cat({tag(2, 3)}), "badWire(3)"},
      {cat({tag(2, 7)}), "badWire(7)"},
      {lenField(14, tag(1, 4)), "badWire(4)"},
      {cat({Bytes(10, 0xFF), Bytes{0x01}}), "truncated(\"varint\")"},
      {cat({tag(5, 1), Bytes(3, 0)}), "truncated(\"skip 8 at 1\")"},
      {cat({tag(7, 2), varint(100), Bytes(5, 0)}), "truncated(\"skip 100 at 2\")"},
      {lenField(14, cat({tag(1, 2), varint(9), toBytes("ab")})), "truncated(\"entry string\")"},
      {lenField(14, Bytes{0x08, 0x80}), "truncated(\"entry\")"},
      // Lengths no file can hold fail as truncations instead of overflowing the position.
      {cat({tag(7, 2), varint(huge)}), "truncated(\"skip " + std::to_string(huge) + " at 11\")"},
      {cat({tag(7, 2), varint(~std::uint64_t(0))}), "truncated(\"skip 18446744073709551615 at 11\")"},
      {cat({tag(14, 2), varint(huge)}), "truncated(\"read " + std::to_string(huge) + " at 11\")"},
      {lenField(14, cat({tag(1, 2), varint(~std::uint64_t(0))})), "truncated(\"entry string\")"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(c.data), c.failure);
}

TEST_F(OnnxMetadataTest, UnopenableFileIsThePlatformsError) {
  EXPECT_THROW(OnnxMetadata::read(dir_.path() / "missing.onnx"), std::system_error);
}

TEST_F(OnnxMetadataTest, AFifoIsRefusedWithoutWaitingForAWriter) {
  const fs::path fifo = dir_.path() / "fifo.onnx";
  ASSERT_TRUE(makeFifo(fifo));
  std::string error;
  // Opening a FIFO for reading normally waits for a writer, and none comes here. The time limit
  // turns such a hang into a failed check.
  EXPECT_TRUE(endsWithin(std::chrono::seconds(5), fifo, [&] {
    try {
      OnnxMetadata::read(fifo);
    } catch (const DomainError& e) {
      error = e.what();
    }
  }));
  EXPECT_EQ(error, fifo.string() + ": not a regular file");
}

TEST(OnnxMetadataAccessors, IntegersAndFloatLists) {
  // A no-break space around a number is trimmed like a blank or a tab, but a line feed is not, so
  // "line" is no integer. "big" is 2^63, one more than a signed 64-bit integer holds.
  OnnxMetadata::Dict meta{{"spaced", " \t42\xC2\xA0"},
                          {"plus", "+7"},
                          {"neg", "-3"},
                          {"dot", "4.0"},
                          {"empty", ""},
                          {"line", "5\n"},
                          {"big", "9223372036854775808"},
                          {"signs", "+-1"},
                          {"list", " 1.5, -2e1,,x, 3 ,"},
                          {"commas", ",,,"}};
  EXPECT_EQ(OnnxMetadata::intValue(meta, "spaced"), 42);
  EXPECT_EQ(OnnxMetadata::intValue(meta, "plus"), 7);
  EXPECT_EQ(OnnxMetadata::intValue(meta, "neg"), -3);
  for (const char* bad : {"dot", "empty", "line", "big", "signs", "absent"}) {
    SCOPED_TRACE(bad);
    try {
      OnnxMetadata::intValue(meta, bad);
      ADD_FAILURE();
    } catch (const DomainError& e) {
      EXPECT_EQ(e.domain(), "OnnxMetadata");
      EXPECT_EQ(e.code(), 1);
      EXPECT_EQ(std::string(e.what()), std::string("metadata '") + bad + "' missing");
    }
    // The default stands in for a malformed value as well as for an absent key.
    EXPECT_EQ(OnnxMetadata::intValue(meta, bad, -9), -9);
  }
  // Items are trimmed one by one, and those that are empty or not a number are left out without an
  // error.
  EXPECT_EQ(OnnxMetadata::floats(meta, "list"), (std::vector<float>{1.5f, -20.0f, 3.0f}));
  EXPECT_TRUE(OnnxMetadata::floats(meta, "commas").empty());
  // A key present with an empty value gives an empty list, while a missing key throws.
  EXPECT_TRUE(OnnxMetadata::floats(meta, "empty").empty());
  EXPECT_THROW(OnnxMetadata::floats(meta, "absent"), DomainError);
}
