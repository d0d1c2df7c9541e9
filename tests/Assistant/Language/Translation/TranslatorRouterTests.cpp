/*
 * Checks how the router chooses between a pair engine and the multilingual one, and what it keeps
 * between calls. A request is turned into a lowercase pair key, the key into a folder under mt,
 * and the folder into an open engine; if that fails, the multilingual model is asked. The router's
 * state is static: one open pair, one multilingual slot and the last failure reason, which the
 * base fixture resets around each test. Packs are installed by copying files before the call that
 * should find them, and log lines show whether an engine was opened or reused.
 */
#include <gtest/gtest.h>

#include "Assistant/Inference/DomainError.h"
#include "Assistant/Language/Translation/TranslatorRouter.h"
#include "Platform/System/DeviceFacts.h"
#include "TranslationFixtures.h"

using namespace tavro;
using namespace tavro::test;

namespace {

using Router = TranslatorRouter;
using Opt = std::optional<std::string>;

class TranslatorRouterTest : public ModelsFolderTest {
 protected:
  void threads(const std::string& text) { writeText(models() / "MT_THREADS", text); }
  // The router's own lines, without the engines' and the runtime's.
  std::vector<std::string> routerLines() { return logLinesOf(Router::TAG); }
};

}  // namespace

// Codes are lowercased but not trimmed, so " en" keeps its space in the key. There is no key when
// either code is absent or empty, or when both are equal after lowercasing, as with "en" and "EN".
TEST_F(TranslatorRouterTest, PairKeysAreBothCodesLowercased) {
  const std::tuple<Opt, Opt, Opt> cases[] = {
      {"EN", "de", "en-de"},
      {"en-US", "de", "en-us-de"},
      {" en", "De ", " en-de "},
      {"en", "EN", std::nullopt},
      {"", "de", std::nullopt},
      {std::nullopt, "de", std::nullopt},
      {"de", std::nullopt, std::nullopt},
      {"\xC3\x84", "de", "\xC3\xA4-de"},
  };
  for (const auto& [src, dst, key] : cases) {
    EXPECT_EQ(Router::pair(src, dst), key) << src.value_or("(none)") << " " << dst.value_or("(none)");
  }
}

TEST_F(TranslatorRouterTest, ThePairModelTranslatesAndStaysOpen) {
  makeMarianPair(mt("en-de"));
  EXPECT_EQ(Router::translate("EN", "de", "hello world"), "hallo welt");
  EXPECT_EQ(Router::translate("en", "de", "good morning"), "gut morgen");
  // The second translation adds no line, so it used the engine already open.
  EXPECT_EQ(routerLines(), (std::vector<std::string>{"I translator intra-op threads: 2", "I translator[en-de] ready"}));
  EXPECT_EQ(countLines("I Ort: opened marian-encoder (encoder_model.onnx, 2 threads)"), 1);
  EXPECT_TRUE(Router::available("en", "de"));
  EXPECT_EQ(Router::open("en-de"), Router::open("en-de"));
  EXPECT_EQ(countLinesStarting("I Ort: opened marian-encoder"), 1);
  EXPECT_EQ(Router::failureReason(), std::nullopt);
  // A blank line is the pair engine's empty text, not a reason to ask the multilingual model.
  makeNllbPack(mt("multi"));
  // The empty text and no value mean different things here: only no value from the pair sends the
  // request on to the multilingual model.
  EXPECT_EQ(Router::translate("en", "de", "  "), "");
  EXPECT_EQ(countLinesStarting("I NllbMT: open"), 0);
}

TEST_F(TranslatorRouterTest, AnotherInstalledPairReplacesTheOpenOne) {
  makeMarianPair(mt("fr-de"));
  makeMarianPair(mt("en-de"));
  // The test keeps its own reference, so the engine object outlives the switch and can still be
  // called to show that it was closed.
  auto fr = Router::open("fr-de");
  ASSERT_TRUE(fr);
  EXPECT_EQ(Router::translate("en", "de", "hello"), "hallo");
  EXPECT_EQ(countLines("I TranslatorRouter: switching translator fr-de -> en-de"), 1);
  EXPECT_EQ(fr->translate("hello"), "");  // closed by the switch
  EXPECT_NE(Router::open("en-de"), nullptr);
  // Still one: asking for the pair that is already open is not a switch.
  EXPECT_EQ(countLinesStarting("I TranslatorRouter: switching"), 1);
}

