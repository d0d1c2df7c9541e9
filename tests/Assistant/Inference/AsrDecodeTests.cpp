/*
 * Checks the pure helpers in AsrDecode that work on a recogniser's output: spotting and trimming a
 * token sequence stuck in a loop, picking the best token from the last row of scores, and trimming
 * the final text. Each test walks a table of inputs and expected results.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "Assistant/Inference/AsrDecode.h"

using namespace tavro;

namespace {

// The tokens within a cycle all differ, so no shorter cycle can match before the intended length.
std::vector<std::int32_t> cycleThrice(int length, std::vector<std::int32_t> lead = {}) {
  std::vector<std::int32_t> ids = std::move(lead);
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < length; ++k) ids.push_back(100 + k);
  }
  return ids;
}

}  // namespace

TEST(AsrDecodeTest, LoopTestAndTrimFindTheShortestCycleRepeatedThreeTimes) {
  struct Case {
    std::vector<std::int32_t> ids;
    bool looping;
    std::size_t kept;
  };
  // Trimming drops the last two of three copies: a lead of 2 and a cycle of 24 keep 26 tokens. A
  // cycle of 25 is too long to be noticed. In 9 4 4 4 4 just two tokens go, so 9 4 4 remains.
  const Case cases[] = {
      {{7, 7, 7}, true, 1},
      {{7, 7}, false, 2},
      {{1, 2, 1, 2, 1, 2}, true, 2},
      {{5, 1, 2, 1, 2, 1, 2}, true, 3},
      {{1, 2, 3, 4, 5}, false, 5},
      {{}, false, 0},
      {{9, 4, 4, 4, 4}, true, 3},  // cycle 1 is found before cycle 2 could be
      {cycleThrice(24), true, 24},
      {cycleThrice(25), false, 75},
      {cycleThrice(24, {1, 2}), true, 26},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.ids));
    EXPECT_EQ(AsrDecode::isLooping(c.ids, c.ids.size()), c.looping);
    EXPECT_EQ(AsrDecode::trimLoop(c.ids, c.ids.size()), c.kept);
  }
}

TEST(AsrDecodeTest, LoopTestLooksOnlyAtTheCountedTokens) {
  std::vector<std::int32_t> ids{3, 3, 3, 1, 2};
  EXPECT_TRUE(AsrDecode::isLooping(ids, 3));
  EXPECT_FALSE(AsrDecode::isLooping(ids, 5));
}

TEST(AsrDecodeTest, ArgmaxReadsTheLastRowOnly) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  std::vector<float> x(12);
  std::iota(x.begin(), x.end(), 0.0f);
  x[2] = 99.0f;  // in the first row: not scanned for [1, 3, 4]
  // Twelve values in rows of four put the last row at index 8, so index 9 is column 1.
  x[9] = 50.0f;
  struct Case {
    std::vector<float> data;
    std::vector<std::int64_t> shape;
    std::int32_t expected;
  };
  // NaN loses to any number, and a row without a winner gives 0. For the 2^62 shape the row offset
  // would overflow 64 bits, which must also end in 0.
  const Case cases[] = {
      {x, {1, 3, 4}, 1},
      {{0.5f, 3.0f, 3.0f, 1.0f}, {4}, 1},  // ties go to the first
      {x, {}, 0},
      {x, {1, 3, 0}, 0},
      {{nan, 2.0f, nan}, {3}, 1},
      {{-inf, -inf}, {2}, 0},
      {{nan, nan}, {2}, 0},
      {{1.0f, 2.0f, 3.0f}, {5, 4}, 0},                    // the last row starts beyond the data
      {{1.0f, 2.0f, 3.0f, 4.0f, 1.0f, 9.0f}, {2, 4}, 1},  // a short last row is read as far as it goes
      {{1.0f}, {std::int64_t(1) << 62, std::int64_t(1) << 62}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.shape));
    EXPECT_EQ(AsrDecode::argmaxLastRow(c.data, c.shape), c.expected);
  }
}

TEST(AsrDecodeTest, JavaTrimRemovesControlsAndSpacesOnly) {
  struct Case {
    std::string in, out;
  };
  // Characters up to U+0020 are cut from both ends. The NUL is appended separately because a plain
  // literal would end at it.
  const Case cases[] = {
      {" \t\r\n  ", ""},
      {std::string(" hi") + '\0', "hi"},
      {"\xC2\xA0hi", "\xC2\xA0hi"},          // no-break space stays
      {"hi\xE3\x80\x80", "hi\xE3\x80\x80"},  // ideographic space stays
      {"\x01\x1Fword\x7F", "word\x7F"},      // DEL is above U+0020
      {"", ""},
      {"\xF0\x9F\x98\x80 ", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(AsrDecode::javaTrim(c.in), c.out);
}
