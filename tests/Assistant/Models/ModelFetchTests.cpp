/*
 * Checks the rules by which a model file is fetched in pieces and joined again. The offset already
 * reached decides the range to request, the Content-Range of the answer tells where the server
 * began, and commit compares the two before it writes the landed body into the part file. The
 * rules are tested directly, mostly as tables of inputs and results, without a server; the commit
 * tests work on real files in the fixture's folders. The fallback SHA-256 is first held against
 * known digests and then serves as the reference for the file digest.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include "Assistant/Models/ModelFetch.h"
#include "Assistant/Models/SHA256Fallback.h"
#include "ModelsFixture.h"
#include "Platform/Storage/Files.h"

using namespace tavro;
using namespace tavro::test;
namespace fs = std::filesystem;
using Failure = ModelFetch::Failure;
using Range = ModelFetch::Range;

namespace {

constexpr std::int64_t MiB = 1048576;

// Two lower-case digits a byte, high half first, the form in which the expected digests are
// written.
std::string hex(const std::vector<std::uint8_t>& d) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : d) out += std::string{digits[b >> 4], digits[b & 15]};
  return out;
}

std::string fileText(const fs::path& p) {
  auto b = readWholeFile(p);
  // The marker keeps a missing file apart from an empty one when contents are compared.
  return b ? std::string(b->begin(), b->end()) : std::string("<none>");
}

}  // namespace

// Both ends of a range are inclusive, and the end is capped at the last byte: from 314572800 a
// chunk of 268435456 ends at 583008255. A segment that fits in one chunk is requested without a
// range when nothing of it is there yet, so 100 bytes give none and 101 give 0 to 99. With a size
// of zero or less the end is unknown, so a resumed request stays open-ended.
TEST(ModelFetchTest, RangesOfTheNextRequest) {
  const struct {
    std::int64_t segSize, skip, chunk;
    std::optional<Range> expected;
  } cases[] = {
      {629145600, 0, 268435456, Range{0, 268435455}},
      {629145600, 268435456, 268435456, Range{268435456, 536870911}},
      {629145600, 536870912, 268435456, Range{536870912, 629145599}},
      {629145600, 314572800, 268435456, Range{314572800, 583008255}},
      {629145600, 583008256, 268435456, Range{583008256, 629145599}},
      {104857600, 0, 268435456, std::nullopt},
      {104857600, 1000, 268435456, Range{1000, 104857599}},
      {100, 0, 100, std::nullopt},
      {101, 0, 100, Range{0, 99}},
      {0, 5000, 268435456, Range{5000, std::nullopt}},
      {0, 0, 268435456, std::nullopt},
      {-1, 7, 10, Range{7, std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ModelFetch::range(c.segSize, c.skip, c.chunk), c.expected) << c.segSize << " " << c.skip;
  }
  // The chunk is a static that tests may assign, so this reads the default only while nothing has
  // left it changed.
  EXPECT_EQ(ModelFetch::chunk, 268435456);
  EXPECT_EQ(ModelFetch::rangeHeader(0, 268435455), "bytes=0-268435455");
  EXPECT_EQ(ModelFetch::rangeHeader(5000, std::nullopt), "bytes=5000-");
}

TEST(ModelFetchTest, TheStartOfAContentRange) {
  const struct {
    std::optional<std::string> header;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"bytes 1000-1999/5000", 1000},
      {"  \tBytes 1000-1999/5000", 1000},
      {"BYTES\t  42-/*", 42},
      {"\u00a0bytes 7-9/10\u3000", 7},
      {"bytes */5000", std::nullopt},
      {"items 0-9/10", std::nullopt},
      {"bytes=100-199", std::nullopt},
      {"bytes", std::nullopt},
      {"bytes 9223372036854775807-", INT64_MAX},
      {"bytes 9223372036854775808-", std::nullopt},
      {"bytes \u0663\u0664-", std::nullopt},  // digits, but not ASCII ones
      {"bytes 12\u0663-", std::nullopt},
      {"\nbytes 5-6/7", std::nullopt},  // line breaks are not trimmed
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ModelFetch::contentRangeStart(c.header), c.expected) << c.header.value_or("<none>");
  }
}

