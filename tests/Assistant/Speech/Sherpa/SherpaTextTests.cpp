#include <gtest/gtest.h>

#include <system_error>

#include "Assistant/Inference/DomainError.h"
#include "Assistant/Speech/Sherpa/SherpaSymbolTable.h"
#include "Assistant/Speech/Sherpa/SherpaText.h"
#include "Platform/Storage/Files.h"
#include "SpeechFixtures.h"

using namespace tavro;
using namespace tavro::test;

namespace {

const std::string MARK = "\xE2\x96\x81";  // U+2581

// A table whose byte tokens <0x00>..<0xFF> start at `base`, after three other symbols.
std::string byteTable(int base, int lastAt = -1) {
  std::string text = "<unk> 0\n<s> 1\n</s> 2\n";
  for (int b = 0; b < 256; ++b) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    const int id = b == 255 && lastAt >= 0 ? lastAt : base + b;
    text += std::string(name) + " " + std::to_string(id) + "\n";
  }
  return text + MARK + "hello 400\n" + MARK + MARK + "x 401\n";
}

}  // namespace

TEST(SherpaSymbolTableTest, LinesReadAsSymbolAndIdWithTheSpaceSymbolAndRepeatsResolved) {
  SherpaSymbolTable table("a 5\n\nb\t6\n7\nc 7\nx abc\n  \t \r\nd   8 extra\r\n");
  EXPECT_EQ(table.bytes(5), "a");
  EXPECT_EQ(table.bytes(6), "b");
  EXPECT_EQ(table.bytes(7), "c");  // the later line wins in the id map
  EXPECT_EQ(table.id("a"), 5);
  EXPECT_EQ(table.id(" "), 7);  // the line "7" held a space symbol
  EXPECT_EQ(table.id("c"), 7);
  EXPECT_EQ(table.id("x"), 0);  // an id that does not parse counts as 0
  EXPECT_EQ(table.id("d"), 8);  // CR LF ends a line too; fields after the id are ignored
  EXPECT_FALSE(table.id("abc"));
  EXPECT_EQ(table.numSymbols(), 5);  // ids 0, 5, 6, 7, 8
  EXPECT_TRUE(table.contains("b"));
  EXPECT_EQ(table.bytes(99), "");

  SherpaSymbolTable firstWins("p 1\np 2\n");
  EXPECT_EQ(firstWins.id("p"), 1);  // the earlier line wins in the symbol map
  EXPECT_EQ(firstWins.numSymbols(), 2);

  for (const char* bad : {"+-3", "3x", "--3", "+", "1e3"}) {
    EXPECT_EQ(SherpaSymbolTable(std::string("q ") + bad + "\n").id("q"), 0) << bad;
  }
  EXPECT_EQ(SherpaSymbolTable("q +12\n").id("q"), 12);
  EXPECT_EQ(SherpaSymbolTable("q -12\n").id("q"), -12);
}

TEST(SherpaSymbolTableTest, ByteTokensBecomeBytesOnlyInAConsecutiveBlock) {
  SherpaSymbolTable table(byteTable(3));
  EXPECT_EQ(table.bytes(3), std::string(1, '\0'));
  EXPECT_EQ(table.bytes(13), "\x0A");  // <0x0A>
  EXPECT_EQ(table.bytes(258), "\xFF");
  EXPECT_EQ(table.symbol(258), "\xEF\xBF\xBD");  // one byte of no character
  EXPECT_EQ(table.bytes(400), " hello");
  EXPECT_EQ(table.bytes(401), " " + MARK + "x");  // only one leading mark is replaced

  // <0xFF> not 255 ids after <0x00>: every byte token stays six characters of text.
  SherpaSymbolTable apart(byteTable(3, 300));
  EXPECT_EQ(apart.bytes(3), "<0x00>");
  EXPECT_EQ(apart.bytes(300), "<0xFF>");

  // A byte token in the wrong place of the block, or with lower-case digits, is text.
  SherpaSymbolTable misplaced("<0x00> 10\n<0x41> 12\n<0xff> 20\n<0xFF> 265\n<0x0a> 11\n");
  EXPECT_EQ(misplaced.bytes(10), std::string(1, '\0'));
  EXPECT_EQ(misplaced.bytes(12), "<0x41>");  // 12 - 10 is 0x02, not 0x41
  EXPECT_EQ(misplaced.bytes(11), "<0x0a>");
  EXPECT_EQ(misplaced.bytes(265), "\xFF");
}

TEST(SherpaSymbolTableTest, ByteLevelBpeIsDetectedFromTheLargestByte) {
  struct Case {
    std::vector<std::string> symbols;
    bool byteBpe;
  };
  const Case cases[] = {
      {{"a", "\xC4\x86"}, false},               // U+0106: largest byte 0xC4
      {{"a", "\xC6\xA6"}, true},                // U+01A6 holds 0xC6
      {{"\xC6\xA6", "\xE4\xB8\xAD"}, false},    // U+4E2D's lead byte is above 0xC6
      {{MARK + "\xC6\xA6", MARK + "a"}, true},  // leading marks do not count
      {{MARK + MARK + "x", "\xC6\x80"}, true},  // every leading mark goes, not only the first
      {{"x" + MARK, "\xC6\x80"}, false},        // a mark inside a symbol counts (0xE2)
      {{}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SherpaSymbolTable::detectByteBpe(c.symbols), c.byteBpe) << testing::PrintToString(c.symbols);
  }
  SherpaSymbolTable bpe(MARK + "hello 0\n\xC6\xA6 1\n");
  EXPECT_TRUE(bpe.isByteBpe());
  EXPECT_EQ(bpe.bytes(0), MARK + "hello");  // the marks stay in a byte-level table
}

