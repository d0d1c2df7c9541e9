/*
 * Checks the text rules applied to recognised speech: trimming and splitting, spotting the wake
 * name and the question after it, recognising an echo, and rejecting lines that are not real
 * speech. The simple helpers come first, then the rules that judge whole lines, and last the
 * regular expression helpers, including their use from several threads. Many cases are near misses
 * that sit just beyond a rule, so a change that loosens or tightens one shows up here.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Assistant/Brain/BrainText.h"
#include "TestText.h"

using namespace tavro;
namespace BT = tavro::BrainText;
using test::show;
using test::viewOf;

TEST(BrainTextTest, JtrimRemovesControlsAndSpacesOnly) {
  struct Case {
    std::u16string in, out;
  };
  // Only characters up to U+0020 are trimmed, control characters among them. The no-break space
  // and the ideographic space lie above that and stay.
  const Case cases[] = {
      {u"  hi there\t", u"hi there"},
      {u"\u00A0hi\u00A0", u"\u00A0hi\u00A0"},
      {u"\u3000hi", u"\u3000hi"},
      {u"\r\n\x01 x \x1F", u"x"},
      {u" \t\n ", u""},
      {u"", u""},
  };
  for (const Case& c : cases) EXPECT_EQ(BT::jtrim(c.in), c.out) << BT::utf8(c.in);
}

TEST(BrainTextTest, SplitWsCutsAtWhiteSpaceCharactersOnly) {
  using W = std::vector<std::u16string>;
  struct Case {
    std::u16string in;
    W words;
  };
  // Empty or blank input gives one empty word, not an empty list, so the first element exists in
  // these cases too.
  const Case cases[] = {
      {u"", W{u""}},
      {u"   ", W{u""}},
      {u"  a  b\tc", W{u"a", u"b", u"c"}},
      {u"one\r\ntwo", W{u"one\r\ntwo"}},        // CR LF is one character, not white space
      {u"one \u0301two", W{u"one \u0301two"}},  // a space carrying a combining mark
      {u"x\u00A0y z", W{u"x\u00A0y", u"z"}},    // a no-break space is not white space here
      {u"a\vb\fc", W{u"a", u"b", u"c"}},
  };
  for (const Case& c : cases) EXPECT_EQ(BT::splitWs(c.in), c.words) << BT::utf8(c.in);
}

TEST(BrainTextTest, LettersAndEditDistance) {
  // Only a to z survive, after lower-casing. An accented letter is dropped rather than reduced to
  // its base letter, so "Café" becomes "caf".
  EXPECT_EQ(BT::letters(u"Hey, Ulvo!"), u"heyulvo");
  EXPECT_EQ(BT::letters(u"Café 42"), u"caf");
  EXPECT_EQ(BT::letters(u"İstanbul"), u"istanbul");  // the first scalar of the full lower-case mapping
  EXPECT_EQ(BT::letters(u"你好 ABC"), u"abc");
  struct Case {
    std::u16string a, b;
    int distance;
  };
  // From "ulvo" to "alva" the first and last letters are replaced, which makes 2. Against an empty
  // string the distance is the other string's length.
  const Case cases[] = {
      {u"ulvo", u"alva", 2}, {u"", u"abc", 3}, {u"abc", u"", 3}, {u"kitten", u"sitting", 3}, {u"same", u"same", 0}};
  for (const Case& c : cases)
    EXPECT_EQ(BT::editDistance(c.a, c.b), c.distance) << BT::utf8(c.a) << "/" << BT::utf8(c.b);
}

TEST(BrainTextTest, IsLetterCountsCodeUnitsNotSurrogates) {
  EXPECT_TRUE(BT::isLetter(u'a'));
  EXPECT_TRUE(BT::isLetter(u'好'));
  EXPECT_TRUE(BT::isLetter(u'ʰ'));  // modifier letter
  EXPECT_FALSE(BT::isLetter(u'4'));
  EXPECT_FALSE(BT::isLetter(u' '));
  const std::u16string extB = u"\U00020000";  // a CJK Extension B ideograph: two surrogate units
  ASSERT_EQ(extB.size(), 2u);
  EXPECT_FALSE(BT::isLetter(extB[0]));
  EXPECT_FALSE(BT::isLetter(extB[1]));
  // The four surrogate units count as no letters at all, so only the "a" is left, and one letter
  // is too short.
  EXPECT_EQ(BT::junkReason(extB + extB + u"a", std::nullopt), "too short to be speech");
}

TEST(BrainTextTest, SameAsEcho) {
  struct Case {
    std::u16string a, b;
    bool same;
  };
  // Case and punctuation do not matter, and a small slip is forgiven: "heyulvo" and "heyolvo"
  // differ by one letter. A side without letters matches nothing, otherwise stray punctuation
  // could pass for an echo.
  const Case cases[] = {
      {u"Ulvo", u"olvo", true},       {u"Ulvo.", u"ulvo", true}, {u"hello there", u"hello", false},
      {u"!!", u"ulvo", false},        {u"ulvo", u"", false},     {u"hey ulvo", u"hey olvo!", true},
      {u"ulvo", u"ulvo ulvo", false},  // the second is longer: distance 4
  };
  for (const Case& c : cases) EXPECT_EQ(BT::sameAsEcho(c.a, c.b), c.same) << BT::utf8(c.a) << " / " << BT::utf8(c.b);
}

TEST(BrainTextTest, AfterNameFindsTheQuestionAfterTheWakeName) {
  struct Case {
    std::optional<std::u16string> line;
    std::optional<std::u16string> question;
  };
  // An empty question means the name was said alone; an absent one means the line was not
  // addressed to the name. The name may be split over two or three words, as in "Ul a vo", but a
  // longer word such as "Ulvos" does not count as the name. "Please" is not a greeting, so the
  // name after it is not looked for.
  const Case cases[] = {
      {u"Hey Ulvo, what's the time?", u"what's the time?"},
      {u"Ulvo. Turn it up", u"Turn it up"},
      {u"ul vo how far is it", u"how far is it"},
      {u"Ul a vo what time", u"what time"},
      {u"okay ulvo, - play music", u"play music"},
      {u"and Ulvo: weather?", u"weather?"},
      {u"  Ulvo  ", u""},
      {u"Hey", std::nullopt},
      {u"Please Ulvo stop", std::nullopt},
      {u"Ulvos what", std::nullopt},
      {u"hey hey ulvo stop", std::nullopt},  // only one greeting may come first
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto line = viewOf(c.line);
    EXPECT_EQ(BT::afterName(line, u"Ulvo"), c.question)
        << show(c.line) << " gave " << show(BT::afterName(line, u"Ulvo"));
  }
  // A name without any letters never matches, even when the line starts with exactly that text.
  EXPECT_EQ(BT::afterName(u"42 what", u"42"), std::nullopt);
  EXPECT_EQ(BT::afterName(u"Ulvo what", u"!!"), std::nullopt);
}

TEST(BrainTextTest, IsGreeting) {
  // Case and punctuation are ignored, but the whole word must fit: "and" is a greeting, while "an"
  // and "heya" are not.
  for (std::u16string w : {u"Hey,", u"OK", u"okay!", u"Yo", u"A", u"and"})
    EXPECT_TRUE(BT::isGreeting(w)) << BT::utf8(w);
  for (std::u16string w : {u"heya", u"please", u"", u"an"}) EXPECT_FALSE(BT::isGreeting(w)) << BT::utf8(w);
}

TEST(BrainTextTest, JoinCjkRemovesGapsBetweenCjkCharactersOnly) {
  // A gap goes only when both neighbours are CJK, and the full-width comma and kana count as such.
  // The gap between Latin and CJK text stays, because there it separates words.
  EXPECT_EQ(BT::joinCjk(u"你 好  世界"), u"你好世界");
  EXPECT_EQ(BT::joinCjk(u"hello 世界"), u"hello 世界");
  EXPECT_EQ(BT::joinCjk(u"今天 ，天气"), u"今天，天气");
  EXPECT_EQ(BT::joinCjk(u"カタ カナ と ひらがな"), u"カタカナとひらがな");
  EXPECT_EQ(BT::joinCjk(u"  你\u3000好 "), u"你\u3000好");  // an ideographic space is not white space here
  EXPECT_EQ(BT::joinCjk(std::nullopt), u"");
}

TEST(BrainTextTest, JunkReasonNamesTheFirstRuleThatApplies) {
  struct Case {
    std::u16string line;
    std::optional<std::u16string> language;
    std::optional<std::string> reason;
  };
  const std::string credit = "a subtitle credit, not speech", filler = "filler sounds only",
                    shortText = "too short to be speech", spelled = "spelled letters (another language in the audio)";
  const Case cases[] = {
      {u"Thanks for watching!", std::nullopt, credit},
      {u"字幕由志愿者提供", u"zh", credit},
      {u"Subtitles by the Amara.org community", std::nullopt, credit},
      {u"嗯嗯，啊…", u"zh", filler},
      {u"?\?!", std::nullopt, filler},
      {u"", std::nullopt, filler},
      {u"a", std::nullopt, shortText},
      {u"4 5 6", std::nullopt, shortText},
      {u"A B C D", std::nullopt, spelled},
      {u"I saw a b c", std::nullopt, spelled},
      {u"I saw a bee", std::nullopt, std::nullopt},
      {u"OK", std::nullopt, std::nullopt},
      {u"hello world", u"zh", "Latin text from a zh model"},
      {u"hello world", u"ja-JP", "Latin text from a ja-JP model"},
      {u"hello world", u"en", std::nullopt},
      {u"hello world", u"ZH", std::nullopt},  // the language test is case-sensitive
      {u"ok 好的", u"zh", std::nullopt},
      {u"你好", u"zh", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto lang = viewOf(c.language);
    EXPECT_EQ(BT::junkReason(c.line, lang), c.reason) << BT::utf8(c.line);
  }
}

TEST(BrainTextTest, LineKeyIgnoresPunctuationAndSpacingButNotCase) {
  EXPECT_EQ(BT::lineKey(u"Hello, world!  How are you?"), u"HelloworldHowareyou");
  EXPECT_EQ(BT::lineKey(u"Hello, world"), BT::lineKey(u"Hello world!"));
  EXPECT_NE(BT::lineKey(u"Hello world"), BT::lineKey(u"hello world"));
}

TEST(BrainTextTest, FullMatchTakesTheFirstAnchoredMatchAsIs) {
  // Alternatives are tried in order, and the match is not retried to reach the end of the text. In
  // a pattern meant for a full match, a longer alternative must therefore come before its own
  // prefix.
  auto p = BT::regex(u"(a|ab)");
  EXPECT_TRUE(BT::fullMatch(u"a", *p));
  EXPECT_FALSE(BT::fullMatch(u"ab", *p)) << "the first match is \"a\", which leaves \"b\"";
  EXPECT_FALSE(BT::fullMatch(u"xa", *p));
  EXPECT_EQ(BT::replaceAll(u"a-b-c", *BT::regex(u"-")), u"abc");
  EXPECT_EQ(BT::replaceAll(u"a-b", *BT::regex(u"-"), u"+"), u"a+b");
}

TEST(BrainTextTest, SharedPatternsWorkFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // Threads only count mismatches; the single check comes after all of them are joined.
        if (BT::lineKey(u"a, b! c") != u"abc" || BT::joinCjk(u"你 好") != u"你好") ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}