// An entry without parts becomes one segment at 0 with its own asset, size and hash. With parts,
// each offset is the sum of the sizes before it: 0, then 100, then 100 + 50 = 150. A part of size
// 0 still gets its segment.
TEST(ModelFetchTest, SegmentsOfAnEntry) {
  PhoneModels::Item whole{"a.bin", "a.onnx", "", "ff", 500, true, {}};
  EXPECT_EQ(ModelFetch::segments(whole), (std::vector<ModelFetch::Segment>{{{"a.bin", 500, "ff"}, 0}}));
  PhoneModels::Item split{"a.bin", "a.onnx", "", "ff", 150, true, {{"p0", 100, "x"}, {"p1", 50, "y"}, {"p2", 0, ""}}};
  EXPECT_EQ(ModelFetch::segments(split),
            (std::vector<ModelFetch::Segment>{{{"p0", 100, "x"}, 0}, {{"p1", 50, "y"}, 100}, {{"p2", 0, ""}, 150}}));
}

// Sizes in the no-space text are whole units of 1048576 bytes, rounded down: 1610612736 gives
// 1536, while 1048575 gives 0.
TEST(ModelFetchTest, FailureTexts) {
  const struct {
    Failure failure;
    std::string text;
  } cases[] = {
      {Failure::http(416, "model.bin"), "HTTP 416 for model.bin"},
      {Failure::http(0, "a"), "HTTP 0 for a"},
      {Failure::badRange("model.bin", 268435456, 0), "model.bin: asked for byte 268435456, server sent from 0"},
      {Failure::gap("model.bin.part", 1000, 268435456), "model.bin.part is 1000 B, cannot write at 268435456"},
      {Failure::wrongSize("a/b.onnx", 5, -1), "a/b.onnx is 5 B, manifest says -1"},
      {Failure::checksum("a/b.onnx"), "a/b.onnx failed its checksum"},
      {Failure::install("b.onnx"), "could not install b.onnx"},
      {Failure::noSpace("model.bin", 1610612736), "Not enough free space (model.bin: 1536 MB)"},
      {Failure::noSpace("model.bin", 1048575), "Not enough free space (model.bin: 0 MB)"},
      {Failure::noProgress("p1"), "no bytes received for p1"},
      {Failure::cancelled(), "cancelled"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.failure.description(), c.text);
    EXPECT_EQ(std::string(c.failure.what()), c.text);
  }
}

using CommitTest = ModelsFixture;

// Where a landed body goes, and which answers are refused with the part file left as it was.
TEST_F(CommitTest, CommitRules) {
  // Here at is the segment's start within the part file, and skip is how much of the segment is
  // already there. A 206 continues at at + skip, so 2 + 4 writes at byte 6, and its Content-Range
  // start must equal skip alone, since the server counts from the start of its own asset. A 200
  // carries the whole segment and is written at at, whatever Content-Range says.
  const struct {
    const char* name;
    std::int64_t partBefore;  // -1: no part file
    std::int64_t at, skip;
    int status;
    std::optional<std::int64_t> crStart;
    std::string expected;  // the part file afterwards
    std::optional<std::string> failure;
  } cases[] = {
      {"first range moves into place", -1, 0, 0, 206, 0, "BODY", {}},
      {"offset 0 replaces the part file", 6, 0, 0, 200, {}, "BODY", {}},
      {"206 at at + skip", 6, 2, 4, 206, 4, "aaaaaaBODY", {}},
      {"206 without Content-Range", 6, 2, 4, 206, {}, "aaaaaaBODY", {}},
      {"206 cuts what lay past the offset", 9, 2, 4, 206, 4, "aaaaaaBODY", {}},
      {"200 for a second part writes at at", 9, 3, 4, 200, 99, "aaaBODY", {}},
      {"a wrong start", 6, 2, 4, 206, 0, "aaaaaa", "model.bin: asked for byte 4, server sent from 0"},
      {"416", 6, 2, 4, 416, {}, "aaaaaa", "HTTP 416 for model.bin"},
      {"no HTTP response", 6, 0, 6, 0, {}, "aaaaaa", "HTTP 0 for model.bin"},
      {"a gap", 3, 0, 268435456, 206, {}, "aaa", "x.onnx.part is 3 B, cannot write at 268435456"},
  };
  for (const auto& c : cases) {
    const fs::path part = root / "m" / "x.onnx.part";
    const fs::path src = home.path() / "landed";
    std::error_code ec;
    // Each row starts without the folder, so the first one also needs commit to create it.
    fs::remove_all(root / "m", ec);
    if (c.partBefore >= 0) put("m/x.onnx.part", static_cast<std::size_t>(c.partBefore), 'a');
    writeText(src, "BODY");
    try {
      std::int64_t size = ModelFetch::commit(src, part, c.at, c.skip, c.status, c.crStart, "model.bin");
      EXPECT_FALSE(c.failure.has_value()) << c.name;
      // The result is the size of the whole part file, not of the body: six old bytes and BODY
      // give 10.
      EXPECT_EQ(size, static_cast<std::int64_t>(c.expected.size())) << c.name;
      EXPECT_FALSE(fs::exists(src)) << c.name;
    } catch (const Failure& f) {
      // A throw in a row that expects success fails here too, as its expected failure is empty.
      EXPECT_EQ(std::optional<std::string>(f.description()), c.failure) << c.name;
      EXPECT_TRUE(fs::exists(src)) << c.name << ": the landed file is the session's to discard";
    }
    EXPECT_EQ(fileText(part), c.expected) << c.name;
  }
}

