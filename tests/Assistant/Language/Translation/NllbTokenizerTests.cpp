#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Assistant/Inference/DomainError.h"
#include "Assistant/Language/Translation/MtBinReader.h"
#include "Assistant/Language/Translation/NllbTokenizer.h"
#include "TokenizerFiles.h"
#include "TranslationFixtures.h"

using namespace tavro;
using namespace tavro::test;

namespace {

using Ids = std::vector<std::int32_t>;
using Texts = std::vector<std::string>;

// Token ids of the file below.
enum : std::int32_t { BOS, PAD, EOS, UNK, SPACE_ID, HELLO, WORLD, ENG, DEU, HALLO, WELT, ANGLED, LESS, A_PIECE = 20 };

class NllbTokenizerTest : public ::testing::Test {
 protected:
  void SetUp() override { LinkLog::clear(); }

  std::shared_ptr<const NllbTokenizer> load(const NtokFile& file) {
    writeBytes(path(), file.bytes());
    return NllbTokenizer::load(path());
  }
  fs::path path() const { return dir_.path() / "translator_tokenizer.bin"; }

  // Every prefix of ▁Hello and ▁world is a piece, so that merging pair by pair reaches the words.
  static NtokFile words() {
    NtokFile f;
    f.vocab = {"<s>",      "<pad>",        "</s>",        "<unk>", MARK, MARK + "Hello", MARK + "world", "eng_Latn",
               "deu_Latn", MARK + "Hallo", MARK + "Welt", "<2>",   "<"};
    for (int i = static_cast<int>(f.vocab.size()); i < 40; ++i) f.vocab.push_back("w" + std::to_string(i));
    std::int32_t next = A_PIECE;
    f.pieces.push_back({0, SPACE_ID, MARK});
    for (const std::string word : {"Hello", "world"}) {
      const std::string whole = MARK + word;
      for (std::size_t k = MARK.size() + 1; k < whole.size(); ++k) f.pieces.push_back({-1, next++, whole.substr(0, k)});
      f.pieces.push_back({-1, word == "Hello" ? HELLO : WORLD, whole});
    }
    f.langs = {{"eng_Latn", ENG}, {"deu_Latn", DEU}};
    f.eos = EOS, f.unk = UNK, f.pad = PAD;
    return f;
  }

  TempFolder dir_;
};

}  // namespace

TEST_F(NllbTokenizerTest, EncodeIsLanguageThenPiecesThenEnd) {
  auto tok = load(words());
  EXPECT_EQ(tok->encode("Hello world", "eng_Latn"), (Ids{ENG, HELLO, WORLD, EOS}));
  EXPECT_EQ(tok->segment("Hello world"), (Texts{MARK + "Hello", MARK + "world"}));
  // White space at the ends goes; a mixed run between words is one mark.
  EXPECT_EQ(tok->encode("  Hello \t\nworld  ", "deu_Latn"), (Ids{DEU, HELLO, WORLD, EOS}));
  // Without a known language there is no language token.
  EXPECT_EQ(tok->encode("Hello", "xxx_Latn"), (Ids{HELLO, EOS}));
  EXPECT_EQ(tok->encode("Hello", std::nullopt), (Ids{HELLO, EOS}));
  // Nothing to say is the lone mark.
  EXPECT_EQ(tok->encode("", "eng_Latn"), (Ids{ENG, SPACE_ID, EOS}));
  EXPECT_EQ(tok->encode(std::nullopt, std::nullopt), (Ids{SPACE_ID, EOS}));
  // A piece that is not there is the unknown token, a character outside the BMP one of them.
  EXPECT_EQ(tok->segment("Hex\xF0\x9F\x98\x80"), (Texts{MARK + "He", "x", "\xF0\x9F\x98\x80"}));
  EXPECT_EQ(tok->encode("Hex\xF0\x9F\x98\x80", "eng_Latn"), (Ids{ENG, A_PIECE + 1, UNK, UNK, EOS}));
  // NFKC first: the full-width letters are the plain word.
  EXPECT_EQ(tok->encode("\xEF\xBC\xA8"
                        "ello",
                        std::nullopt),
            (Ids{HELLO, EOS}));
}

