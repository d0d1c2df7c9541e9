#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <stdexcept>

#include "Assistant/Speech/Sherpa/SherpaDecoders.h"
#include "Assistant/Speech/Sherpa/SherpaFeatures.h"
#include "Assistant/Speech/Sherpa/SherpaSymbolTable.h"

using namespace tavro;
using Result = SherpaDecoders::Result;
using Ids = std::vector<std::int64_t>;

namespace {

constexpr std::int64_t V = 5;  // ids 0..3 are tokens, 4 the transducer blank

// One logits row of `width` values that picks `id` (and, past the vocabulary, duration `dur`).
std::vector<float> row(std::int64_t id, std::int64_t width = V, std::int64_t dur = -1) {
  std::vector<float> r(static_cast<std::size_t>(width), 0.0f);
  r[static_cast<std::size_t>(id)] = 1.0f;
  if (dur >= 0) r[static_cast<std::size_t>(V + dur)] = 1.0f;
  return r;
}

// A joiner that answers from a script of (token, duration) steps and records what it was asked,
// interleaved with the tokens it was told to emit.
struct Scripted {
  std::deque<std::pair<std::int64_t, std::int64_t>> steps;
  std::int64_t durations = 0;
  std::vector<std::string> calls;

  SherpaDecoders::Joiner joiner() {
    return [this](std::int64_t t) {
      calls.push_back("j" + std::to_string(t));
      auto [id, dur] = steps.empty() ? std::pair<std::int64_t, std::int64_t>{V - 1, 1} : steps.front();
      if (!steps.empty()) steps.pop_front();
      return row(id, V + durations, durations ? dur : -1);
    };
  }
  SherpaDecoders::Emit emit() {
    return [this](std::int64_t y) { calls.push_back("e" + std::to_string(y)); };
  }
};

}  // namespace

TEST(SherpaDecodersTest, ArgmaxKeepsTheFirstOfEqualsAndNeverANan) {
  const float nan = std::nanf("");
  struct Case {
    std::vector<float> values;
    std::int64_t offset, count, best;
  };
  const Case cases[] = {
      {{1, 3, 3, 2}, 0, 4, 1},  // ties go to the smaller position
      {{1, nan, 2}, 0, 3, 2},   // a NaN never replaces the best
      {{nan, 5, 9}, 0, 3, 0},   // nor is it replaced: nothing is greater than a NaN
      {{4, 2}, 0, 0, 0},          {{4, 2}, 0, 1, 0}, {{0, 0, 7, 1, 9}, 2, 2, 0},  // from the offset
      {{0, 0, 7, 1, 9}, 2, 9, 2},  // a count past the end is cut at the end
      {{1, 2}, 5, 2, 0},           // an offset past the end reads nothing
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SherpaDecoders::argmax(c.values, c.offset, c.count), c.best)
        << testing::PrintToString(c.values) << " from " << c.offset;
  }
}

TEST(SherpaDecodersTest, CtcCollapsesRepeatsAndDropsBlanks) {
  auto logits = [](const Ids& ids) {
    std::vector<float> out;
    for (std::int64_t id : ids) {
      auto r = row(id);
      out.insert(out.end(), r.begin(), r.end());
    }
    return out;
  };
  const std::int64_t blank = 0;
  struct Case {
    Ids frames;
    std::int64_t length;
    Ids tokens, stamps;
  };
  const Case cases[] = {
      {{1, 2, 2, 0, 2}, 5, {1, 2, 2}, {0, 1, 4}},  // a blank between repeats keeps both
      {{0, 0, 0}, 3, {}, {}},
      {{3, 3, 1}, 99, {3, 1}, {0, 2}},  // only whole rows are decoded
      {{3, 1}, 1, {3}, {0}},
      {{3, 1}, 0, {}, {}},
      {{3, 1}, -4, {}, {}},
      {{}, 10, {}, {}},
  };
  for (const Case& c : cases) {
    Result r = SherpaDecoders::ctcGreedy(logits(c.frames), c.length, V, blank);
    EXPECT_EQ(r.tokens, c.tokens) << testing::PrintToString(c.frames);
    EXPECT_EQ(r.timestamps, c.stamps);
    EXPECT_TRUE(r.durations.empty());
  }
  std::vector<float> partial = logits({1, 2});
  partial.push_back(9.0f);  // a trailing partial row
  EXPECT_EQ(SherpaDecoders::ctcGreedy(partial, 3, V, blank).tokens, (Ids{1, 2}));
}

