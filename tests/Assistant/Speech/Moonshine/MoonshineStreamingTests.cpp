/*
 * Drives MoonshineStreaming with fixture models whose output is dictated by the audio, so each
 * test can script the tokens it wants decoded. Frames are pushed, update(false) decodes while
 * audio may still follow, update(true) ends the stream, and the text and memory length are
 * compared after each step. The 4-gram ban and the loop guard depend on static switches shared by
 * all engines, so a test that changes one must have it restored before the next runs. The last
 * test calls the static helpers directly and needs no model.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Assistant/Inference/DomainError.h"
#include "Assistant/Speech/Moonshine/MoonshineStreaming.h"
#include "SpeechFixtures.h"

using namespace tavro;
using namespace tavro::test;

namespace {

using Tokens = std::vector<std::int32_t>;
// The same id that SetUp gives to </s> in tokenizer.json.
constexpr std::int32_t EOS = 2;

// The fixture front end makes one frame of 4 features from every 4 samples; the decoder's token
// at position p is frame p's first feature (its second is the runner-up), and a position past the
// memory is the end token. A first feature of -1 asks for the sum of the step's input tokens.
std::vector<float> frames(const Tokens& best, const Tokens& second = {}) {
  // {10, 11} becomes 10, 0, 0, 0, 11, 0, 0, 0. A missing runner-up is 0, the <unk> token, which
  // adds nothing to the text.
  std::vector<float> audio;
  for (std::size_t i = 0; i < best.size(); ++i) {
    audio.push_back(static_cast<float>(best[i]));
    audio.push_back(static_cast<float>(i < second.size() ? second[i] : 0));
    audio.push_back(0.0f);
    audio.push_back(0.0f);
  }
  return audio;
}

// Builds the text the vocabulary from SetUp decodes to. Ids 0 to 2 must not be passed, since they
// are control tokens there and print nothing.
std::string words(const Tokens& ids) {
  std::string text;
  for (auto id : ids) text += (text.empty() ? "t" : " t") + std::to_string(id);
  return text;
}

// The end is excluded: range(100, 320) holds 220 ids.
Tokens range(std::int32_t from, std::int32_t to) {
  Tokens ids;
  for (std::int32_t id = from; id < to; ++id) ids.push_back(id);
  return ids;
}

class MoonshineStreamingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LinkLog::clear();
    for (const char* part : {"frontend", "encoder", "adapter", "cross_kv", "decoder_kv"}) {
      copyFixture(std::string("stream/") + part + ".onnx", dir_.path() / (std::string(part) + ".onnx"));
    }
    copyFixture("stream/streaming_config.json", dir_.path() / "streaming_config.json");
    // The vocabulary object is left open here; the three braces appended at the end close it, the
    // model object and the root.
    std::string vocab = R"({"<unk>":0,"<s>":1,"</s>":2)";
    // The three bytes are the U+2581 word mark that decodes to a space. The last hex escape ends
    // only because t is no hex digit; a token text starting with a to f would be swallowed by it.
    for (int id = 3; id < 512; ++id) vocab += ",\"\xE2\x96\x81t" + std::to_string(id) + "\":" + std::to_string(id);
    writeText(dir_.path() / "tokenizer.json", R"({"model":{"vocab":)" + vocab + "}}}");
  }
  // The switches are static and outlive the engine, so one left changed would alter the results of
  // later tests.
  void TearDown() override {
    MoonshineStreaming::noRepeat = true;
    MoonshineStreaming::loopGuardOld = false;
  }
  std::shared_ptr<MoonshineStreaming> open() { return MoonshineStreaming::open(dir_.path(), 1); }
  static void push(MoonshineStreaming& engine, const std::vector<float>& audio) {
    engine.push(audio, 0, static_cast<std::int64_t>(audio.size()));
  }
  TempFolder dir_;
};

}  // namespace

TEST_F(MoonshineStreamingTest, OpenLogsEveryPartAndTheConfiguration) {
  open();
  for (const char* part : {"frontend", "encoder", "adapter", "cross_kv", "decoder_kv"}) {
    EXPECT_EQ(countLinesStarting(std::string("I MoonStream: ") + part + ": session built in "), 1) << part;
    EXPECT_EQ(countLinesStarting(std::string("I Ort: opened moonstream ") + part + " ("), 1) << part;
  }
  EXPECT_EQ(countLinesStarting("I MoonStream: open: depth=2 encDim=4 lookahead=2 in "), 1);
  LinkLog::clear();
  writeText(dir_.path() / "streaming_config.json", "{}");
  open();  // the defaults apply, but the line shows what the file says
  EXPECT_EQ(countLinesStarting("I MoonStream: open: depth=0 encDim=0 lookahead=0 in "), 1);
}

TEST_F(MoonshineStreamingTest, OpenFailures) {
  fs::remove(dir_.path() / "cross_kv.onnx");
  try {
    open();
    ADD_FAILURE();
  } catch (const DomainError& e) {
    EXPECT_EQ(e.domain(), DomainError::FILE_DOMAIN);
    EXPECT_STREQ(e.what(), "cross_kv");
  }
  writeText(dir_.path() / "cross_kv.ort", "");  // an .ort file is taken whenever it exists
  EXPECT_THROW(open(), ::Ort::Exception);
  // The unusable cross_kv.ort is still in the folder, yet the error expected is about the
  // configuration: it is read before that session is built.
  fs::remove(dir_.path() / "streaming_config.json");
  try {
    open();
    ADD_FAILURE();
  } catch (const DomainError& e) {
    EXPECT_EQ(std::string(e.what()), "no streaming_config.json in " + dir_.path().string());
  }
}

TEST_F(MoonshineStreamingTest, SizesFromTheConfigurationAreChecked) {
  // Zero and negative sizes would reach allocations; they are refused at open.
  for (const char* bad :
       {R"({"encoder_dim":0})", R"({"depth":-1})", R"({"nheads":0})", R"({"head_dim":-4})", R"({"d_model_frontend":0})",
        R"({"c1":-2})", R"({"total_lookahead":-1})", R"({"encoder_dim":100000000})"}) {
    SCOPED_TRACE(bad);
    writeText(dir_.path() / "streaming_config.json", bad);
    EXPECT_THROW(open(), DomainError);
  }
  // Zero is a valid lookahead, unlike the other sizes tried above, and a negative start id is not
  // refused.
  writeText(dir_.path() / "streaming_config.json", R"({"total_lookahead":0,"bos_id":-7})");
  EXPECT_NO_THROW(open());
}

TEST_F(MoonshineStreamingTest, LookaheadHoldsFramesBackUntilTheFinalUpdate) {
  auto engine = open();
  EXPECT_EQ(engine->update(false), "");  // no audio, no memory, nothing decoded
  push(*engine, frames({10, 11}));
  EXPECT_EQ(engine->update(false), "");  // both frames are still lookahead
  EXPECT_EQ(engine->memoryFrames(), 0);
  // Eight frames have now been pushed, and the last two are held back as lookahead, which leaves 6
  // in memory. The two zero frames are there to be held back, so that the end token at position 5
  // is already visible.
  push(*engine, frames({12, 13, 14, EOS, 0, 0}));
  EXPECT_EQ(engine->update(false), words({10, 11, 12, 13, 14}));
  EXPECT_EQ(engine->memoryFrames(), 6);
  // The final update lets the lookahead through, so memory grows to 8, but the end token still
  // stops the text at the same place.
  EXPECT_EQ(engine->update(true), words({10, 11, 12, 13, 14}));
  EXPECT_EQ(engine->memoryFrames(), 8);
  EXPECT_EQ(engine->text(), words({10, 11, 12, 13, 14}));
}

TEST_F(MoonshineStreamingTest, LaterUpdatesReadTheSettledPrefixBack) {
  auto engine = open();
  // Position 4 echoes the sum of the step's input tokens: the token fed at that step.
  push(*engine, frames({10, 11, 12, 13, -1, 15, 16, 17, 18, 19, EOS, 0, 0}));
  EXPECT_EQ(engine->update(false), words({10, 11, 12, 13, 13, 15, 16, 17, 18, 19}));
  // Ten tokens settle the first four. The next decode starts from the start token and those
  // four in one run, so the echo at position 4 is now 1 + 10 + 11 + 12 + 13.
  EXPECT_EQ(engine->update(false), words({10, 11, 12, 13, 47, 15, 16, 17, 18, 19}));
  // A final update settles everything: the echo then sees all ten tokens after the start token.
  EXPECT_EQ(engine->update(true), words({10, 11, 12, 13, 47, 15, 16, 17, 18, 19}));
  // Position 4 now belongs to the settled prefix, which is kept and not decoded again, so its 47
  // stays.
  EXPECT_EQ(engine->update(true), words({10, 11, 12, 13, 47, 15, 16, 17, 18, 19}));
}

TEST_F(MoonshineStreamingTest, RepeatedFourGramsAreBanned) {
  auto engine = open();
  // At position 7 the last three tokens are 5, 6, 7, which were followed by 9 before. 9 is
  // therefore banned and the runner-up 8, given for that position only, is taken.
  push(*engine, frames({5, 6, 7, 9, 5, 6, 7, 9, EOS, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 8}));
  EXPECT_EQ(engine->update(false), words({5, 6, 7, 9, 5, 6, 7, 8}));
  MoonshineStreaming::noRepeat = false;
  // The switch acts on the open engine, but the old audio and settled text must go before the same
  // frames can be decoded afresh.
  engine->reset();
  push(*engine, frames({5, 6, 7, 9, 5, 6, 7, 9, EOS, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 8}));
  EXPECT_EQ(engine->update(false), words({5, 6, 7, 9, 5, 6, 7, 9}));
}

TEST_F(MoonshineStreamingTest, RepeatingTailsAreCutAndTheTokenBudgetHolds) {
  auto engine = open();
  // With the 4-gram ban on, the third 7, 8 could never be chosen: it is banned at its 8.
  push(*engine, frames({20, 21, 22, 23, 24, 25, 7, 8, 7, 8, 7, 8, 30, EOS, 0, 0}));
  EXPECT_EQ(engine->update(false), words({20, 21, 22, 23, 24, 25, 7, 8, 7, 8, 7, 30}));  // 0 is <unk>
  MoonshineStreaming::noRepeat = false;
  engine->reset();
  LinkLog::clear();
  push(*engine, frames({20, 21, 22, 23, 24, 25, 7, 8, 7, 8, 7, 8, 30, EOS, 0, 0}));
  // The twelfth token completes a third 7, 8. The tail is cut back to one copy, which leaves 8
  // tokens, and the 30 behind it is never decoded.
  EXPECT_EQ(engine->update(false), words({20, 21, 22, 23, 24, 25, 7, 8}));
  EXPECT_EQ(countLines("I MoonStream: repetition loop cut at 8 tokens"), 1);

  engine->reset();
  push(*engine, frames({20, 21, 22, 23, 24, 25, 7, 8, 7, 8, EOS, 0, 0}));
  EXPECT_EQ(engine->update(false), words({20, 21, 22, 23, 24, 25, 7, 8, 7, 8}));  // two copies are no loop

  engine->reset();
  // 230 ids without an end token. Only the first 220, 100 to 319, come out, so the token budget
  // ends the decoding, and the final update does not go past it either.
  Tokens many = range(100, 330);
  many.push_back(0);
  many.push_back(0);
  push(*engine, frames(many));
  EXPECT_EQ(engine->update(false), words(range(100, 320)));
  EXPECT_EQ(engine->update(true), words(range(100, 320)));
}

TEST_F(MoonshineStreamingTest, MemoryFiguresAndReset) {
  auto engine = open();
  EXPECT_FALSE(engine->shouldRoll());
  // 402 frames less 2 of lookahead leave 400 in memory. As the first token is the end token,
  // memory fills without any text. 400 frames counting as 8 seconds makes 20 ms a frame.
  Tokens silence(402, EOS);
  push(*engine, frames(silence));
  EXPECT_EQ(engine->update(false), "");
  EXPECT_EQ(engine->memoryFrames(), 400);
  EXPECT_EQ(engine->settledSeconds(), 8.0f);
  EXPECT_TRUE(engine->shouldRoll());
  EXPECT_TRUE(engine->shouldRoll(0));
  EXPECT_TRUE(engine->shouldRoll(-3));
  // The memory length has to reach the threshold, so 401 is one frame too many.
  EXPECT_FALSE(engine->shouldRoll(401));
  engine->reset();
  EXPECT_EQ(engine->memoryFrames(), 0);
  EXPECT_FALSE(engine->shouldRoll(1));
  push(*engine, frames({40, EOS, 0, 0}));
  EXPECT_EQ(engine->update(false), words({40}));
}

TEST_F(MoonshineStreamingTest, PushRangeAndClose) {
  auto engine = open();
  std::vector<float> audio = frames({40, EOS, 0, 0});
  // The numbers are offset and count: 4 + 16 runs past the 16 samples. Neither refused push may
  // leave samples behind, or the text checked below would differ.
  EXPECT_THROW(engine->push(audio, 4, 16), DomainError);
  EXPECT_THROW(engine->push(audio, -4, 4), DomainError);
  engine->push(audio, 0, 0);  // nothing happens
  engine->push(audio, 0, 16);
  EXPECT_EQ(engine->update(false), words({40}));
  engine->close();
  // The text stays readable after close, and an empty push is still accepted; only real audio and
  // updates are refused.
  EXPECT_EQ(engine->text(), words({40}));
  engine->push(audio, 0, 0);
  // The plus turns each lambda into a plain function pointer, giving the list a single element
  // type.
  for (auto call : {+[](MoonshineStreaming& e) { e.push(std::vector<float>(4, 1.0f), 0, 4); },
                    +[](MoonshineStreaming& e) { e.update(false); }}) {
    try {
      call(*engine);
      ADD_FAILURE();
    } catch (const DomainError& e) {
      EXPECT_STREQ(e.what(), "streaming engine is closed");
    }
  }
  engine->reset();
  EXPECT_EQ(engine->text(), "");
}

TEST(MoonshineStreamingGuards, NgramBanArgmaxAndLoopTests) {
  // The last three tokens are looked up earlier in the sequence, and each token that followed them
  // there is banned. In the second case 5, 6, 7 was followed by 9 and then by 4, so both are. With
  // no earlier match the result is an empty optional.
  EXPECT_EQ(MoonshineStreaming::blockedNgram(Tokens{5, 6, 7, 9, 5, 6, 7}), (MoonshineStreaming::TokenSet{9}));
  EXPECT_EQ(MoonshineStreaming::blockedNgram(Tokens{5, 6, 7, 9, 5, 6, 7, 4, 5, 6, 7}),
            (MoonshineStreaming::TokenSet{9, 4}));
  EXPECT_FALSE(MoonshineStreaming::blockedNgram(Tokens{5, 6, 7}));
  EXPECT_FALSE(MoonshineStreaming::blockedNgram(Tokens{1, 2, 3, 4}));
  EXPECT_FALSE(MoonshineStreaming::blockedNgram(Tokens{7, 7, 7}));

  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The two nines show that the first of equal values wins, and the NaN that it is never chosen.
  std::vector<float> v{0.0f, 5.0f, 1.0f, 9.0f, 9.0f, nan};
  using Set = std::optional<MoonshineStreaming::TokenSet>;
  EXPECT_EQ(MoonshineStreaming::argmaxBlocked(v, 0, 6, std::nullopt), 3);
  EXPECT_EQ(MoonshineStreaming::argmaxBlocked(v, 0, 6, Set{{3, 4}}), 1);
  // When every candidate is blocked the ban is ignored, so a token always comes out.
  EXPECT_EQ(MoonshineStreaming::argmaxBlocked(v, 0, 6, Set{{0, 1, 2, 3, 4, 5}}), 3);
  // The result counts from the offset: index 3 of the vector is 1 when the search starts at 2.
  EXPECT_EQ(MoonshineStreaming::argmaxBlocked(v, 2, 2, std::nullopt), 1);
  EXPECT_EQ(MoonshineStreaming::argmaxBlocked(v, 0, 0, std::nullopt), 0);
  EXPECT_EQ(MoonshineStreaming::argmaxBlocked(v, 4, 100, std::nullopt), 0);  // read as far as the data goes

  // The tail is 7, 8 three times, as a cycle this short needs. trimLoop() below keeps one copy, so
  // 15 tokens become 11.
  Tokens three{1, 2, 3, 4, 5, 6, 7, 8, 9, 7, 8, 7, 8, 7, 8};
  EXPECT_TRUE(MoonshineStreaming::loopingTail(three));
  Tokens twoOfSix{1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6};  // cycles of 6 to 12 need two copies
  EXPECT_TRUE(MoonshineStreaming::loopingTail(twoOfSix));
  EXPECT_FALSE(MoonshineStreaming::loopingTail(Tokens{7, 8, 7, 8, 7, 8}));  // fewer than 12 tokens
  MoonshineStreaming::trimLoop(three);
  EXPECT_EQ(three, (Tokens{1, 2, 3, 4, 5, 6, 7, 8, 9, 7, 8}));
  Tokens none{1, 2, 3};
  MoonshineStreaming::trimLoop(none);
  EXPECT_EQ(none, (Tokens{1, 2, 3}));

  EXPECT_EQ(MoonshineStreaming::loopRepeats(5), 3);
  EXPECT_EQ(MoonshineStreaming::loopRepeats(6), 2);
  // The old guard asks for two copies from cycles of 3 and does without the minimum of 12 tokens,
  // so the six-token tails refused above now count as loops.
  MoonshineStreaming::loopGuardOld = true;
  EXPECT_EQ(MoonshineStreaming::loopRepeats(3), 2);
  EXPECT_TRUE(MoonshineStreaming::loopingTail(Tokens{7, 8, 7, 8, 7, 8}));
  EXPECT_TRUE(MoonshineStreaming::loopingTail(Tokens{1, 2, 3, 1, 2, 3}));
  // This test does not use the fixture, so no TearDown restores the switch for it.
  MoonshineStreaming::loopGuardOld = false;
}