TEST_F(TranslatorRouterTest, APairThatIsNotInstalledLeavesTheOpenOneAndFallsBack) {
  makeMarianPair(mt("fr-de"));
  makeNllbPack(mt("multi"));
  auto fr = Router::open("fr-de");
  LinkLog::clear();
  // The router looks for the en-xx folder before it gives up the open pair, so this request leaves
  // fr-de usable, as the end of this block shows.
  EXPECT_EQ(Router::translate("en", "xx", "hello"), std::nullopt);
  EXPECT_EQ(Router::failureReason(), "en-xx not downloaded");
  EXPECT_EQ(routerLines(), (std::vector<std::string>{"I multilingual translator ready",
                                                     "I multilingual model has no code for en->xx"}));
  EXPECT_EQ(Router::open("fr-de"), fr);
  EXPECT_EQ(fr->translate("hello"), "hallo");
  // The multilingual model takes a pair it knows both codes of, in the target's language.
  EXPECT_EQ(Router::translate("en-US", "FR", "hello world"), "bonjour monde");
  // The reason stays set although the fallback answered; it describes the pair, not the whole
  // request.
  EXPECT_EQ(Router::failureReason(), "en-us-fr not downloaded");
  EXPECT_EQ(countLinesStarting("I NllbMT: MT[eng_Latn->fra_Latn "), 1);
  // The target code is looked up only when the source has one; absent codes are "nil".
  LinkLog::clear();
  EXPECT_EQ(Router::translate("xx", "de", "hello"), std::nullopt);
  EXPECT_EQ(Router::translate(std::nullopt, "de", "hello"), std::nullopt);
  EXPECT_EQ(routerLines(), (std::vector<std::string>{"I multilingual model has no code for xx->de",
                                                     "I multilingual model has no code for nil->de"}));
}

// Equal codes give no pair key, so the pair stage is skipped and leaves no failure reason.
// Availability concerns pairs only and stays false even though the multilingual model can answer.
TEST_F(TranslatorRouterTest, EqualCodesGoStraightToTheMultilingualModel) {
  makeNllbPack(mt("multi"));
  EXPECT_EQ(Router::translate("en", "EN", "good morning"), "good morning");
  EXPECT_EQ(Router::failureReason(), std::nullopt);  // no pair was asked for
  EXPECT_FALSE(Router::available("en", "en"));
}

TEST_F(TranslatorRouterTest, WithoutAnyModelThereIsNoTranslation) {
  EXPECT_EQ(Router::translate("en", "fr", "hello"), std::nullopt);
  EXPECT_EQ(Router::failureReason(), "en-fr not downloaded");
  EXPECT_EQ(Router::multilingual(), nullptr);
  EXPECT_FALSE(Router::available("en", "fr"));
  // A pack that is not installed is recorded as the failure reason but not logged.
  EXPECT_TRUE(logLines().empty());
}

TEST_F(TranslatorRouterTest, TheMultilingualSlotIsTriedOncePerRelease) {
  EXPECT_EQ(Router::multilingual(), nullptr);
  makeNllbPack(mt("multi"));
  // The failed first try is remembered, so a pack installed later is not noticed until release
  // clears the slot.
  EXPECT_EQ(Router::multilingual(), nullptr);  // installed after the first try
  Router::release();
  auto multi = Router::multilingual();
  ASSERT_NE(multi, nullptr);
  EXPECT_EQ(Router::multilingual(), multi);
  // The processor count is held between 2 and 6: one processor gives 2 threads, eight give 6.
  const int threads = std::max(2, std::min(6, DeviceFacts::usableProcessorCount()));
  EXPECT_EQ(countLines("I Ort: opened nllb-encoder (encoder_model.onnx, " + std::to_string(threads) + " threads)"), 1);
  EXPECT_EQ(countLines("I TranslatorRouter: multilingual translator ready"), 1);
  Router::release();
  EXPECT_EQ(multi->translate("hello", "eng_Latn", "deu_Latn"), "");  // closed
  // `multi` still holds the old object, so its address cannot be reused and a different pointer
  // does mean a new engine.
  EXPECT_NE(Router::multilingual(), multi);
}