TEST(SherpaDecodersTest, RnntEmitsAtMostTenTokensPerFrame) {
  Scripted s;
  for (int i = 0; i < 12; ++i) s.steps.push_back({2, 0});  // frame 0 never gives the blank
  s.steps.push_back({3, 0});
  s.steps.push_back({V - 1, 0});
  Result r = SherpaDecoders::rnntGreedy(2, V, s.joiner(), s.emit());
  EXPECT_EQ(r.tokens, (Ids{2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3}));
  EXPECT_EQ(r.timestamps, (Ids{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1}));
  EXPECT_TRUE(r.durations.empty());
  // Each token is emitted before the next joiner call; after the tenth, frame 1 is asked.
  ASSERT_GE(s.calls.size(), 22u);
  EXPECT_EQ(s.calls[0], "j0");
  EXPECT_EQ(s.calls[1], "e2");
  EXPECT_EQ(s.calls[19], "e2");
  EXPECT_EQ(s.calls[20], "j1");
  EXPECT_EQ(s.calls.back(), "j1");  // the blank ends frame 1

  Scripted none;
  EXPECT_TRUE(SherpaDecoders::rnntGreedy(0, V, none.joiner(), none.emit()).tokens.empty());
  EXPECT_TRUE(none.calls.empty());
}

TEST(SherpaDecodersTest, TdtFollowsTheChosenDurations) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::int64_t, std::int64_t>> steps;
    std::int64_t frames;
    Ids tokens, stamps, durations;
    std::vector<std::string> asked;  // the frames the joiner was asked for, in order
  };
  const std::int64_t B = V - 1;
  const Case cases[] = {
      {"a token with duration 0 stays on its frame",
       {{1, 0}, {2, 0}, {B, 1}},
       1,
       {1, 2},
       {0, 0},
       {0, 0},
       {"j0", "j0", "j0"}},
      {"the fifth token in a row moves on one frame",
       {{1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {2, 0}, {B, 1}},
       2,
       {1, 1, 1, 1, 1, 2},
       {0, 0, 0, 0, 0, 1},
       {0, 0, 0, 0, 0, 0},
       {"j0", "j0", "j0", "j0", "j0", "j1", "j1"}},
      {"a blank with duration 0 advances one frame", {{B, 0}, {3, 1}}, 2, {3}, {1}, {1}, {"j0", "j1"}},
      {"a blank with duration 3 skips three frames", {{B, 3}, {3, 2}}, 5, {3}, {3}, {2}, {"j0", "j3"}},
      {"a token's own duration moves on", {{1, 2}, {2, 4}}, 4, {1, 2}, {0, 2}, {2, 4}, {"j0", "j2"}},
  };
  for (const Case& c : cases) {
    Scripted s;
    s.durations = 5;
    s.steps.assign(c.steps.begin(), c.steps.end());
    Result r = SherpaDecoders::tdtGreedy(c.frames, V, s.joiner(), s.emit());
    EXPECT_EQ(r.tokens, c.tokens) << c.what;
    EXPECT_EQ(r.timestamps, c.stamps) << c.what;
    EXPECT_EQ(r.durations, c.durations) << c.what;
    std::vector<std::string> asked;
    for (const auto& call : s.calls) {
      if (call[0] == 'j') asked.push_back(call);
    }
    EXPECT_EQ(asked, c.asked) << c.what;
  }
  // Without duration logits: one frame per blank, five tokens per frame at most.
  Scripted plain;
  for (int i = 0; i < 7; ++i) plain.steps.push_back({2, 0});
  Result r = SherpaDecoders::tdtGreedy(2, V, plain.joiner(), plain.emit());
  EXPECT_EQ(r.timestamps, (Ids{0, 0, 0, 0, 0, 1, 1}));
}

TEST(SherpaDecodersTest, CallbackErrorsEndTheDecode) {
  auto failing = [](std::int64_t) -> std::vector<float> { throw std::runtime_error("joiner down"); };
  auto ignore = [](std::int64_t) {};
  EXPECT_THROW(SherpaDecoders::rnntGreedy(3, V, failing, ignore), std::runtime_error);
  EXPECT_THROW(SherpaDecoders::tdtGreedy(3, V, failing, ignore), std::runtime_error);
  auto token = [](std::int64_t) { return row(1); };
  auto refuse = [](std::int64_t) { throw std::runtime_error("decoder down"); };
  EXPECT_THROW(SherpaDecoders::rnntGreedy(3, V, token, refuse), std::runtime_error);
  EXPECT_THROW(SherpaDecoders::tdtGreedy(3, V, token, refuse), std::runtime_error);
  // A row shorter than the vocabulary is read only as far as it goes.
  auto stub = [](std::int64_t) { return std::vector<float>{0.0f, 1.0f}; };
  EXPECT_EQ(SherpaDecoders::rnntGreedy(1, V, stub, ignore).tokens.size(), 10u);
}

