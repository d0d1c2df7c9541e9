/*
 * Checks text lookup and printf-like formatting against two small JSON tables written to a
 * temporary folder. The fixture points ULVO_RESOURCES at that folder and chooses the language
 * through the locale variables. Those belong to the whole process, so a change to them is followed
 * by S::reload() before the next lookup. A lookup goes from the chosen language's table to the
 * English one and then to the key itself. The last two tests pass their own formats straight to
 * S::format.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "Platform/Storage/Files.h"
#include "Platform/Strings/S.h"

using namespace tavro;

namespace {

// A resources folder with English and German tables, selected through the environment.
class StringsTest : public ::testing::Test {
 protected:
  // The tables must be on disk before use() reloads them. Each stream is a temporary, so its file
  // is flushed and closed at the end of its own statement.
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "strings");
    std::ofstream(dir_.path() / "strings" / "en.json") << R"({
      "looking_for_glasses": "Looking for your glasses…",
      "same_as_key": "same_as_key",
      "only_english": "Only in English",
      "battery_pct": "Battery %d%%",
      "temp_c": "%.1f °C",
      "connected_to_name": "Connected to %@",
      "two_args": "%2$@ then %1$@",
      "mixed": "%@ is %d years and %.2f",
      "bad_kinds": "%d and %f and %@",
      "too_many": "%@ %@ %@",
      "star": "%*d"
    })";
    // German leaves out most keys, which lets a test see a lookup fall through to English.
    std::ofstream(dir_.path() / "strings" / "de.json") << R"({
      "looking_for_glasses": "Suche deine Brille…",
      "temp_c": "%.1f °C"
    })";
    setenv("ULVO_RESOURCES", dir_.path().c_str(), 1);
    use("en_US.UTF-8");
  }
  void TearDown() override {
    // Runs while dir_ still exists. The reload comes last, so the next test does not start with
    // these tables or this language.
    unsetenv("ULVO_RESOURCES");
    unsetenv("LANGUAGE");
    setenv("LANG", "C.UTF-8", 1);
    S::reload();
  }
  // LANGUAGE, LC_ALL and LC_MESSAGES take precedence over LANG, and LC_NUMERIC would set the
  // decimal sign on its own, so a value left in the shell would defeat the choice made here.
  static void use(const char* lang) {
    unsetenv("LANGUAGE");
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    unsetenv("LC_NUMERIC");
    setenv("LANG", lang, 1);
    S::reload();
  }
  TempFolder dir_;
};

}  // namespace

TEST_F(StringsTest, LookupFallsBackToTheKey) {
  EXPECT_EQ(S::t("looking_for_glasses"), "Looking for your glasses…");
  EXPECT_EQ(S::t("no_such_key"), "no_such_key");
  // Surplus arguments do no harm: the key has no conversions, so it comes back as it is.
  EXPECT_EQ(S::t("no_such_key", 3, "x"), "no_such_key");
}

TEST_F(StringsTest, TrReturnsTheFallbackWhenTheTextIsTheKey) {
  EXPECT_EQ(S::tr("no_such_key", "Fallback"), "Fallback");
  EXPECT_EQ(S::tr("looking_for_glasses", "Fallback"), "Looking for your glasses…");
  // This key has an entry, but its text equals the key, which tr treats like a missing text.
  EXPECT_EQ(S::tr("same_as_key", "Fallback"), "Fallback");
}

TEST_F(StringsTest, LanguageComesFromTheEnvironmentWithEnglishBehind) {
  use("de_DE.UTF-8");
  EXPECT_EQ(S::language(), "de");
  EXPECT_EQ(S::t("looking_for_glasses"), "Suche deine Brille…");
  EXPECT_EQ(S::t("only_english"), "Only in English");
  // There is no French table, so the list is walked on to German.
  setenv("LANGUAGE", "fr:de", 1);
  S::reload();
  EXPECT_EQ(S::language(), "de");
  use("xx_YY.UTF-8");
  EXPECT_EQ(S::language(), "en");
}

TEST_F(StringsTest, FormattingFollowsTheLocaleAndChecksArguments) {
  struct Case {
    const char* lang;
    std::string got;
    std::string want;
  };
  use("en_US.UTF-8");
  // The texts are formatted while this list is built, not in the loop below, so the language must
  // be switched between building it and adding the German case.
  std::vector<Case> cases = {
      {"en", S::t("battery_pct", 87), "Battery 87%"},
      {"en", S::t("temp_c", 21.46), "21.5 °C"},
      {"en", S::t("connected_to_name", "Ulvo One"), "Connected to Ulvo One"},
      {"en", S::t("two_args", "a", "b"), "b then a"},
      {"en", S::t("mixed", "Ann", 30, 1.5), "Ann is 30 years and 1.50"},
      // Arguments of another kind are converted, never reinterpreted.
      {"en", S::t("bad_kinds", "text", "more", 7), "text and more and 7"},
      {"en", S::t("bad_kinds", 2.9, 3), "2 and 3.000000 and "},
      // Missing arguments leave their conversion empty.
      {"en", S::t("too_many", "one"), "one  "},
      // '*' would take a width from the arguments: it is kept as text.
      {"en", S::t("star", 5, 6), "%*d"},
  };
  use("de_DE.UTF-8");
  cases.push_back({"de", S::t("temp_c", 21.46), "21,5 °C"});
  for (auto& c : cases) EXPECT_EQ(c.got, c.want) << c.lang << " " << c.want;
}

TEST_F(StringsTest, EveryArgumentIsFormattedWhole) {
  const std::string longText(700, 'x');
  struct Case {
    std::string format;
    std::vector<S::Arg> args;
    std::string want;
  };
  // A width only pads and a precision only cuts: 700 characters pass %600s whole, but %.600s keeps
  // 600. In UTF-8 "üß" is four bytes but two characters, so %4s still adds two spaces. For %08.3f,
  // -3.142 has six characters, and the two zeros go after the sign.
  const Case cases[] = {
      {"[%s]", {longText}, "[" + longText + "]"},
      {"[%600s]", {longText}, "[" + longText + "]"},
      {"[%-5.800@]", {longText}, "[" + longText + "]"},
      {"[%.600s]", {longText}, "[" + std::string(600, 'x') + "]"},
      {"[%800s]", {std::string("ab")}, "[" + std::string(798, ' ') + "ab]"},
      {"[%700d]", {std::int64_t{7}}, "[" + std::string(699, ' ') + "7]"},
      {"[%-8s]", {std::string("ab")}, "[ab      ]"},
      {"[%8@]", {std::string("ab")}, "[      ab]"},
      {"[%.3s]", {std::string("abcdef")}, "[abc]"},
      // Widths and precisions of text count characters, and never split one.
      {"[%.1s]", {std::string("üx")}, "[ü]"},
      {"[%4s]", {std::string("üß")}, "[  üß]"},
      {"[%05d]", {std::int64_t{42}}, "[00042]"},
      {"[%-5d]", {std::int64_t{42}}, "[42   ]"},
      {"[%+d %+d]", {std::int64_t{5}, std::int64_t{-5}}, "[+5 -5]"},
      {"[%x %X %#x %o]", {std::int64_t{255}, std::int64_t{255}, std::int64_t{255}, std::int64_t{8}}, "[ff FF 0xff 10]"},
      {"[%08.3f]", {-3.14159}, "[-003.142]"},
      {"[%.2e]", {12345.678}, "[1.23e+04]"},
      {"[%c%c]", {std::int64_t{'o'}, std::int64_t{'k'}}, "[ok]"},
  };
  for (const Case& c : cases) EXPECT_EQ(S::format(c.format, c.args), c.want) << c.format;
}

TEST_F(StringsTest, AConversionWithoutItsArgumentIsAnEmptyField) {
  // Eleven conversions stand between ten bars. A missing argument drops the width too, so %5d
  // gives nothing rather than five spaces.
  EXPECT_EQ(S::format("<%d|%5d|%-3d|%f|%.2f|%s|%8@|%x|%c|%e|%2$@>", {}), "<||||||||||>");
  EXPECT_EQ(S::format("%@ and %d", {std::string("one")}), "one and ");
  EXPECT_EQ(S::format("%d%%", {}), "%");
}