// Offset 0 would replace the part file, so a missing source has to be noticed before the old bytes
// are given up.
TEST_F(CommitTest, ALandedFileThatIsGoneLeavesThePartFileAsItWas) {
  const fs::path part = put("m/x.onnx.part", 6, 'a');
  EXPECT_THROW(ModelFetch::commit(home.path() / "gone", part, 0, 0, 200, std::nullopt, "model.bin"),
               fs::filesystem_error);
  EXPECT_EQ(fileText(part), "aaaaaa");
}

// A full disk while the body is copied is a failure, and the part file keeps exactly the bytes
// before the write offset.
TEST_F(CommitTest, AWriteThatFailsCutsThePartFileBackToTheOffset) {
  // The body would reach from 2 MiB to 5 MiB, past the 4 MiB limit set below, so the write fails
  // partway. The part file must end at 2 MiB: neither the new bytes nor its own old third MiB may
  // remain.
  const fs::path part = put("m/x.onnx.part", 3 * MiB, 'a');
  const fs::path src = put("landed", 3 * MiB, 'b');
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // The default action of this signal ends the process; once it is ignored, the write returns an
  // error that commit can report.
  auto previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, which lets the process raise it again afterwards. It holds for
  // every file the process writes, so it is restored before the results are checked.
  small.rlim_cur = 4 * MiB;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  bool failed = false;
  try {
    ModelFetch::commit(src, part, 0, 2 * MiB, 206, 2 * MiB, "model.bin");
  } catch (const fs::filesystem_error& e) {
    failed = true;
    EXPECT_EQ(e.code(), std::errc::file_too_large);
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, previous);
  EXPECT_TRUE(failed);
  EXPECT_EQ(PhoneModels::fileSize(part), 2 * MiB);
  EXPECT_TRUE(fs::exists(src));
}

TEST(SHA256FallbackTest, DigestsOfTheStandardMessages) {
  const auto abc = toBytes("abc");
  SHA256Fallback whole;
  whole.update(abc);
  EXPECT_EQ(hex(whole.finalize()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Feeding single bytes must give the same digest as one call, which shows that input short of a
  // block is kept between updates.
  SHA256Fallback bytewise;
  for (std::uint8_t b : abc) bytewise.update(std::span<const std::uint8_t>(&b, 1));
  EXPECT_EQ(hex(bytewise.finalize()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(SHA256Fallback{}.finalize()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Two blocks, fed across the block boundary.
  const auto two = toBytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
  // The message has 56 bytes; the end marker and the 8-byte length bring it to 65, one more than a
  // block holds, so the padding spills into the second block.
  SHA256Fallback split;
  split.update(std::span<const std::uint8_t>(two.data(), 50));
  split.update(std::span<const std::uint8_t>(two.data() + 50, two.size() - 50));
  EXPECT_EQ(hex(split.finalize()), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST_F(CommitTest, TheFileDigestMatchesTheFallbackAndFailsForAMissingFile) {
  // The extra 17 bytes leave an incomplete last block, so the end of the file is tested along with
  // the full blocks.
  Bytes data(3 * MiB + 17);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  writeFileAtomically(root / "d.bin", data);
  SHA256Fallback reference;
  reference.update(data);
  EXPECT_EQ(PhoneModels::sha256(root / "d.bin"), hex(reference.finalize()));
  // A file that cannot be read is reported as an install failure, with the file name alone and not
  // its path.
  try {
    PhoneModels::sha256(root / "gone.bin");
    ADD_FAILURE();
  } catch (const Failure& f) {
    EXPECT_EQ(f.description(), "could not install gone.bin");
  }
}