TEST(SherpaSymbolTableTest, FilesMustExistAndBeUtf8) {
  TempFolder dir;
  writeText(dir.path() / "tokens.txt", "<blk> 0\n" + MARK + "ja 1\n");
  EXPECT_EQ(SherpaSymbolTable::fromFile(dir.path() / "tokens.txt").bytes(1), " ja");
  try {
    SherpaSymbolTable::fromFile(dir.path() / "missing.txt");
    ADD_FAILURE() << "a missing file loaded";
  } catch (const DomainError& e) {
    EXPECT_EQ(e.domain(), DomainError::FILE_DOMAIN);
    EXPECT_EQ(e.code(), DomainError::NO_SUCH_FILE);
  }
  writeText(dir.path() / "latin1.txt", "caf\xE9 1\n");
  EXPECT_THROW(SherpaSymbolTable::fromFile(dir.path() / "latin1.txt"), std::system_error);
}

TEST(SherpaTextTest, RemoveInvalidUtf8DropsEachBrokenSequenceAndResumes) {
  struct Case {
    std::string bytes, text;
  };
  const Case cases[] = {
      {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},          // U+4E2D
      {"\xE4\xB8", ""},                          // cut short
      {"\xE4\x41", "A"},                         // no continuation: decoding resumes at A
      {"\xC0\x80", ""},                          // 0xC0 is never a lead byte
      {"\xE0\x80\x80", ""},                      // over-long
      {"\xED\xA0\x80", ""},                      // a surrogate
      {"\xF4\x90\x80\x80", ""},                  // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // U+1F600
      {"a\x80"
       "b\xFF"
       "c",
       "abc"},
      {"\xE4\xB8\xE4\xB8\xAD", "\xE4\xB8\xAD"},  // a broken start, then a whole character
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SherpaText::removeInvalidUtf8(c.bytes), c.text) << testing::PrintToString(c.bytes);
  }
}

TEST(SherpaTextTest, SpacesGoBetweenCjkCharactersAndBeforePunctuation) {
  struct Case {
    std::string in, out;
  };
  const std::string zhong = "\xE4\xB8\xAD", wen = "\xE6\x96\x87", hao = "\xE5\xA5\xBD", comma = "\xEF\xBC\x8C";
  const Case cases[] = {
      {zhong + " " + wen, zhong + wen},
      {zhong + " a", zhong + " a"},
      {"a " + zhong, "a " + zhong},
      {hao + " " + comma, hao + comma},                           // before a full-width comma
      {zhong + "  " + wen, zhong + "  " + wen},                   // neighbours are read from the input
      {" " + zhong, " " + zhong},                                 // the first code point is always kept
      {"hi , there (x) !", "hi, there(x)!"},                      // before any punctuation, whatever precedes
      {zhong + " ", zhong + " "},                                 // a last space stays
      {"\xE3\x81\x82 \xE3\x80\x82", "\xE3\x81\x82\xE3\x80\x82"},  // kana, then U+3002 (both CJK and punctuation)
      {"x", "x"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SherpaText::removeSpaceBetweenCjk(c.in), c.out) << c.in;
}

TEST(SherpaTextTest, CjkAndPunctuationRangesHaveTheirEdges) {
  for (char32_t c : {0x1100u, 0x11FFu, 0x2E80u, 0xA4CFu, 0xA840u, 0xD7AFu, 0xF900u, 0xFAFFu, 0xFE30u, 0xFE4Fu, 0xFF65u,
                     0xFFDCu, 0x20000u, 0x2FFFFu}) {
    EXPECT_TRUE(SherpaText::isCjk(c)) << std::hex << static_cast<unsigned>(c);
  }
  for (char32_t c : {0x10FFu, 0x1200u, 0x2E7Fu, 0xA4D0u, 0xD7B0u, 0xFF64u, 0xFFDDu, 0x30000u, 0x20u, 0x41u}) {
    EXPECT_FALSE(SherpaText::isCjk(c)) << std::hex << static_cast<unsigned>(c);
  }
  for (char32_t c : {0x21u, 0x2Fu, 0x3Au, 0x40u, 0x5Bu, 0x60u, 0x7Bu, 0x7Eu, 0x3000u, 0x303Fu, 0xFF01u, 0xFF0Fu,
                     0xFF1Au, 0xFF20u, 0xFF3Bu, 0xFF40u, 0xFF5Bu, 0xFF65u}) {
    EXPECT_TRUE(SherpaText::isPunct(c)) << std::hex << static_cast<unsigned>(c);
  }
  for (char32_t c : {0x20u, 0x30u, 0x39u, 0x41u, 0x7Fu, 0x3040u, 0xFF10u, 0xFF21u, 0xFF66u}) {
    EXPECT_FALSE(SherpaText::isPunct(c)) << std::hex << static_cast<unsigned>(c);
  }
}
