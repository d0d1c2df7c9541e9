#include <gtest/gtest.h>
#include <unistd.h>

#include <system_error>

#include "Assistant/Inference/DomainError.h"
#include "Assistant/Speech/Moonshine/MoonshineTokenizer.h"
#include "SpeechFixtures.h"

using namespace tavro;
using namespace tavro::test;

namespace {

const std::string W = "\xE2\x96\x81";  // U+2581, the word mark

// A tokenizer.bin record stream from token texts.
Bytes binOf(const std::vector<std::string>& texts) {
  Bytes out;
  for (const auto& p : texts) {
    out.push_back(static_cast<std::uint8_t>(p.size()));
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

class MoonshineTokenizerTest : public ::testing::Test {
 protected:
  void SetUp() override { LinkLog::clear(); }
  TempFolder dir_;
};

}  // namespace

TEST_F(MoonshineTokenizerTest, BinRecordsAreLengthPrefixedTextsAndACutLastOneIsDropped) {
  writeBytes(dir_.path() / "tokenizer.bin", Bytes{0x02, 0x68, 0x69, 0x00, 0x01, 0x41, 0x05, 0x42, 0x43});
  auto tok = MoonshineTokenizer::load(dir_.path());
  EXPECT_EQ(tok->idToToken(), (std::vector<std::optional<std::string>>{"hi", "", "A"}));
  EXPECT_TRUE(tok->rawByteFallback());
  EXPECT_EQ(countLines("I MoonshineTok: loaded 3 tokens from tokenizer.bin"), 1);

  writeBytes(dir_.path() / "tokenizer.bin", Bytes{0x02, 0xFF, 0x41});
  EXPECT_EQ(MoonshineTokenizer::load(dir_.path())->idToToken()[0],
            "\xEF\xBF\xBD"
            "A");
  writeBytes(dir_.path() / "tokenizer.bin", {});
  EXPECT_EQ(MoonshineTokenizer::load(dir_.path())->vocabSize(), 0u);
}

TEST_F(MoonshineTokenizerTest, BinWinsOverJsonAndJsonIsTheFallback) {
  writeText(dir_.path() / "tokenizer.json", R"({"model":{"vocab":{"a":0,"b":1}}})");
  EXPECT_EQ(MoonshineTokenizer::load(dir_.path())->vocabSize(), 2u);
  EXPECT_FALSE(MoonshineTokenizer::load(dir_.path())->rawByteFallback());
  EXPECT_EQ(countLines("I MoonshineTok: loaded 2 tokens"), 2);

  writeBytes(dir_.path() / "tokenizer.bin", binOf({"x"}));
  EXPECT_EQ(MoonshineTokenizer::load(dir_.path())->vocabSize(), 1u);

  // An unreadable tokenizer.bin is an error of its own: the json is not tried.
  fs::remove(dir_.path() / "tokenizer.bin");
  fs::create_directory(dir_.path() / "tokenizer.bin");
  EXPECT_EQ(MoonshineTokenizer::load(dir_.path())->vocabSize(), 2u);  // a folder is no file
  fs::remove(dir_.path() / "tokenizer.bin");
  writeBytes(dir_.path() / "tokenizer.bin", binOf({"x"}));
  fs::permissions(dir_.path() / "tokenizer.bin", fs::perms::none);
  if (::access((dir_.path() / "tokenizer.bin").c_str(), R_OK) != 0) {  // root reads anything
    EXPECT_THROW(MoonshineTokenizer::load(dir_.path()), std::system_error);
  }
}

TEST_F(MoonshineTokenizerTest, MissingBothFilesIsNoSuchFile) {
  try {
    MoonshineTokenizer::load(dir_.path());
    ADD_FAILURE();
  } catch (const DomainError& e) {
    EXPECT_EQ(e.domain(), DomainError::FILE_DOMAIN);
    EXPECT_EQ(e.code(), 4);
    EXPECT_EQ(std::string(e.what()), "no tokenizer.bin or tokenizer.json in " + dir_.path().string());
  }
  writeText(dir_.path() / "tokenizer.json", R"({"model":{}})");
  EXPECT_THROW(MoonshineTokenizer::load(dir_.path()), std::runtime_error);
}

TEST_F(MoonshineTokenizerTest, BinTablesDecodeByteIdsRawly) {
  std::vector<std::optional<std::string>> table(300, std::string("junk"));
  (*table[75]) = "ignored";  // stored texts of byte ids are never used
  MoonshineTokenizer tok(table, true);
  // Ids 75 and 76 are the bytes 0x48 0x49; 1 and 2 are control ids.
  EXPECT_EQ(tok.decode(std::vector<std::int32_t>{1, 75, 76, 2}), "HI");
  // é split over two byte ids comes out whole; a lone lead byte at the end is U+FFFD.
  EXPECT_EQ(tok.decode(std::vector<std::int32_t>{3 + 0xC3, 3 + 0xA9, 3 + 0xC3}), "\xC3\xA9\xEF\xBF\xBD");
  // With fewer than 259 entries the byte ids past the end are skipped; those inside are bytes.
  MoonshineTokenizer small(std::vector<std::optional<std::string>>(50, std::string("p")), true);
  EXPECT_EQ(small.decode(std::vector<std::int32_t>{3 + 0x41, 3 + 0x25}), "%");
}

TEST_F(MoonshineTokenizerTest, JsonTablesDecodeTextsAndByteTokens) {
  std::vector<std::optional<std::string>> t = {"<unk>",  "<s>",       "</s>",       "<<ST_x>>",    "<0xE2>", "<0x96>",
                                               "<0x81>", W + "hello", W + "world",  W + W + "two", "<0xZZ>", "<0x4",
                                               "<en>",   "<",         std::nullopt, "<0x+F>",      "<0x-1>", "plain"};
  MoonshineTokenizer tok(t, false);
  auto decode = [&](std::vector<std::int32_t> ids) { return tok.decode(ids); };
  EXPECT_EQ(decode({0, 1, 2, 3}), "");
  EXPECT_EQ(decode({4, 5, 6}), W);  // the byte tokens make U+2581 itself, not a space
  EXPECT_EQ(decode({7, 8}), "hello world");
  EXPECT_EQ(decode({9}), " two");  // only one leading space goes
  EXPECT_EQ(decode({10, 11}), "<0xZZ><0x4");
  EXPECT_EQ(decode({12, 13}), "<en><");
  EXPECT_EQ(decode({-1, 14, 18, 17}), "plain");
  // Signed digits parse as an integer parser takes them: +F is 0x0F, -1 is 0xFF.
  EXPECT_EQ(decode({15, 16}), "\x0F\xEF\xBF\xBD");
}

TEST_F(MoonshineTokenizerTest, DecodeRangeIsClamped) {
  MoonshineTokenizer tok({"a", "b", "c", "d"}, false);
  std::vector<std::int32_t> ids{0, 1, 2, 3};
  EXPECT_EQ(tok.decode(ids, 3, 1), "");
  EXPECT_EQ(tok.decode(ids, 4, 9), "");
  EXPECT_EQ(tok.decode(ids, -5, 2), "ab");
  EXPECT_EQ(tok.decode(ids, 1, 99), "bcd");
}

TEST_F(MoonshineTokenizerTest, IsFileMeansAnExistingNonFolder) {
  writeText(dir_.path() / "empty", "");
  fs::create_symlink(dir_.path() / "empty", dir_.path() / "link");
  fs::create_symlink(dir_.path() / "gone", dir_.path() / "dangling");
  EXPECT_TRUE(MoonshineTokenizer::isFile(dir_.path() / "empty"));
  EXPECT_TRUE(MoonshineTokenizer::isFile(dir_.path() / "link"));
  EXPECT_FALSE(MoonshineTokenizer::isFile(dir_.path() / "dangling"));
  EXPECT_FALSE(MoonshineTokenizer::isFile(dir_.path()));
  EXPECT_FALSE(MoonshineTokenizer::isFile(dir_.path() / "missing"));
}