TEST(SherpaDecodersTest, TextsOfSenseVoiceAndTransducerResults) {
  SherpaSymbolTable sym(
      "<blank> 0\n<|en|> 1\n<|NEUTRAL|> 2\n<|Speech|> 3\n<|withitn|> 4\n\xE2\x96\x81hi 5\n"
      "\xE2\x96\x81there 6\n<0x00> 7\n" +
      [] {
        std::string rest;
        for (int b = 1; b < 256; ++b) {
          char name[8];
          std::snprintf(name, sizeof name, "<0x%02X>", b);
          rest += std::string(name) + " " + std::to_string(7 + b) + "\n";
        }
        return rest;
      }() +
      "\xE2\x96\x81\xE4\xBD\xA0 300\n\xE5\xA5\xBD 301\n, 302\n");
  auto text = [&](Ids tokens) { return SherpaDecoders::senseVoiceText(Result{tokens, {}, {}}, sym); };
  EXPECT_EQ(text({1, 2, 3, 4, 5, 6}).text, " hi there");  // no trimming here
  EXPECT_EQ(text({1, 2, 3, 4, 5, 6}).lang, "<|en|>");
  EXPECT_EQ(text({1, 2, 3, 4}).text, "");
  EXPECT_EQ(text({1, 2, 3}).lang, "<|en|>");
  EXPECT_EQ(text({1, 2}).lang, std::nullopt);
  // Byte tokens join into one character; a byte of none is dropped.
  EXPECT_EQ(text({1, 2, 3, 4, 7 + 0xE4, 7 + 0xB8, 7 + 0xAD, 7 + 0xFF}).text, "\xE4\xB8\xAD");

  auto transducer = [&](Ids tokens) { return SherpaDecoders::transducerText(Result{tokens, {}, {}}, sym); };
  EXPECT_EQ(transducer({5, 6, 302}), "hi there,");
  EXPECT_EQ(transducer({300, 301, 300}), "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xBD\xA0");  // CJK spaces go
  EXPECT_EQ(transducer({7 + ' ', 5}), " hi");  // one leading space is removed, never a second
  EXPECT_EQ(transducer({}), "");
}

TEST(SherpaFeaturesTest, LowFrameRateStacking) {
  // Frames of one value each, the value being the frame's index.
  std::vector<float> feats(98);
  for (int i = 0; i < 98; ++i) feats[static_cast<std::size_t>(i)] = static_cast<float>(i);
  const std::vector<float> out = SherpaFeatures::applyLfr(feats, 1, 7, 6);
  ASSERT_EQ(out.size(), 17u * 7);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 7), (std::vector<float>{0, 0, 0, 0, 1, 2, 3}));
  EXPECT_EQ(std::vector<float>(out.end() - 7, out.end()), (std::vector<float>{93, 94, 95, 96, 97, 97, 97}));
  // With 80 values per frame each stacked row holds 560, the rows side by side.
  std::vector<float> wide(98 * 80);
  for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<float>(i);
  const std::vector<float> stacked = SherpaFeatures::applyLfr(wide, 80, 7, 6);
  ASSERT_EQ(stacked.size(), 17u * 560);
  EXPECT_EQ(stacked[560 + 3 * 80 + 5], wide[6 * 80 + 5]);  // frame 1, slot 3 = input frame 6

  EXPECT_EQ(SherpaFeatures::applyLfr(std::vector<float>{1, 2}, 2, 3, 1), (std::vector<float>{1, 2, 1, 2, 1, 2}));
  EXPECT_TRUE(SherpaFeatures::applyLfr(std::vector<float>(81), 80, 7, 6).empty());
  EXPECT_TRUE(SherpaFeatures::applyLfr(feats, 1, 0, 6).empty());
  EXPECT_TRUE(SherpaFeatures::applyLfr(feats, 1, 7, 0).empty());
  EXPECT_TRUE(SherpaFeatures::applyLfr({}, 1, 7, 6).empty());
}

TEST(SherpaFeaturesTest, NormalisationAndTransposition) {
  std::vector<float> x{1, 2, 3, 4, 5, 6, 7};
  SherpaFeatures::applyCmvn(x, std::vector<float>{-1, -2, -3}, std::vector<float>{2, 3, 4});
  EXPECT_EQ(x, (std::vector<float>{0, 0, 0, 6, 9, 12, 7}));  // the partial last row stays
  std::vector<float> same{1, 2, 3};
  SherpaFeatures::applyCmvn(same, std::vector<float>{1, 1}, std::vector<float>{1});
  SherpaFeatures::applyCmvn(same, {}, {});
  EXPECT_EQ(same, (std::vector<float>{1, 2, 3}));

  std::vector<float> column{1, 2, 3};
  SherpaFeatures::nemoNormalizePerFeature(column, 3, 1);
  EXPECT_NEAR(column[0], -1.2247f, 1e-4);  // deviation sqrt(2/3), over T
  EXPECT_NEAR(column[1], 0.0f, 1e-6);
  EXPECT_NEAR(column[2], 1.2247f, 1e-4);
  std::vector<float> single{5, -3, 8, 99};
  SherpaFeatures::nemoNormalizePerFeature(single, 1, 3);
  EXPECT_EQ(single, (std::vector<float>{0, 0, 0, 99}));  // only the first T x D values

  EXPECT_EQ(SherpaFeatures::transpose(std::vector<float>{1, 2, 3, 4, 5, 6}, 2, 3),
            (std::vector<float>{1, 4, 2, 5, 3, 6}));
  EXPECT_EQ(SherpaFeatures::transpose(std::vector<float>{1, 2, 3, 4, 5, 6, 7}, 2, 3),
            (std::vector<float>{1, 4, 2, 5, 3, 6, 0}));
}
