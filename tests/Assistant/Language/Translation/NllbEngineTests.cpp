/*
 * Runs the engine end to end over a small fixture pack in a temporary folder, and checks its
 * translations, token counts and log lines. The captured log is cleared before each test of the
 * fixture, and a virtual clock holds timings at 0 ms so that whole log lines can be compared. The
 * argmax over logits and the shared flag tensors are tested apart, without a pack. decodeSteps
 * belongs to the class and not to one engine, so it is read right after the translation it counts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Assistant/Inference/DomainError.h"
#include "Assistant/Inference/Ort.h"
#include "Assistant/Language/Translation/NllbEngine.h"
#include "TestClock.h"
#include "TranslationFixtures.h"

using namespace tavro;
using namespace tavro::test;

namespace {

class NllbEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LinkLog::clear();
    makeNllbPack(dir_.path());
  }
  // The 1 is the thread count, which the "1 threads" lines of the Ort log show again.
  std::shared_ptr<NllbEngine> open() { return NllbEngine::open(dir_.path(), 1); }

  ScopedVirtualClock clock_;  // every timing reads 0 ms
  TempFolder dir_;
};

// A space goes before each word but the first, so none stands at the ends; a count of 0 gives the
// empty text.
std::string repeated(const std::string& word, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i ? " " : "") + word;
  return out;
}

}  // namespace

TEST_F(NllbEngineTest, TranslatesIntoTheTargetLanguageThroughTheCaches) {
  auto engine = open();
  EXPECT_EQ(engine->layers(), 2);
  const auto vocab = engine->tokenizer()->vocabSize();
  EXPECT_EQ(countLines("I NllbMT: open: 2 layers, vocab " + std::to_string(vocab) + ", 3 languages, 0 ms"), 1);
  EXPECT_EQ(countLines("I Ort: opened nllb-encoder (encoder_model.onnx, 1 threads)"), 1);
  EXPECT_EQ(countLines("I Ort: opened nllb-decoder (decoder_model_merged.onnx, 1 threads)"), 1);
  struct Case {
    const char* text;
    const char* src;
    const char* tgt;
    const char* translation;
    // The end token is not counted: "le chat dort!" is 4, three words and the exclamation mark.
    int tokens;
  };
  const Case cases[] = {
      {"hello world", "eng_Latn", "deu_Latn", "hallo welt", 2},
      {"  the cat sleeps!\n", "eng_Latn", "fra_Latn", "le chat dort!", 4},
      {"good morning, my friend", "eng_Latn", "eng_Latn", "good morning, my friend", 5},
      {"the dog runs today", "eng_Latn", "fra_Latn", "le chien court aujourd'hui", 4},
      // Without a source token the encoder input starts with the first piece.
      {"nice day", "xxx_Latn", "deu_Latn", "sch\xC3\xB6n tag", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The second and fourth case log the same line (eng_Latn to fra_Latn, 4 tok), so without this
    // the count of 1 below would be 2.
    LinkLog::clear();
    EXPECT_EQ(engine->translate(c.text, c.src, c.tgt), c.translation);
    EXPECT_EQ(NllbEngine::decodeSteps.load(), c.tokens);
    EXPECT_EQ(countLines("I NllbMT: MT[" + std::string(c.src) + "->" + c.tgt + " 0 ms, " + std::to_string(c.tokens) +
                         " tok]"),
              1);
  }
}

TEST_F(NllbEngineTest, DecodingStopsAtTheEndTokenOrAfterNinetySixTokens) {
  auto engine = open();
  // The fixture gives no end token for this text, so only the limit of 96 ends the loop.
  EXPECT_EQ(engine->translate("forever", "eng_Latn", "deu_Latn"), repeated("la", 96));
  EXPECT_EQ(NllbEngine::decodeSteps.load(), 96);
  EXPECT_EQ(countLines("I NllbMT: MT[eng_Latn->deu_Latn 0 ms, 96 tok]"), 1);
  LinkLog::clear();
  // Here the end token comes first: nothing is kept, yet the translation has run and logs its line
  // with 0 tok.
  EXPECT_EQ(engine->translate("stop hello", "eng_Latn", "deu_Latn"), "");
  EXPECT_EQ(countLines("I NllbMT: MT[eng_Latn->deu_Latn 0 ms, 0 tok]"), 1);
}

TEST_F(NllbEngineTest, NothingToTranslateGivesTheEmptyText) {
  auto engine = open();
  LinkLog::clear();
  // A missing text and one of white space alone both return before anything is logged.
  for (const std::optional<std::string>& blank :
       {std::optional<std::string>(), std::optional<std::string>(" \t\r\n")}) {
    EXPECT_EQ(engine->translate(blank, "eng_Latn", "deu_Latn"), "");
  }
  EXPECT_TRUE(logLines().empty());
  // Target codes are matched with their case: "deu_latn" is not "deu_Latn". A missing target takes
  // the same path and is logged as nil.
  EXPECT_EQ(engine->translate("hello", "eng_Latn", "deu_latn"), "");
  EXPECT_EQ(engine->translate("hello", "eng_Latn", std::nullopt), "");
  EXPECT_EQ(logLines(), (std::vector<std::string>{"W NllbMT: no such target language: deu_latn",
                                                  "W NllbMT: no such target language: nil"}));
  auto tokenizer = engine->tokenizer();
  // Closing twice is allowed. Afterwards a translation gives the empty text without a warning,
  // which is why the log still has two lines, and the tokenizer stays the same object.
  engine->close();
  engine->close();
  EXPECT_EQ(engine->translate("hello", "eng_Latn", "deu_Latn"), "");
  EXPECT_EQ(engine->tokenizer(), tokenizer);
  EXPECT_EQ(logLines().size(), 2u);
}

TEST_F(NllbEngineTest, AnIncompletePackOpensNothing) {
  for (const char* file : {"encoder_model.onnx", "decoder_model_merged.onnx", "translator_tokenizer.bin"}) {
    // A fresh pack each round, so that exactly one file is missing and each of the three is shown
    // to be required by itself.
    TempFolder dir;
    makeNllbPack(dir.path());
    fs::remove(dir.path() / file);
    try {
      NllbEngine::open(dir.path(), 1);
      ADD_FAILURE();
    } catch (const DomainError& e) {
      EXPECT_EQ(e.domain(), "NllbMT");
      EXPECT_EQ(e.code(), 1);
      EXPECT_EQ(e.description(), "incomplete NLLB pack in " + dir.path().string());
    }
  }
  // No session was opened in any round, not even with both models there and only the tokenizer
  // missing: the files are checked before the first model is opened.
  EXPECT_EQ(countLinesStarting("I Ort: "), 0);
}

TEST(NllbArgmaxTest, PicksTheLargestOfTheLastRow) {
  const float nan = std::nanf(""), inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> values;
    std::vector<std::int64_t> shape;
    std::int32_t index;
  };
  const Case cases[] = {
      {{1, 3, 3}, {1, 1, 3}, 1},        // ties keep the lower index
      {{nan, nan, nan}, {1, 1, 3}, 0},  // NaN never wins
      {{-inf, -inf}, {1, 1, 2}, 0},
      {{nan, 2, nan, 5}, {4}, 3},                            // one dimension: one row
      {{9, 9, 9, 9, 0, 1, 7, 2}, {1, 2, 4}, 2},              // the last row is values 4 to 7
      {{0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}, {2, 2, 3}, 0},  // the last row of the first batch
  };
  // The index counts within the row, not from the start of the data. For shape [1, 2, 4] the row
  // starts at value 4 and the 7 is value 6, so the result is 2. For [2, 2, 3] the row is values 3
  // to 5, all zero, and the 1 at value 6 belongs to the second batch.
  for (const Case& c : cases) {
    EXPECT_EQ(NllbEngine::argmaxLastRow(tavro::Ort::floats(c.values, c.shape)), c.index)
        << ::testing::PrintToString(c.values);
  }
  const std::pair<std::vector<std::int64_t>, const char*> bad[] = {
      {{1, 1, 0}, "bad logits [1, 1, 0]"}, {{1, 0, 4}, "bad logits [1, 0, 4]"}, {{}, "bad logits []"}};
  for (const auto& [shape, what] : bad) {
    try {
      // The data must fit the shape: a dimension of 0 leaves no values, while a shape without
      // dimensions is a scalar and holds one.
      NllbEngine::argmaxLastRow(tavro::Ort::floats(std::vector<float>(shape.empty() ? 1 : 0), shape));
      ADD_FAILURE() << what;
    } catch (const DomainError& e) {
      EXPECT_EQ(e.domain(), "NllbMT");
      EXPECT_EQ(e.code(), 2);
      EXPECT_EQ(e.description(), what);
    }
  }
}

TEST(NllbBoolFlagsTest, TheSameTwoTensorsEveryTime) {
  auto [falseFlag, trueFlag] = NllbEngine::boolFlags();
  auto [falseAgain, trueAgain] = NllbEngine::boolFlags();
  // Pointers are compared, not contents: the tensors are shared between calls, so a write through
  // one would show up in later uses.
  EXPECT_EQ(falseFlag.get(), falseAgain.get());
  EXPECT_EQ(trueFlag.get(), trueAgain.get());
  EXPECT_EQ(tavro::Ort::shape(falseFlag), std::vector<std::int64_t>{1});
  EXPECT_EQ(falseFlag->GetTensorTypeAndShapeInfo().GetElementType(), ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL);
  EXPECT_FALSE(*falseFlag->GetTensorData<bool>());
  EXPECT_TRUE(*trueFlag->GetTensorData<bool>());
}
