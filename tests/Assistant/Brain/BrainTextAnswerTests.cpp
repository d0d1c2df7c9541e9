/*
 * Checks the steps that turn a model's reply into usable text: cleaning a translation, naming its
 * language, finding where a partial answer can be cut, and reading or removing action tags. Each
 * test runs a table of inputs against exact results and keeps no state for the next one. Positions
 * and lengths count UTF-16 code units, and an absent result is kept apart from an empty one.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Assistant/Brain/BrainText.h"
#include "TestText.h"

using namespace tavro;
namespace BT = tavro::BrainText;
using test::show;
using test::viewOf;

TEST(BrainTextAnswerTest, CleanTranslationStripsLabelsPreamblesAndQuotes) {
  struct Case {
    std::optional<std::u16string> reply;
    std::optional<std::u16string> result;
  };
  // A label with nothing after it gives an empty string, while only an absent reply gives an
  // absent result. Quotes go only as a pair around the whole text, so a lone quote stays, and an
  // unlisted label such as "Note:" counts as content.
  const Case cases[] = {
      {u"Translation:\nHola amigo", u"Hola amigo"},
      {u"Sure, here it is: Hola amigo", u"Hola amigo"},
      {u"Here is the translation: \"Hola\"", u"Hola"},
      {u"Translated text: Bonjour", u"Bonjour"},
      {u"Note: hola", u"Note: hola"},
      {u"Okay:\n\"Ciao\"", u"Ciao"},
      {u"Translation:", u""},
      {u"  :colon first  ", u":colon first"},
      {u"\"", u"\""},
      {u"\"quoted\" but not at the end", u"\"quoted\" but not at the end"},
      {u"Sure: line one\nline two", u"line one\nline two"},
      {u"OK, done:  \n  Hallo  ", u"Hallo"},  // at most two units after the colon: a label line
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto reply = viewOf(c.reply);
    EXPECT_EQ(BT::cleanTranslation(reply, std::nullopt), c.result) << show(c.reply);
  }
}

TEST(BrainTextAnswerTest, RunawayTranslationIsRefused) {
  struct Case {
    std::size_t sourceLength, replyLength;
    bool kept;
  };
  // The cases fit a limit of 80 units or four times the source, whichever is larger: 2 units allow
  // 80, 25 allow 100. A reply exactly at the limit is kept.
  const Case cases[] = {{2, 80, true}, {2, 81, false}, {25, 100, true}, {25, 101, false}};
  for (Case c : cases) {
    const std::u16string source(c.sourceLength, u's'), reply(c.replyLength, u'r');
    EXPECT_EQ(BT::cleanTranslation(reply, source).has_value(), c.kept) << c.sourceLength << "/" << c.replyLength;
  }
  EXPECT_TRUE(BT::cleanTranslation(std::u16string(500, u'r'), std::nullopt)) << "no source, no limit";
}

TEST(BrainTextAnswerTest, LanguageNameInEnglish) {
  struct Case {
    std::optional<std::u16string> code;
    std::u16string name;
  };
  // Absent, blank and unknown codes all fall back to English, and a full name is accepted as well
  // as a code.
  const Case cases[] = {
      {std::nullopt, u"English"}, {u"", u"English"},        {u"  \t", u"English"}, {u"es", u"Spanish"},
      {u" de ", u"German"},       {u"Spanish", u"Spanish"}, {u"zz", u"English"},   {u"zh", u"Chinese"},
  };
  for (const Case& c : cases) {
    const auto code = viewOf(c.code);
    EXPECT_EQ(BT::languageName(code), c.name) << show(c.code);
  }
}

TEST(BrainTextAnswerTest, FlushPointPrefersSentencesThenClausesThenSpaces) {
  struct Case {
    std::u16string text;
    int point;
  };
  std::u16string noPunct45(45, u'x');
  // Of the two spaces the later one wins: index 33 gives point 34, just past it.
  noPunct45[10] = u' ';
  noPunct45[33] = u' ';
  std::u16string leadingSpace31(31, u'y');
  leadingSpace31[0] = u' ';
  // A point is the number of units to flush, mark included: "It is sunny." is 12. The last clause
  // mark counts, so "a; b: c" gives 5, and -1 means keep waiting.
  const Case cases[] = {
      {u"It is sunny. Tomorrow", 12},
      {u"Well, maybe", 5},
      {u"no punctuation here", -1},
      {noPunct45, 34},
      {leadingSpace31, -1},
      {u"line one\nand", 9},
      {u"a; b: c", 5},
      {u"", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(BT::flushPoint(c.text), c.point) << BT::utf8(c.text);
  // A full stop inside a number counts too, so "3." ends at 2.
  EXPECT_EQ(BT::lastSentenceEnd(u"3.5 degrees and"), 2);
  EXPECT_EQ(BT::lastSentenceEnd(u"none"), -1);
  EXPECT_EQ(BT::lastSentenceEnd(u"Really?!"), 8);
}

TEST(BrainTextAnswerTest, ActionIsTheFirstCompleteTag) {
  using A = BT::Action;
  struct Case {
    std::u16string text;
    std::optional<A> action;
  };
  // The name is lower-cased and the argument trimmed. A tag needs a name that is not just digits,
  // and its closing brackets.
  const Case cases[] = {
      {u"Taking a photo now. <<photo>>", A{u"photo", std::nullopt}},
      {u"Opening it. <<open  City Map >>", A{u"open", u"City Map"}},
      {u"<< Close >>", A{u"close", std::nullopt}},
      {u"Done <<ar_photo>> and <<video>>", A{u"ar_photo", std::nullopt}},
      {u"<<open>>", A{u"open", std::nullopt}},
      {u"<<123>>", std::nullopt},
      {u"<<open Maps", std::nullopt},
      {u"no tag", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = BT::action(c.text);
    EXPECT_EQ(got, c.action) << BT::utf8(c.text) << " gave " << (got ? BT::utf8(got->name) : "none");
  }
}

TEST(BrainTextAnswerTest, StripTagsRemovesTagsAndAnUnfinishedTail) {
  struct Case {
    std::u16string text, stripped;
  };
  // Removing a tag in mid-sentence leaves the spaces on both sides of it, hence the double space.
  // A single "<" already starts an unfinished tail, so the text is cut there.
  const Case cases[] = {
      {u"Taking a photo now. <<photo>>", u"Taking a photo now."},
      {u"Done <<ar_photo>> and <<video>>", u"Done  and"},
      {u"Sure thing <<pho", u"Sure thing"},
      {u"a < b", u"a"},
      {u"It is 5 < 7 today.", u"It is 5"},
      {u"plain", u"plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(BT::stripTags(c.text), c.stripped) << BT::utf8(c.text);
}
