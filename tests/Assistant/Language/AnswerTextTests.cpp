#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Assistant/Language/AnswerFilter.h"
#include "Assistant/Language/LlamaCore.h"
#include "Assistant/Language/Utf8.h"

using namespace tavro;

namespace {

// Runs the released texts of consecutive steps through one filter; returns what reaches the
// wearer, with "|" between pieces and "#" where the answer stops.
std::string run(const std::vector<std::string>& steps, bool* hiddenAtEnd = nullptr) {
  AnswerFilter filter;
  std::string out;
  for (const std::string& text : steps) {
    auto verdict = filter.step(text);
    if (verdict == AnswerFilter::Verdict::stop) {
      out += "#";
      break;
    }
    if (verdict == AnswerFilter::Verdict::deliver) out += (out.empty() ? "" : "|") + text;
  }
  if (hiddenAtEnd) *hiddenAtEnd = filter.inThink();
  return out;
}

}  // namespace

TEST(AnswerFilterTest, StopMarkersAndThinkBlocksPerStep) {
  struct Case {
    std::vector<std::string> steps;
    std::string delivered;
    bool hiddenAtEnd;
  } cases[] = {
      {{"Hello", " there"}, "Hello| there", false},
      {{"Hi", "<|im_end|>", "never"}, "Hi#", false},
      {{"Hi", " bye<|endoftext|>"}, "Hi#", false},        // the words before a stop marker are lost too
      {{"<|im_", "end|>", "!"}, "<|im_|end|>|!", false},  // split over two steps: not a marker
      {{"<think>", "hmm", "</think>", "Yes"}, "Yes", false},
      {{"Sure <think>", "secret"}, "", true},               // visible words before the marker stay hidden
      {{"<think>", "a</think>b", "c"}, "c", false},         // the closing step is hidden as a whole
      {{"<think>x</think>", "Visible"}, "Visible", false},  // opened and closed in one step
      {{"</think><think>", "hidden"}, "", true},            // the last marker opens
      {{"<think>", "<think>", "</think>", "ok"}, "ok", false},
      {{"</think>", "plain"}, "</think>|plain", false},  // a stray closing marker is text
      {{"<think>", "still <|im_end|>"}, "#", true},      // stop markers count inside a block too
      {{"", "a"}, "a", false},
  };
  for (const Case& c : cases) {
    bool hidden = false;
    EXPECT_EQ(run(c.steps, &hidden), c.delivered) << ::testing::PrintToString(c.steps);
    EXPECT_EQ(hidden, c.hiddenAtEnd) << ::testing::PrintToString(c.steps);
  }
}

TEST(CompleteUtf8Test, TakesWholeCharactersAndKeepsAnIncompleteTail) {
  struct Case {
    std::string bytes;
    std::optional<std::string> taken;
    std::string left;
  } cases[] = {
      {"", std::nullopt, ""},
      {"abc", "abc", ""},
      {"\xF0\x9F\x98", std::nullopt, "\xF0\x9F\x98"},  // only an incomplete character
      {"a\xF0\x9F\x98", "a", "\xF0\x9F\x98"},          // the tail waits for its end
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", ""},    // U+1F600 whole
      {"\xC3", std::nullopt, "\xC3"},
      {"\xC3\xA9\xE2\x82", "\xC3\xA9", "\xE2\x82"},
      {"\xF0\x41",
       "\xEF\xBF\xBD"
       "A",
       ""},                                          // opening byte then ASCII
      {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD", ""},  // continuation bytes alone
      {"\xFF", "\xEF\xBF\xBD", ""},                  // never valid: one byte
      {"a\x80\x80\x80\x80\x80", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", ""},
  };
  for (const Case& c : cases) {
    std::string bytes = c.bytes;
    EXPECT_EQ(LlamaCore::takeCompleteUTF8(bytes), c.taken) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(bytes, c.left) << ::testing::PrintToString(c.bytes);
  }
}

TEST(CompleteUtf8Test, AFourByteCharacterSplitOverTwoPiecesArrivesWithTheSecond) {
  std::string pending = "\xF0\x9F";
  EXPECT_EQ(LlamaCore::takeCompleteUTF8(pending), std::nullopt);
  pending += "\x98\x80!";
  EXPECT_EQ(LlamaCore::takeCompleteUTF8(pending), "\xF0\x9F\x98\x80!");
  EXPECT_TRUE(pending.empty());
}

TEST(Utf8Test, RepairReplacesEachMaximalIllFormedPart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"\xE0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: both bytes ill-formed
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},                          // truncated at the end: one replacement
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"a\xC3(b", "a\xEF\xBF\xBD(b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8::repair(c.in), c.out) << ::testing::PrintToString(c.in);
    EXPECT_EQ(Utf8::isValid(c.in), c.in == c.out) << ::testing::PrintToString(c.in);
  }
}
