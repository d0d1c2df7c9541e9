/*
 * Runs the translator engine on a small generated model that answers word for word, so that exact
 * texts, log lines and clock readings can be compared. A line passes through clause cutting,
 * encoding, step-by-step decoding and loop trimming before the clause results are joined, and the
 * tests take these stages both one by one and through translate. Cutting, loop detection and
 * configuration parsing are static and need no model. A test that needs another configuration must
 * write it before it opens an engine, because an open engine keeps the values it started with.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "Assistant/Inference/DomainError.h"
#include "Assistant/Language/TokenBlock.h"
#include "Assistant/Language/Translation/TranslatorEngine.h"
#include "TestClock.h"
#include "TranslationFixtures.h"

using namespace tavro;
using namespace tavro::test;

namespace {

using Ids = std::vector<std::int32_t>;
using Texts = std::vector<std::string>;

// Each test gets its own folder with a complete pair, so one may overwrite the configuration
// without touching another. The log is cleared first because the line counts would otherwise
// include what earlier tests wrote.
class TranslatorEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LinkLog::clear();
    makeMarianPair(dir_.path());
  }
  std::shared_ptr<TranslatorEngine> open() { return TranslatorEngine::open(dir_.path(), 1); }
  // Replaces the whole file, so a key left out falls back to its default. Tests that still want to
  // translate therefore restate pad_id and decoder_start_id as 255: the default of 65000 lies
  // outside the fixture's vocabulary of 256.
  void config(const std::string& json) { writeText(dir_.path() / "translator_config.json", json); }

  TempFolder dir_;
};

// The fixture's counting output: "n1 n2 ... n<count>".
std::string counted(int count) {
  // counted(3) gives "n1 n2 n3", and counted(0) gives the empty text, which the max_length 0 case
  // relies on.
  std::string out;
  for (int i = 1; i <= count; ++i) out += (i > 1 ? " n" : "n") + std::to_string(i);
  return out;
}

// "count" and marks: a clause of 1 + marks + 1 source ids that the fixture answers by counting.
std::string counting(int marks) {
  // counting(5) is "count,,,,,", which makes 1 + 5 + 1 = 7 source ids. With 35 marks the line has
  // 40 units, the longest length the cutting test shows kept whole, so it still counts as one
  // clause.
  return "count" + std::string(static_cast<std::size_t>(marks), ',');
}

}  // namespace

TEST_F(TranslatorEngineTest, TranslatesTheScriptedWords) {
  auto engine = open();
  EXPECT_EQ(countLinesStarting("I Translator: open: vocab 256, "), 1);
  EXPECT_EQ(countLines("I Ort: opened marian-encoder (encoder_model.onnx, 1 threads)"), 1);
  EXPECT_EQ(countLines("I Ort: opened marian-decoder (decoder_model.onnx, 1 threads)"), 1);
  const std::pair<std::string, std::string> cases[] = {
      {"hello world", "hallo welt"},
      {"  good morning, my friend!\n", "gut morgen, mein freund!"},
      {"the cat sleeps",
       "die katze schl\xC3\xA4"
       "ft"},
      {"hello \xF0\x9F\x98\x80 world", "hallo welt"},  // the emoji is no piece
  };
  for (const auto& [line, text] : cases) EXPECT_EQ(engine->translate(line), text) << line;
  // A target code goes in front of the text as its own token.
  EXPECT_EQ(engine->translate("  hello", "de"), "(de) hallo");
  // An empty target code adds no token, unlike "de" above, which shows up as "(de)".
  EXPECT_EQ(engine->translate("hello", ""), "hallo");
  // 255 can only come from the fixture's file, as both ids default to 65000.
  EXPECT_EQ(engine->config().padId, 255);
  EXPECT_EQ(engine->config().startId, 255);
}

// Lengths are counted in UTF-16 units, not bytes or characters. In the second case the first comma
// is unit 7 and does not cut, while the next one is unit 16 and does; in the third the full stop
// is unit 8, just enough.
TEST_F(TranslatorEngineTest, ClauseCutting) {
  const std::string forty = "aaaaa, bbb. ccc! ddd? eee; fff: ggg, hh.";  // 40 units, one clause
  // The first case tests the limit only if the line is exactly this long; the 42-unit line further
  // down is already cut.
  ASSERT_EQ(forty.size(), 40u);
  const std::string hundred(100, 'x');
  // Four bytes in UTF-8 but two UTF-16 units. After 79 letters it fills units 80 and 81, so a cut
  // at 80 would split it; after 78 letters it ends exactly at 80.
  const std::string smile = "\xF0\x9F\x98\x80";
  const std::pair<std::string, Texts> cases[] = {
      {forty, {forty}},
      // A stop mark cuts from the eighth unit of a clause on, and stays with it.
      {"abcdef, ghijklm, " + std::string(30, 'q'), {"abcdef, ghijklm,", std::string(30, 'q')}},
      {"abcdefg. hi " + std::string(30, 'q'), {"abcdefg.", "hi " + std::string(30, 'q')}},
      {"\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE3\x80\x82" +
           std::string(40, 'q'),
       {"\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE3\x80\x82",
        std::string(40, 'q')}},
      // Without marks a space cuts a clause of 40 units, the space included, and is trimmed.
      {std::string(39, 'a') + " " + std::string(10, 'b'), {std::string(39, 'a'), std::string(10, 'b')}},
      {std::string(38, 'a') + " b " + std::string(10, 'c'), {std::string(38, 'a') + " b", std::string(10, 'c')}},
      // The hard cut at 80.
      {hundred, {std::string(80, 'x'), std::string(20, 'x')}},
      // ... waits one unit rather than part a surrogate pair, or cuts where it falls.
      {std::string(79, 'a') + smile + std::string(30, 'b'), {std::string(79, 'a') + smile, std::string(30, 'b')}},
      {std::string(78, 'a') + smile + std::string(30, 'b'), {std::string(78, 'a') + smile, std::string(30, 'b')}},
      // Nothing left after trimming: the text itself.
      {std::string(50, ' '), {std::string(50, ' ')}},
  };
  for (const auto& [line, clauses] : cases) EXPECT_EQ(TranslatorEngine::splitClauses(line), clauses) << line;
}

// Clauses are decoded separately and joined with one space. In the second line the middle clause
// begins with "stop", which the fixture answers with the end token, so its text is empty. Joining
// it like the others would leave two spaces after "welt,".
TEST_F(TranslatorEngineTest, ClausesAreTranslatedOneByOneAndJoined) {
  auto engine = open();
  EXPECT_EQ(engine->translate("hello world, good morning my friend, the cat sleeps and the dog runs."),
            "hallo welt, gut morgen mein freund, die katze schl\xC3\xA4"
            "ft und die hund rennt.");
  // A clause that ends at once adds nothing, not even a space.
  EXPECT_EQ(engine->translate("hello world, stop and go home now. the cat sleeps and the dog runs today."),
            "hallo welt, die katze schl\xC3\xA4"
            "ft und die hund rennt heute.");
}

TEST_F(TranslatorEngineTest, RepetitionLoopsAreCutToOneCopy) {
  auto engine = open();
  struct Case {
    const char* line;
    const char* text;
    // The number in the note counts ids kept, the start token included: "a b c" is three words and
    // is reported as 4.
    int noteLength;  // 0: no note
  };
  const Case cases[] = {
      {"a b c c c", "a b c", 4},                               // blocks of one or two tokens need three copies
      {"a b c c", "a b c c", 0}, {"x y z x y z", "x y z", 4},  // a block of three needs two
      {"a b a b a b", "a b", 3}, {"a b a b", "a b a b", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    LinkLog::clear();
    EXPECT_EQ(engine->translate(c.line), c.text);
    // Counting by prefix also catches a note with the wrong number, which the exact comparison
    // below would miss.
    EXPECT_EQ(countLinesStarting("I Translator: translation loop cut to "), c.noteLength ? 1 : 0);
    if (c.noteLength) {
      EXPECT_EQ(countLines("I Translator: translation loop cut to " + std::to_string(c.noteLength) + " tokens"), 1);
    }
  }
}

// A loop is a block of 1 to 12 ids repeated up to the very end. {9, 1, 2, 3, 3, 3} has three
// copies of 3, so two are dropped and 6 - 2 = 4 ids remain. A block of 12 written twice after the
// start token is 25 ids and is cut to 13, but a block of 13 goes unnoticed.
TEST_F(TranslatorEngineTest, LoopTestsOverIds) {
  struct Case {
    Ids ids;
    bool loops;
    // How many leading ids to keep; without a loop this is the full length.
    std::size_t trimmed;
  };
  const Case cases[] = {
      {{9, 1, 2, 3, 3, 3}, true, 4},
      {{9, 3, 3, 3}, true, 2},
      {{3, 3, 3}, false, 3},  // the start token never counts
      {{9, 1, 2, 1, 2, 1, 2}, true, 3},
      {{9, 1, 2, 3, 1, 2, 3}, true, 4},
      {{9, 5, 1, 2, 3, 4, 1, 2, 3, 4}, true, 6},
      {{9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, true, 13},
      {{9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, false, 27},
      {{9, 4, 4, 4, 4, 4, 4}, true, 2},
      {{9, 1, 2, 1}, false, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TranslatorEngine::loopingTail(c.ids, c.ids.size()), c.loops) << ::testing::PrintToString(c.ids);
    EXPECT_EQ(TranslatorEngine::trimLoop(c.ids, c.ids.size()), c.trimmed) << ::testing::PrintToString(c.ids);
  }
  // Only the first `length` ids count.
  const Ids ids{9, 3, 3, 3, 7};
  EXPECT_TRUE(TranslatorEngine::loopingTail(ids, 4));
  // The fifth id, 7, follows the run of 3s, so the repetition no longer reaches the end.
  EXPECT_FALSE(TranslatorEngine::loopingTail(ids, 5));
}

// The counting answer never repeats a token, so loop trimming cannot shorten it and the number of
// words shows the number of steps.
TEST_F(TranslatorEngineTest, StepLimitsFollowTheSourceAndMaxLength) {
  // One mark gives 3 source ids and 3 × 3 = 9, raised to 16. Eight marks give 10 ids and 30 steps.
  // With 35 marks the product is 3 × 37 = 111, which max_length lowers to 96; raising max_length
  // to 200 below lets all 111 through.
  auto engine = open();
  // min(max_length, max(16, 3 × source ids)), the end id counted.
  const std::pair<int, int> cases[] = {{1, 16}, {5, 21}, {8, 30}, {35, 96}};
  for (auto [marks, steps] : cases) EXPECT_EQ(engine->translate(counting(marks)), counted(steps)) << marks;
  for (auto [maxLength, steps] : {std::pair{20, 20}, std::pair{0, 0}, std::pair{200, 111}}) {
    config(R"({"pad_id": 255, "decoder_start_id": 255, "max_length": )" + std::to_string(maxLength) + "}");
    // A new engine has to be opened here, since the one above still holds the earlier max_length.
    EXPECT_EQ(open()->translate(counting(35)), counted(steps)) << maxLength;
  }
}

TEST_F(TranslatorEngineTest, AnEndOrPadFirstGivesTheEmptyText) {
  auto engine = open();
  // The fixture answers "stop" with the end id and "blank" with the pad id. Either one ends
  // decoding at the first step, so "hello" is never reached.
  EXPECT_EQ(engine->translate("stop hello"), "");
  EXPECT_EQ(engine->translate("blank hello"), "");
  // The ids come from the configuration: with another end id the fixture's end token 0 is an
  // ordinary token (its text "</s>" shows nothing), and the repeated ones at the end are a loop.
  config(R"({"pad_id": 255, "decoder_start_id": 255, "eos_id": 40})");
  EXPECT_EQ(open()->translate("stop hello"), "hallo");
}

TEST_F(TranslatorEngineTest, PartialsHoldBackTheNewestSixTokens) {
  auto engine = open();
  Texts reports;
  const TranslatorEngine::Partial partial = [&](const std::string& p) { reports.push_back(p); };
  EXPECT_EQ(engine->translate("hello world good morning my friend now", std::nullopt, partial),
            "hallo welt gut morgen mein freund jetzt");
  // Seven tokens less the six held back leave one word. An eighth token releases "hallo welt",
  // which gives the two reports expected next.
  EXPECT_EQ(reports, Texts{"hallo"});  // at the seventh token
  reports.clear();
  EXPECT_EQ(engine->translate("hello world good morning my friend now a", std::nullopt, partial),
            "hallo welt gut morgen mein freund jetzt a");
  EXPECT_EQ(reports, (Texts{"hallo", "hallo welt"}));
  reports.clear();
  EXPECT_EQ(engine->translate("hello world good", std::nullopt, partial), "hallo welt gut");
  // Three tokens never get past the six held back, so a short line reaches the caller only through
  // the return value.
  EXPECT_TRUE(reports.empty());
  // In a line of clauses a report follows what the clauses before it gave.
  TokenBlock block([&](const std::string& p) { reports.push_back(p); });
  EXPECT_EQ(engine->translate("hello world good morning my friend now, a b c x y z hello world", std::nullopt, block),
            "hallo welt gut morgen mein freund jetzt, a b c x y z hallo welt");
  // The first clause has seven words and a comma, eight tokens, hence two reports. The second has
  // eight words and also gives two, each beginning with the finished text of the first clause.
  EXPECT_EQ(reports, (Texts{"hallo", "hallo welt", "hallo welt gut morgen mein freund jetzt, a",
                            "hallo welt gut morgen mein freund jetzt, a b"}));
}

TEST_F(TranslatorEngineTest, TheBudgetIsCheckedBetweenClausesOnTheClock) {
  // Must be in place before the engine runs, so that real decoding time counts neither toward the
  // budget nor in lastMs.
  ScopedVirtualClock clock;
  auto engine = open();
  const std::string line = "hello world good morning my friend now, the cat sleeps and the dog runs, we go home.";
  // The budget counts as spent only above 5000 ms: at exactly 5000 all three clauses are
  // translated, at 5001 only the first. The clause that overran is kept whole, because the check
  // comes between clauses.
  for (auto [budgetSpent, text] : {std::pair<int, std::string>{5000,
                                                               "hallo welt gut morgen mein freund jetzt, die katze "
                                                               "schl\xC3\xA4"
                                                               "ft und die hund rennt, wir gehen heim."},
                                   std::pair<int, std::string>{5001, "hallo welt gut morgen mein freund jetzt,"}}) {
    // A plain variable for the lambda below to capture; capturing a structured binding directly
    // needs C++20.
    const int spent = budgetSpent;
    SCOPED_TRACE(spent);
    LinkLog::clear();
    // The callback runs more than once per line, since the first clause alone has eight tokens and
    // gives two reports. Without this flag the clock would advance at each of them and lastMs
    // would no longer equal `spent`.
    bool advanced = false;
    // The first clause takes `spent` ms of the clock; nothing else moves it.
    const TranslatorEngine::Partial partial = [&](const std::string&) {
      if (!std::exchange(advanced, true)) clock->advance(std::chrono::milliseconds(spent));
    };
    EXPECT_EQ(engine->translate(line, std::nullopt, partial), text);
    EXPECT_EQ(countLines("I Translator: translation budget spent \xE2\x80\x94 dropping the tail of a long line"),
              spent > 5000 ? 1 : 0);
    // The time is recorded even when the tail was dropped.
    EXPECT_EQ(engine->lastMs(), spent);
  }
}

TEST_F(TranslatorEngineTest, BlankLinesAndAClosedEngineGiveTheEmptyText) {
  ScopedVirtualClock clock;
  auto engine = open();
  // The line below has seven tokens and therefore one report, so the clock moves by 7 ms once.
  const TranslatorEngine::Partial partial = [&](const std::string&) { clock->advance(std::chrono::milliseconds(7)); };
  EXPECT_EQ(engine->translate("hello world good morning my friend now", std::nullopt, partial),
            "hallo welt gut morgen mein freund jetzt");
  EXPECT_EQ(engine->lastMs(), 7);
  LinkLog::clear();
  for (const std::optional<std::string>& blank :
       {std::optional<std::string>(), std::optional<std::string>(" \t\n"), std::optional<std::string>("\x01\x02")}) {
    EXPECT_EQ(engine->translate(blank), "");
  }
  // Blank input returns before the timing is touched, so the value still belongs to the last real
  // translation.
  EXPECT_EQ(engine->lastMs(), 7);
  engine->close();
  // Closing twice is allowed, and the second call changes nothing.
  engine->close();
  EXPECT_EQ(engine->translate("hello"), "");
  // With several clauses, the empty results must not be joined into a string of spaces.
  EXPECT_EQ(engine->translate("hello world, good morning my friend, the cat sleeps and the dog runs."), "");
  // The log was cleared before the blank lines, so this covers those, both closes and the calls on
  // the closed engine.
  EXPECT_TRUE(logLines().empty());
}

TEST_F(TranslatorEngineTest, OpenNamesTheFirstMissingFile) {
  const char* files[] = {"encoder_model.onnx", "decoder_model.onnx", "translator_config.json",
                         "translator_tokenizer.bin"};
  for (const char* file : files) {
    TempFolder dir;
    makeMarianPair(dir.path());
    fs::remove(dir.path() / file);
    const std::string expected = (dir.path() / file).string();
    try {
      TranslatorEngine::open(dir.path(), 1);
      // Reached only if open did not throw.
      ADD_FAILURE();
    } catch (const DomainError& e) {
      EXPECT_EQ(e.domain(), DomainError::FILE_DOMAIN);
      EXPECT_EQ(e.code(), DomainError::NO_SUCH_FILE);
      EXPECT_EQ(e.description(), expected);
    }
  }
  // Even with only the tokenizer missing no model was opened, so the files are checked before the
  // costly loading starts.
  EXPECT_EQ(countLinesStarting("I Ort: "), 0);
}

// A document that is not an object, or a value that is not a number, gives the defaults without an
// error; true and "5" do not count as numbers. Fractions are cut toward zero before the range is
// checked: 4096.9 becomes 4096 and -0.5 becomes 0, both allowed. Unknown keys are ignored whatever
// they hold.
TEST_F(TranslatorEngineTest, ConfigurationKeysAreNumbersOrDefaults) {
  using Config = TranslatorEngine::Config;
  struct Case {
    const char* json;
    std::int32_t pad, eos, start;
    std::int64_t maxLength;
  };
  const Case cases[] = {
      {"{}", 65000, 0, 65000, 96},
      {"[1, 2]", 65000, 0, 65000, 96},
      {"7", 65000, 0, 65000, 96},
      {R"({"pad_id": "5", "eos_id": null, "max_length": true, "decoder_start_id": [3]})", 65000, 0, 65000, 96},
      {R"({"pad_id": 5.9, "eos_id": -2.5, "decoder_start_id": 2147483647, "max_length": 4096.9})", 5, -2, 2147483647,
       4096},
      {R"({"pad_id": -2147483648, "max_length": -0.5, "other": 1e300})", -2147483648, 0, 65000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const Config config = Config::parse(c.json);
    EXPECT_EQ(config.padId, c.pad);
    EXPECT_EQ(config.eosId, c.eos);
    EXPECT_EQ(config.startId, c.start);
    EXPECT_EQ(config.maxLength, c.maxLength);
  }
  // Text that is not JSON at all is an error and does not fall back to the defaults.
  EXPECT_THROW(Config::parse("{"), nlohmann::json::parse_error);
}

// Ids must fit a signed 32-bit integer and max_length must lie in 0 to 4096. 18446744073709551615
// is the largest unsigned 64-bit value and must not wrap round to -1, which would be an acceptable
// id. 5000.5 is named as 5000 because the message shows the value after the fraction is cut.
TEST_F(TranslatorEngineTest, ConfigurationValuesNoBufferCanHoldAreRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"pad_id": 2147483648})", "pad_id 2147483648"},
      {R"({"eos_id": -2147483649})", "eos_id -2147483649"},
      {R"({"decoder_start_id": 1e300})", "decoder_start_id 1e+300"},
      {R"({"decoder_start_id": 18446744073709551615})", "decoder_start_id 18446744073709551615"},
      {R"({"max_length": -1})", "max_length -1"},
      {R"({"max_length": 4097})", "max_length 4097"},
      {R"({"max_length": 5000.5})", "max_length 5000"},
      {R"({"max_length": 9223372036854775807})", "max_length 9223372036854775807"},
  };
  for (const auto& [json, what] : cases) {
    SCOPED_TRACE(json);
    config(json);
    try {
      open();
      ADD_FAILURE() << "opened";
    } catch (const DomainError& e) {
      EXPECT_EQ(e.domain(), "Translator");
      EXPECT_EQ(e.code(), 4);
      EXPECT_EQ(e.description(), std::string("bad translator_config.json: ") + what);
    }
  }
  EXPECT_EQ(countLinesStarting("I Ort: "), 0);  // refused before any model is opened
}
