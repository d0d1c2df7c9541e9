#include <gtest/gtest.h>

#include "Assistant/Inference/DomainError.h"
#include "Assistant/Language/Translation/MarianTokenizer.h"
#include "Assistant/Language/Translation/MtBinReader.h"
#include "Assistant/Language/Translation/MtText.h"
#include "TokenizerFiles.h"
#include "TranslationFixtures.h"

using namespace tavro;
using namespace tavro::test;

namespace {

using Ids = std::vector<std::int32_t>;

class MarianTokenizerTest : public ::testing::Test {
 protected:
  std::shared_ptr<const MarianTokenizer> load(const MtokFile& file) {
    writeBytes(path(), file.bytes());
    return MarianTokenizer::load(path());
  }
  fs::path path() const { return dir_.path() / "translator_tokenizer.bin"; }

  // Whole words, the parts of "hello", single letters and marks. Vocabulary ids are the record's
  // id; the vocabulary texts spell what decoding shows.
  static MtokFile words() {
    MtokFile f;
    f.vocab = {"</s>",     "<unk>", "<pad>",     "<s>",       MARK + "Hello", ",", MARK + "world",
               MARK + "a", "b",     MARK + "ab", MARK + "he", "llo",          "",  "x"};
    f.pieces = {{-1, 4, MARK + "Hello"}, {-1, 5, ","},          {-1, 6, MARK + "world"}, {-1, 7, MARK + "a"},
                {-1.5, 8, "b"},          {-1, 9, MARK + "ab"},  {-1, 10, MARK + "he"},   {-1, 11, "llo"},
                {-1, -3, "x"},           {-0.5, 12, MARK + "é"}};
    return f;
  }

  TempFolder dir_;
};

std::string shown(const std::u16string& units) {
  return MtText::string(units);
}

}  // namespace

