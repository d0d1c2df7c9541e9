/*
 * Checks how app language codes become FLORES codes and which pairs can be translated. The cases
 * show a code trimmed and matched without regard to case, with "-" and "_" alike; a code that is
 * not found whole falls back to the part before its first separator.
 */
#include <gtest/gtest.h>

#include "Assistant/Language/Translation/NllbLangs.h"

using namespace tavro;

TEST(NllbLangsTest, AppCodesMapToFloresCodes) {
  // "zh-TW" has an entry of its own, but "zh-Hant" has none and falls back to "zh", hence
  // zho_Hans. Only the first part is tried, so "xx-en" gives nothing. "abc_defgh" has nine units,
  // one too many to pass as a finished code, and "abc" is not in the table.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"en", "eng_Latn"},
      {"EN", "eng_Latn"},
      {" en ", "eng_Latn"},
      {"\ten\n", "eng_Latn"},
      {"zh-TW", "zho_Hant"},
      {"zh_TW", "zho_Hant"},
      {"zh", "zho_Hans"},
      {"zh-Hant", "zho_Hans"},
      {"pt-BR", "por_Latn"},
      {"pt_br", "por_Latn"},
      {"en-US", "eng_Latn"},
      {"yue", "yue_Hant"},
      {"de-AT-x-y", "deu_Latn"},
      {"fa", "pes_Arab"},
      {"no", "nob_Latn"},
      {"mn", "khk_Cyrl"},
      // Eight units with "_" fourth are FLORES-200 codes already, never checked against the table.
      {"deu_Latn", "deu_Latn"},
      {"DEU_LATN", "DEU_LATN"},
      {"abc_defg", "abc_defg"},
      {" abc_defg\t", "abc_defg"},
      {"-en", std::nullopt},
      {"xx", std::nullopt},
      {"eng", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"xx-en", std::nullopt},
      {"abc_defgh", std::nullopt},
  };
  for (const auto& [code, flores] : cases) EXPECT_EQ(NllbLangs::of(code), flores) << code.value_or("(none)");
}

TEST(NllbLangsTest, CanTranslateNeedsBothAndTheTableHasItsCodes) {
  EXPECT_FALSE(NllbLangs::canTranslate("en", "xx"));
  EXPECT_FALSE(NllbLangs::canTranslate(std::nullopt, "de"));
  EXPECT_TRUE(NllbLangs::canTranslate("en", "de-AT"));
  const std::set<std::string> codes = NllbLangs::codes();
  EXPECT_EQ(codes.size(), 73u);
  for (const std::string& code : codes) {
    // This has to stop the test, since the next two lines dereference the optional.
    ASSERT_TRUE(NllbLangs::of(code)) << code;
    EXPECT_EQ(NllbLangs::of(code)->size(), 8u) << code;
    EXPECT_EQ((*NllbLangs::of(code))[3], '_') << code;
  }
  // The table's keys are lower case with "-", whatever spelling a caller may use.
  EXPECT_TRUE(codes.contains("zh-tw"));
  EXPECT_TRUE(codes.contains("zu"));
  EXPECT_FALSE(codes.contains("zh-hant"));
}