TEST_F(NllbTokenizerTest, MergesTakeTheBestScoreThenTheLeftmost) {
  NtokFile f;
  f.vocab = Texts(10, "v");
  // ab (-1) beats ▁a (-2); then ▁ab (-3) is still taken, as the only candidate.
  f.pieces = {{-2, 1, MARK + "a"}, {-1, 2, "ab"}, {-3, 3, MARK + "ab"}};
  EXPECT_EQ(load(f)->segment("ab"), (Texts{MARK + "ab"}));
  // Equal scores merge the left pair first, and ▁xy is no piece.
  f.pieces = {{0, 1, MARK + "x"}, {0, 2, "xy"}};
  EXPECT_EQ(load(f)->segment("xy"), (Texts{MARK + "x", "y"}));
  // Scores of -infinity and NaN are never merged.
  f.pieces = {{-std::numeric_limits<float>::infinity(), 1, MARK + "x"}, {std::nanf(""), 2, "xy"}};
  EXPECT_EQ(load(f)->segment("xy"), (Texts{MARK, "x", "y"}));
  // A surrogate pair stays together, and merges as one symbol.
  f.pieces = {{0, 1, MARK + "\xF0\x9F\x98\x80"}};
  EXPECT_EQ(load(f)->segment("\xF0\x9F\x98\x80\xF0\x9F\x98\x80"),
            (Texts{MARK + "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}));
  // A later record of the same piece wins.
  f.pieces = {{0, 4, "ab"}, {0, 7, "ab"}};
  EXPECT_EQ(load(f)->encode("ab", std::nullopt), (Ids{f.unk, 7, f.eos}));
}

TEST_F(NllbTokenizerTest, DecodeDropsSpecialAndLanguageTokens) {
  auto tok = load(words());
  EXPECT_EQ(tok->decode(Ids{EOS, DEU, HALLO, WELT, PAD}, 5), "Hallo Welt");
  // "<s>" and "<2>" go by their angle brackets, though no special id names them; a lone "<" stays.
  EXPECT_EQ(tok->decode(Ids{HALLO, UNK, ANGLED, LESS, BOS, -1, 40, 1000, WELT}, 9), "Hallo< Welt");
  EXPECT_EQ(tok->decode(Ids{HALLO, WELT}, 0), "");
  EXPECT_EQ(tok->decode(Ids{HALLO, WELT}, 1), "Hallo");
  EXPECT_EQ(tok->decode(Ids{HALLO, WELT}, 99), "Hallo Welt");
  EXPECT_EQ(tok->decode(Ids{SPACE_ID, SPACE_ID}, 2), "");
}

TEST_F(NllbTokenizerTest, LanguagesAreExactAndTheLaterRecordWins) {
  NtokFile f = words();
  f.langs.push_back({"eng_Latn", 33});
  auto tok = load(f);
  EXPECT_EQ(tok->langId("deu_Latn"), DEU);
  EXPECT_EQ(tok->langId("eng_Latn"), 33);
  EXPECT_EQ(tok->langId("deu_latn"), -1);
  EXPECT_EQ(tok->langId(std::nullopt), -1);
  EXPECT_EQ(tok->languages(), (std::set<std::string>{"deu_Latn", "eng_Latn"}));
  EXPECT_EQ(tok->vocabSize(), 40);
  EXPECT_EQ(tok->eos(), EOS);
  EXPECT_EQ(tok->unk(), UNK);
  EXPECT_EQ(tok->pad(), PAD);
  EXPECT_EQ(countLines("I NllbTok: loaded: 11 pieces, vocab 40, 3 languages"), 1);
}

TEST_F(NllbTokenizerTest, LoadRefusesFilesThatAreNotWholeTokenizers) {
  const NtokFile good = words();
  NtokFile mtok = good;
  mtok.magic = "MTOK";
  writeBytes(path(), mtok.bytes());
  try {
    NllbTokenizer::load(path());
    ADD_FAILURE();
  } catch (const DomainError& e) {
    EXPECT_EQ(e.domain(), "NllbTok");
    EXPECT_EQ(e.code(), 1);
    EXPECT_EQ(e.description(), "not an NLLB tokenizer: " + path().string());
  }
  auto sizeWithout = [&](bool vocab, bool langs) {
    NtokFile f = good;
    if (!vocab) f.vocab.clear();
    if (!langs) f.langs.clear();
    return static_cast<std::int64_t>(f.bytes().size());
  };
  struct Case {
    const char* name;
    NtokFile file;
    std::int64_t truncatedAt;
  };
  std::vector<Case> cases;
  cases.push_back({"negative pieces", good, 32});
  cases.back().file.nPieces = -1;
  cases.push_back({"negative vocabulary", good, sizeWithout(false, false)});
  cases.back().file.nVocab = -1;
  cases.push_back({"negative languages", good, sizeWithout(true, false)});
  cases.back().file.nLangs = -7;
  cases.push_back({"huge languages", good, sizeWithout(true, true)});
  cases.back().file.nLangs = 0x7FFFFFFF;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkLog::clear();
    writeBytes(path(), c.file.bytes());
    try {
      NllbTokenizer::load(path());
      ADD_FAILURE() << "loaded";
    } catch (const MtBinReader::Failure& f) {
      EXPECT_EQ(f.position(), c.truncatedAt);
    }
    EXPECT_EQ(countLinesStarting("I NllbTok: loaded"), 0);
  }
}