TEST_F(MarianTokenizerTest, NormalisingMarksEachWordAndDropsTheRest) {
  auto tok = load(words());
  const std::pair<std::string, std::string> cases[] = {
      {"  Hello,\tworld \r\n", MARK + "Hello," + MARK + "world"},
      {"a  \t\n\rb", MARK + "a" + MARK + "b"},
      {"a\x0B"
       "b\x0C"
       "c",
       MARK + "abc"},  // vertical tab and form feed join the sides
      {"a\xC2\x85"
       "b",
       MARK + "a\xC2\x85"
              "b"},  // U+0085 is an ordinary character here
      {"a\xC2\xA0"
       "b",
       MARK + "a" + MARK + "b"},  // NFKC makes U+00A0 a space first
      {"\x01"
       "a\x7F"
       "b\x1F",
       MARK + "ab"},                           // other controls and DEL are dropped
      {"\xEF\xAC\x81", MARK + "fi"},           // NFKC
      {MARK + "a" + MARK, MARK + MARK + "a"},  // a trailing marker goes too
      {" \t\r\n", ""},
      {"\x01\x02", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(shown(tok->normalise(in)), out) << in;
}

TEST_F(MarianTokenizerTest, EncodeTakesTheBestScoredSegmentation) {
  auto tok = load(words());
  const std::pair<std::string, Ids> cases[] = {
      {"Hello, world", {4, 5, 6, 0}},
      {"ab", {9, 0}},          // -1 for the whole word beats -1 and -1.5 for its parts
      {"hello", {10, 11, 0}},  // only pieces that are there
      {"a x", {7, 1, 0}},      // a record without an id of its own encodes as 1
      {"a\xF0\x9F\x98\x80"
       "b",
       {7, 8, 0}},  // what no piece covers disappears
      {"zzz", {0}},
      {" \t\n", {0}},
      {"\x01", {0}},
      {"", {0}},
  };
  for (const auto& [in, ids] : cases) EXPECT_EQ(tok->encode(in), ids) << in;
}

TEST_F(MarianTokenizerTest, TiesGoToTheLastPieceThatStartsEarliestAndDuplicatesToTheLaterRecord) {
  MtokFile f;
  f.vocab = std::vector<std::string>(10, "v");
  f.pieces = {{-1, 1, MARK + "a"}, {-1, 2, "b"}, {-2, 3, MARK + "ab"}, {-1, 4, "c"}, {-1, 5, "c"}};
  auto tok = load(f);
  // ▁a + b and ▁ab both score -2: the whole word, found first, stays.
  EXPECT_EQ(tok->encode("ab"), (Ids{3, 0}));
  EXPECT_EQ(tok->encode("abc"), (Ids{3, 5, 0}));
  EXPECT_EQ(tok->viterbi(u"\u2581abc"), (Ids{2, 4}));  // piece indices
}

TEST_F(MarianTokenizerTest, DecodeSkipsWhatHasNoTextAndTrims) {
  auto tok = load(words());
  EXPECT_EQ(tok->vocabSize(), 14);
  const Ids ids{9, 0, 4, 1, 2, 3, -1, 14, 1000, 12, 5, 6, 13};
  EXPECT_EQ(tok->decode(ids, 0, 13), "ab Hello, worldx");
  EXPECT_EQ(tok->decode(ids, 2, 3), "Hello");
  EXPECT_EQ(tok->decode(ids, 1, 1), "");
  EXPECT_EQ(tok->decode(ids, 10, 99), ", worldx");  // positions past the end are ignored
  EXPECT_EQ(tok->decode(Ids{6, 7, 8}, 0, 3), "world ab");
}

TEST_F(MarianTokenizerTest, LoadRefusesFilesThatAreNotWholeTokenizers) {
  const MtokFile good = words();
  const Bytes whole = good.bytes();
  struct Case {
    const char* name;
    Bytes data;
    std::int64_t truncatedAt;
  };
  MtokFile negativePieces = good;
  negativePieces.nPieces = -1;
  MtokFile negativeVocab = good;
  negativeVocab.nVocab = -5;
  MtokFile hugePieces = good;
  hugePieces.nPieces = 0x7FFFFFFF;
  MtokFile hugeVocab = good;
  hugeVocab.nVocab = 0x7FFFFFFF;
  const std::int64_t vocabStart = [&] {
    MtokFile piecesOnly = good;
    piecesOnly.vocab.clear();
    return static_cast<std::int64_t>(piecesOnly.bytes().size());
  }();
  const Case cases[] = {
      {"three bytes", {'M', 'T', 'O'}, 0},
      {"no counts", Bytes(whole.begin(), whole.begin() + 10), 8},
      {"cut in the first record's text", Bytes(whole.begin(), whole.begin() + 16 + 8 + 2 + 3), 26},
      // The last text "x" loses its one byte: it fails where that byte would be.
      {"cut in the vocabulary", Bytes(whole.begin(), whole.end() - 1), static_cast<std::int64_t>(whole.size()) - 1},
      {"negative piece count", negativePieces.bytes(), 16},
      {"negative vocabulary count", negativeVocab.bytes(), vocabStart},
      // The vocabulary read as an eleventh record: "</s>" gives a text length of 0x3C75, which
      // does not fit after the record's score and id.
      {"huge piece count", hugePieces.bytes(), vocabStart + 10},
      {"huge vocabulary count", hugeVocab.bytes(), static_cast<std::int64_t>(whole.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeBytes(path(), c.data);
    try {
      MarianTokenizer::load(path());
      ADD_FAILURE() << "loaded";
    } catch (const MtBinReader::Failure& f) {
      EXPECT_EQ(f.position(), c.truncatedAt);
    }
  }
}

TEST_F(MarianTokenizerTest, LoadNamesTheFileThatIsNoTokenizer) {
  MtokFile f = words();
  f.magic = "NTOK";
  writeBytes(path(), f.bytes());
  try {
    MarianTokenizer::load(path());
    ADD_FAILURE();
  } catch (const DomainError& e) {
    EXPECT_EQ(e.domain(), "MarianTokenizer");
    EXPECT_EQ(e.code(), 1);
    EXPECT_EQ(e.description(), "not a translator tokenizer: " + path().string());
  }
  fs::remove(path());
  try {
    MarianTokenizer::load(path());
    ADD_FAILURE();
  } catch (const DomainError& e) {
    EXPECT_EQ(e.code(), DomainError::NO_SUCH_FILE);
    EXPECT_EQ(e.description(), path().string());
  }
}