TEST_F(TranslatorRouterTest, AMultilingualPackThatFailsIsLoggedOnceUntilRelease) {
  makeNllbPack(mt("multi"));
  fs::remove(mt("multi") / "translator_tokenizer.bin");
  EXPECT_EQ(Router::translate("en", "de", "hello"), std::nullopt);
  EXPECT_EQ(Router::translate("en", "de", "hello"), std::nullopt);
  // Two requests but one line, since the failed slot is not tried again before release.
  EXPECT_EQ(routerLines(), (std::vector<std::string>{"E multilingual translator unavailable: incomplete NLLB pack in " +
                                                     mt("multi").string()}));
  EXPECT_EQ(Router::failureReason(), "en-de not downloaded");
  Router::release();
  EXPECT_EQ(Router::multilingual(), nullptr);
  EXPECT_EQ(countLinesStarting("E TranslatorRouter: multilingual translator unavailable: "), 2);
}

// Unlike the multilingual slot, a failed pair is not remembered. Each request reads the thread
// count and tries the folder again, which is why both lines appear twice, while the multilingual
// model supplies the text.
TEST_F(TranslatorRouterTest, APairThatFailsToOpenIsTriedAgainEachTime) {
  makeMarianPair(mt("en-de"));
  makeNllbPack(mt("multi"));
  fs::remove(mt("en-de") / "translator_tokenizer.bin");
  const std::string missing = (mt("en-de") / "translator_tokenizer.bin").string();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Router::translate("en", "de", "hello world"), "hallo welt");
  EXPECT_EQ(Router::failureReason(), missing);
  EXPECT_EQ(countLines("I TranslatorRouter: translator intra-op threads: 2"), 2);
  EXPECT_EQ(countLines("E TranslatorRouter: translator[en-de] unavailable: " + missing), 2);
  EXPECT_FALSE(Router::available("en", "de"));
  // A configuration no buffer can hold is refused the same way.
  makeMarianPair(mt("en-de"));
  writeText(mt("en-de") / "translator_config.json", R"({"max_length": 5000})");
  EXPECT_EQ(Router::translate("en", "de", "hello"), "hallo");  // by the multilingual model
  EXPECT_EQ(Router::failureReason(), "bad translator_config.json: max_length 5000");
  EXPECT_EQ(
      countLines("E TranslatorRouter: translator[en-de] unavailable: bad translator_config.json: max_length 5000"), 1);
}

TEST_F(TranslatorRouterTest, ReleaseClosesBothAndKeepsTheFailure) {
  makeMarianPair(mt("en-de"));
  makeNllbPack(mt("multi"));
  auto pair = Router::open("en-de");
  auto multi = Router::multilingual();
  // Called for its side effect too: it sets "en-it not downloaded", the reason that must survive
  // both releases below.
  EXPECT_FALSE(Router::available("en", "it"));
  Router::release();
  Router::release();
  EXPECT_EQ(pair->translate("hello"), "");
  EXPECT_EQ(multi->translate("hello", "eng_Latn", "deu_Latn"), "");
  EXPECT_EQ(Router::failureReason(), "en-it not downloaded");
  EXPECT_EQ(Router::translate("en", "de", "hello"), "hallo");
  // The old engine is still referenced by `pair`, so the pointers can be compared reliably.
  EXPECT_NE(Router::open("en-de"), pair);
}

TEST_F(TranslatorRouterTest, OnlyPlainKeysBecomeFolders) {
  // A pair folder reached through ".." lies outside mt; one of 34 units is too long to be a key.
  makeMarianPair(models() / "evil-x");
  // 16 + 1 + 17 = 34 units; the longest accepted key below has 16 + 1 + 16 = 33. Both folders
  // exist, so only the length can explain the refusal.
  const std::string longKey = std::string(16, 'a') + "-" + std::string(17, 'b');
  const std::string longestKey = std::string(16, 'a') + "-" + std::string(16, 'b');
  makeMarianPair(mt(longKey));
  makeMarianPair(mt(longestKey));
  // The folder is really there and mt/../evil-x would lead to it, so a missing folder cannot be
  // the reason for the refusal.
  EXPECT_EQ(Router::modelDir("../evil-x"), std::nullopt);
  EXPECT_EQ(Router::translate("../evil", "x", "hello"), std::nullopt);
  EXPECT_EQ(Router::failureReason(), "../evil-x not downloaded");
  EXPECT_EQ(Router::modelDir(longKey), std::nullopt);
  EXPECT_FALSE(Router::available(std::string(16, 'a'), std::string(17, 'b')));
  EXPECT_EQ(Router::failureReason(), longKey + " not downloaded");
  // The last key checks that a trailing line break is not overlooked, as some pattern matchers do
  // at the end of a text.
  for (const char* key : {"en/de", "en de", "en.de", "en-d\xC3\xA9", "", "en-de\n"}) {
    EXPECT_EQ(Router::modelDir(std::string(key)), std::nullopt) << key;
  }
  EXPECT_EQ(Router::modelDir(longestKey), mt(longestKey));
  // Capitals are accepted here because the codes are lowercased before the key is checked.
  EXPECT_TRUE(Router::available(std::string(16, 'A'), std::string(16, 'B')));
  // Refused keys are reported like pairs that are not installed, never as errors.
  EXPECT_EQ(countLinesStarting("E "), 0);
}

