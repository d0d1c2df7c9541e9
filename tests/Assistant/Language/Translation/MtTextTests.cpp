#include <gtest/gtest.h>

#include <functional>

#include "Assistant/Language/Translation/MtBinReader.h"
#include "Assistant/Language/Translation/MtText.h"

using namespace tavro;

TEST(MtTextTest, UnitsAndBackReplaceWhatIsNotWellFormed) {
  EXPECT_EQ(MtText::units("a\xC3\xA9\xF0\x9F\x98\x80"), (std::u16string{u'a', 0xE9, 0xD83D, 0xDE00}));
  EXPECT_EQ(MtText::string(std::u16string{u'a', 0xE9, 0xD83D, 0xDE00}), "a\xC3\xA9\xF0\x9F\x98\x80");
  // A lone surrogate in the units, a stray byte in the text.
  EXPECT_EQ(MtText::string(std::u16string{u'a', 0xD83D, u'b'}),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(MtText::string(std::u16string{0xDE00}), "\xEF\xBF\xBD");
  EXPECT_EQ(MtText::units("a\xFF"
                          "b"),
            (std::u16string{u'a', 0xFFFD, u'b'}));
  EXPECT_EQ(MtText::units(""), u"");
}

TEST(MtTextTest, JavaTrimDropsOnlyUnitsUpToSpaceAtTheEnds) {
  EXPECT_EQ(MtText::javaTrim(std::u16string_view(u"\x01\t a \x1F b\r\n ")), u"a \x1F b");
  EXPECT_EQ(MtText::javaTrim(std::u16string_view(u"\u00A0a\u3000")), u"\u00A0a\u3000");  // not at or below U+0020
  EXPECT_EQ(MtText::javaTrim(std::u16string_view(u" \t ")), u"");
  EXPECT_EQ(MtText::javaTrim(std::string_view(" \x0B"
                                              "caf\xC3\xA9 \x7F ")),
            "caf\xC3\xA9 \x7F");
}

TEST(MtTextTest, JavaSpaceIsSpaceAndTabThroughCarriageReturn) {
  for (char16_t u = 0; u < 0x100; ++u) {
    const bool expected = u == 0x20 || (u >= 0x09 && u <= 0x0D);
    EXPECT_EQ(MtText::isJavaSpace(u), expected) << static_cast<int>(u);
  }
  EXPECT_FALSE(MtText::isJavaSpace(0x2028));
  EXPECT_FALSE(MtText::isJavaSpace(0x3000));
}

TEST(MtTextTest, NfkcAndLowercase) {
  const std::pair<std::string, std::string> nfkc[] = {
      {"\xEF\xAC\x81", "fi"},              // the ligature fi
      {"\xEF\xBC\xA1\xEF\xBC\xA2", "AB"},  // full-width letters
      {"\xC2\xA0", " "},                   // no-break space
      {"e\xCC\x81", "\xC3\xA9"},           // e and a combining acute compose
      {"\xE2\x91\xA0", "1"},               // circled one
  };
  for (const auto& [in, out] : nfkc) EXPECT_EQ(MtText::nfkc(in), out) << in;
  EXPECT_EQ(MtText::lowercase("EN-US"), "en-us");
  EXPECT_EQ(MtText::lowercase("DE_\xC3\x84"), "de_\xC3\xA4");
  // The full mapping: capital I with a dot becomes i and a combining dot, whatever the locale.
  EXPECT_EQ(MtText::lowercase("\xC4\xB0"), "i\xCC\x87");
}

TEST(MtBinReaderTest, ReadsBigEndianFieldsWithTheirSigns) {
  MtBinReader r(Bytes{0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0x3F, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 'a', 0xFF,
                      'b', 0x7F, 0xFF});
  EXPECT_EQ(r.readShort(), -2);
  EXPECT_EQ(r.intValue(), -1);
  EXPECT_EQ(r.floatValue(), 1.0f);
  EXPECT_EQ(r.utf8(), "");
  EXPECT_EQ(r.at(), 12);  // an empty text still takes its two length bytes
  EXPECT_EQ(r.utf8(),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(r.readShort(), 32767);
  EXPECT_EQ(r.remaining(), 0);
}

TEST(MtBinReaderTest, AReadThatDoesNotFitFailsWhereItStartedAndMovesNothing) {
  struct Case {
    const char* name;
    Bytes data;
    std::function<void(MtBinReader&)> read;
    std::int64_t failsAt;
    std::int64_t atAfter;  // where the reader stands after the failure
  };
  const Case cases[] = {
      {"int of three bytes", {1, 2, 3}, [](MtBinReader& r) { r.intValue(); }, 0, 0},
      {"short of one byte", {1}, [](MtBinReader& r) { r.readShort(); }, 0, 0},
      {"float after a short", {0, 1, 2, 3, 4}, [](MtBinReader& r) { r.readShort(), r.floatValue(); }, 2, 2},
      // A text fails where its bytes would start, and as one read gives its length back.
      {"text longer than the rest", {0, 4, 'a', 'b'}, [](MtBinReader& r) { r.utf8(); }, 2, 0},
      {"text of a negative length", {0x80, 0x00, 'a'}, [](MtBinReader& r) { r.utf8(); }, 2, 0},
      {"text without its length", {0}, [](MtBinReader& r) { r.utf8(); }, 0, 0},
      {"negative byte count", {1, 2}, [](MtBinReader& r) { r.bytes(-1); }, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MtBinReader r(c.data);
    try {
      c.read(r);
      ADD_FAILURE() << "no failure";
    } catch (const MtBinReader::Failure& f) {
      EXPECT_EQ(f.kind(), MtBinReader::Failure::Case::truncated);
      EXPECT_EQ(f.position(), c.failsAt);
      EXPECT_EQ(std::string(f.what()), "truncated(" + std::to_string(c.failsAt) + ")");
    }
    EXPECT_EQ(r.at(), c.atAfter);
  }
}

TEST(MtBinReaderTest, ReservationsAreBoundByTheBytesLeft) {
  MtBinReader r(Bytes(100, 0));
  r.intValue();
  EXPECT_EQ(r.recordsToReserve(5, 10), 5u);
  EXPECT_EQ(r.recordsToReserve(0x7FFFFFFF, 10), 9u);  // 96 bytes left hold at most 9 records of 10
  EXPECT_EQ(r.recordsToReserve(0x7FFFFFFF, 0), 96u);
  try {
    r.recordsToReserve(-1, 10);
    ADD_FAILURE();
  } catch (const MtBinReader::Failure& f) {
    EXPECT_EQ(f.position(), 4);
  }
}