// Empty lines are skipped, and the first line with anything in it must be one signed decimal
// number once trimmed. "\n  4  \n9" gives 4 and never looks at the 9. A line of spaces counts as
// the first line, so "   \n8" gives nothing instead of 8.
TEST_F(TranslatorRouterTest, ThreadCountsComeFromTheFirstLineOfMtThreads) {
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"\n  4  \n9", 4},
      {"\r\n\x0B\x0C\xC2\x85\xE2\x80\xA8\xE2\x80\xA9 7", 7},  // every line break splits
      {"+3", 3},
      {"-1", -1},
      {"0", 0},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},  // does not fit in 64 bits
      {"99999999999999999999", std::nullopt},
      {"four", std::nullopt},
      {"4 4", std::nullopt},
      {"+-3", std::nullopt},
      {"--3", std::nullopt},
      {"+", std::nullopt},
      {"0x10", std::nullopt},
      {"   \n8", std::nullopt},  // the first line is not empty, only blank
      {"", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(Router::parseThreads(text), value) << text;
}

TEST_F(TranslatorRouterTest, MtThreadsIsReadAtEveryOpenAndHandedOnAsRead) {
  makeMarianPair(mt("en-de"));
  makeMarianPair(mt("fr-de"));
  struct Case {
    std::string file;
    // `note` is the count the router logs as read, `ortThreads` the one the model was opened with;
    // they differ where the wrapper limits it, as with 100 and 64.
    const char* note;
    const char* ortThreads;
  };
  const Case cases[] = {
      {"\n 4 \n", "4", "4"},
      {"100", "100", "64"},  // the runtime's wrapper caps what it is given
      // and raises a count below one to one (0 would hand the choice to the runtime).
      {"0", "0", "1"},
      {"-1", "-1", "1"},
      {"-9223372036854775808", "-9223372036854775808", "1"},
      {"four", "2", "2"},
      {"99999999999999999999", "2", "2"},
      {"\xFF"
       "4",
       "2", "2"},  // not UTF-8: not read
  };
  const char* pairs[] = {"en-de", "fr-de"};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    threads(c.file);
    LinkLog::clear();
    // Alternating between two pairs forces a real open for each case. Asking for the same pair
    // again would return the open engine without reading the file.
    const char* pair = pairs[n++ % 2];
    ASSERT_NE(Router::open(pair), nullptr);
    EXPECT_EQ(countLines(std::string("I TranslatorRouter: translator intra-op threads: ") + c.note), 1);
    EXPECT_EQ(
        countLines(std::string("I Ort: opened marian-decoder (decoder_model.onnx, ") + c.ortThreads + " threads)"), 1);
  }
  fs::remove(models() / "MT_THREADS");
  // Removing the file has no effect on an open engine; the default of 2 applies from the next
  // open.
  Router::release();
  LinkLog::clear();
  Router::open("en-de");
  EXPECT_EQ(countLines("I TranslatorRouter: translator intra-op threads: 2"), 1);
  // A count the runtime may refuse is passed on unchanged; the note shows it as read.
  threads("-1");
  // en-de is open at this point, so asking for fr-de makes the router open an engine and read the
  // new count.
  Router::open("fr-de");
  EXPECT_EQ(countLines("I TranslatorRouter: translator intra-op threads: -1"), 1);
}
