/*
 * Runs MoonshineEngine end to end on a small fixture model folder. Scripted token ids are turned
 * into audio, so the text, step count and frame count of a transcription are known beforehand. The
 * fixture gives each test its own folder and a cleared log; edits to the model files come before
 * the open() that is meant to see them. Besides return values the tests read the log, where the
 * open line shows the head geometry taken from config.json. The last tests cover the pacing of
 * partial texts on a virtual clock and close() called while another thread transcribes.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "Assistant/Speech/Moonshine/MoonshineEngine.h"
#include "MoonshineFixture.h"
#include "SpeechFixtures.h"
#include "TestClock.h"

using namespace tavro;
using namespace tavro::test;

namespace {

class MoonshineEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LinkLog::clear();
    makeMoonshineFolder(dir_.path());
  }
  std::shared_ptr<MoonshineEngine> open() { return MoonshineEngine::open(dir_.path(), 1); }
  // Returns the first open line without its last comma-separated field, so what follows "vocab
  // 400" does not matter to the comparison. Because the first match wins, a test that opens
  // several times must clear the log before each open. An empty string means that no open was
  // logged.
  std::string openLine() {
    for (const auto& line : logLines()) {
      if (line.starts_with("I Moonshine: open: ")) return line.substr(0, line.rfind(", "));
    }
    return "";
  }
  TempFolder dir_;
};

// The ids cycle through 300 to 329, so word 29 is t329 and word 30 is t300 again. This must stay
// in step with the budget script in DecodingStops.
std::string expectedWords(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += (i ? " t" : "t") + std::to_string(300 + i % 30);
  return text;
}

}  // namespace

TEST_F(MoonshineEngineTest, TranscribesTheScriptedTokens) {
  auto engine = open();
  EXPECT_EQ(openLine(), "I Moonshine: open: 2 decoder layers, 8 heads x auto, vocab 400");
  auto audio = scriptedAudio({HELLO, WORLD, AGAIN, MoonshineTokenizer::EOS}, 40);
  EXPECT_EQ(engine->transcribe(audio, static_cast<std::int64_t>(audio.size())), "hello world again");
  // Four ids are scripted but three steps are counted: the end token is not one of them.
  EXPECT_EQ(engine->lastSteps(), 3);
  EXPECT_EQ(engine->lastFrames(), 40);
  EXPECT_TRUE(engine->partialsAffordable());
  EXPECT_FALSE(engine->lastLanguage());
}

TEST_F(MoonshineEngineTest, DecodingStops) {
  auto engine = open();
  // 200 ids without an end token, more than the largest budget of 180, so that the budget and not
  // the script ends the decoding.
  std::vector<std::int32_t> budget;
  for (int i = 0; i < 200; ++i) budget.push_back(300 + i % 30);
  struct Case {
    const char* name;
    std::vector<std::int32_t> script;
    std::int64_t frames;
    std::string text;
    std::int64_t steps;
  };
  // In the loop case the third HELLO triggers the stop, the copies are cut back to one, and WORLD
  // is never reached; the step count is that of the 2 tokens left. The budget is half the frames
  // within limits: 100 frames give 50, 30 frames give 15 raised to 24, and 400 give 200 lowered to
  // 180.
  const Case cases[] = {
      {"end token first", {MoonshineTokenizer::EOS}, 40, "", 0},
      {"loop cut back to one copy", {LA, HELLO, HELLO, HELLO, WORLD}, 40, "la hello", 2},
      {"budget of 100 frames", budget, 100, expectedWords(50), 50},
      {"budget of at least 24", budget, 30, expectedWords(24), 24},
      {"budget of at most 180", budget, 400, expectedWords(180), 180},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkLog::clear();
    auto audio = scriptedAudio(c.script, c.frames);
    EXPECT_EQ(engine->transcribe(audio, static_cast<std::int64_t>(audio.size())), c.text);
    EXPECT_EQ(engine->lastSteps(), c.steps);
  }
  // The log was last cleared before the final case of the loop above, so the one line counted
  // below comes from this run and not from the earlier looping case.
  auto audio = scriptedAudio({LA, HELLO, HELLO, HELLO, WORLD}, 40);
  engine->transcribe(audio, static_cast<std::int64_t>(audio.size()));
  EXPECT_EQ(countLines("I Moonshine: repetition loop at step 3 — stopping"), 1);
}

TEST_F(MoonshineEngineTest, TokenBudgetFollowsTheFrames) {
  // The pairs sit on both sides of each limit. Halves round down: 49 frames give 24 and 359 give
  // 179.
  const std::pair<std::int64_t, int> cases[] = {{0, 24},    {49, 24},   {50, 25},   {100, 50},
                                                {359, 179}, {360, 180}, {5000, 180}};
  for (auto [frames, budget] : cases) EXPECT_EQ(MoonshineEngine::tokenBudget(frames), budget) << frames;
}

TEST_F(MoonshineEngineTest, CountChoosesTheSamplesAndNoAudioRunsNothing) {
  auto engine = open();
  auto audio = scriptedAudio({HELLO, WORLD, AGAIN, MoonshineTokenizer::EOS}, 40);
  // Two frames only: the decoder then reads past them into the last one, and the loop stop ends it.
  EXPECT_EQ(engine->transcribe(audio, 2 * FRAME), "hello world");
  EXPECT_EQ(engine->lastFrames(), 2);
  // A count beyond the end of the vector is cut to the samples there are.
  EXPECT_EQ(engine->transcribe(audio, 1 << 30), "hello world again");
  // Calls without audio return before the figures are touched, so the numbers of the previous
  // transcription must still be readable after them.
  const std::int64_t steps = engine->lastSteps(), frames = engine->lastFrames();
  for (std::int64_t count : {std::int64_t(0), std::int64_t(-5)}) EXPECT_EQ(engine->transcribe(audio, count), "");
  EXPECT_EQ(engine->transcribe({}, 100), "");
  EXPECT_EQ(engine->lastSteps(), steps);
  EXPECT_EQ(engine->lastFrames(), frames);
}

TEST_F(MoonshineEngineTest, ClosedEngineFailsAudioButNotSilence) {
  auto engine = open();
  engine->close();
  // A second close has to be harmless.
  engine->close();
  auto audio = scriptedAudio({HELLO, MoonshineTokenizer::EOS}, 40);
  // The check for an empty count comes before the check for a closed engine, so silence still
  // gives an empty text.
  EXPECT_EQ(engine->transcribe(audio, 0), "");
  try {
    engine->transcribe(audio, static_cast<std::int64_t>(audio.size()));
    ADD_FAILURE();
  } catch (const DomainError& e) {
    EXPECT_EQ(e.domain(), "UlvoAsr");
    EXPECT_EQ(e.code(), 1);
    EXPECT_STREQ(e.what(), "moonshine engine is closed");
  }
}

TEST_F(MoonshineEngineTest, EncoderOutputOfTwoDimensionsGivesNoFrames) {
  // The encoder has to be replaced before open(), which loads it. Its output lacks the expected
  // third dimension, so the decoder is never run even though the audio scripts a HELLO.
  copyFixture("moonshine/encoder_flat.onnx", dir_.path() / "encoder_model.onnx");
  auto engine = open();
  auto audio = scriptedAudio({HELLO, MoonshineTokenizer::EOS}, 40);
  EXPECT_EQ(engine->transcribe(audio, static_cast<std::int64_t>(audio.size())), "");
  EXPECT_EQ(engine->lastFrames(), 0);
  EXPECT_EQ(engine->lastSteps(), 0);
  EXPECT_EQ(engine->lastDecodeMs(), 0);
}

TEST_F(MoonshineEngineTest, OpenPicksTheOrtPairOnlyWhenBothExist) {
  writeText(dir_.path() / "encoder_model.ort", "not a model");
  EXPECT_NO_THROW(open());  // one .ort file alone: the .onnx pair is used
  writeText(dir_.path() / "decoder_model_merged.ort", "not a model");
  EXPECT_THROW(open(), ::Ort::Exception);  // both: the .ort pair is used, and these do not load
  // Only the decoder's .ort file is left now, so the choice falls back to the .onnx pair. Its
  // decoder is removed next, and the error must name that .onnx path although a decoder .ort file
  // exists.
  fs::remove(dir_.path() / "encoder_model.ort");
  fs::remove(dir_.path() / "decoder_model_merged.onnx");
  try {
    open();
    ADD_FAILURE();
  } catch (const DomainError& e) {
    EXPECT_EQ(e.domain(), DomainError::FILE_DOMAIN);
    EXPECT_EQ(e.code(), 4);
    EXPECT_EQ(std::string(e.what()), (dir_.path() / "decoder_model_merged.onnx").string());
  }
}

TEST_F(MoonshineEngineTest, MissingTokenizerFailsTheOpen) {
  fs::remove(dir_.path() / "tokenizer.bin");
  EXPECT_THROW(open(), DomainError);
}

TEST_F(MoonshineEngineTest, ConfigChoosesHeadsAndHeadDimension) {
  struct Case {
    std::string config;
    std::string heads;  // what the open line prints
  };
  // A key-value head count of 0 gives the default of 8, while one of the wrong type is passed over
  // for num_attention_heads. Fractions are cut, 4.7 to 4, and a number too large for an integer
  // gives the default. The head dimension is hidden_size / heads only when that divides evenly:
  // 288 / 8 is 36, but 290 / 8 leaves a rest and stays auto.
  const Case cases[] = {
      {"", "8 heads x auto"},
      {"not json", "8 heads x auto"},
      {"[4]", "8 heads x auto"},
      {R"({"decoder_num_key_value_heads":0,"decoder_num_attention_heads":6})", "8 heads x auto"},
      {R"({"decoder_num_key_value_heads":"4","num_attention_heads":6})", "6 heads x auto"},
      {R"({"num_attention_heads":4.7})", "4 heads x auto"},
      {R"({"num_attention_heads":1e300})", "8 heads x auto"},
      {R"({"hidden_size":288})", "8 heads x 36"},
      {R"({"hidden_size":290})", "8 heads x auto"},
      {R"({"hidden_size":-16})", "8 heads x auto"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    LinkLog::clear();
    fs::remove(dir_.path() / "config.json");
    if (!c.config.empty()) writeText(dir_.path() / "config.json", c.config);
    open();
    EXPECT_EQ(openLine(), "I Moonshine: open: 2 decoder layers, " + c.heads + ", vocab 400");
  }
  // Counts no model has are refused before they size a tensor.
  writeText(dir_.path() / "config.json", R"({"num_attention_heads":5000})");
  EXPECT_THROW(open(), DomainError);
  writeText(dir_.path() / "config.json", R"({"num_attention_heads":1,"hidden_size":100000})");
  EXPECT_THROW(open(), DomainError);
}

TEST_F(MoonshineEngineTest, HeadGeometryReachesTheCacheTensors) {
  auto audio = scriptedAudio({HELLO, WORLD, MoonshineTokenizer::EOS}, 40);
  const auto n = static_cast<std::int64_t>(audio.size());
  writeText(dir_.path() / "config.json", R"({"decoder_num_key_value_heads":4})");
  EXPECT_EQ(open()->transcribe(audio, n), "hello world");  // 4 heads of 4 from the 16-wide output
  // 32 / 8 makes the head dimension 4. open() accepts this, as the mismatch with the encoder's
  // width only shows once the tensors meet the model.
  writeText(dir_.path() / "config.json", R"({"num_attention_heads":8,"hidden_size":32})");
  EXPECT_THROW(open()->transcribe(audio, n), ::Ort::Exception);  // 8 x 4 does not fit 16 values
  // 32 heads leave a head dimension of 0: refused before any tensor is made.
  writeText(dir_.path() / "config.json", R"({"num_attention_heads":32})");
  // Without hidden_size the head dimension comes from the encoder output, 16 / 32 = 0, so the
  // refusal can only come from transcribe() and not from open().
  auto engine = open();
  try {
    engine->transcribe(audio, n);
    ADD_FAILURE();
  } catch (const DomainError& e) {
    EXPECT_EQ(std::string(e.what()).substr(0, 29), "moonshine head dimension 0 is");
  }
  fs::remove(dir_.path() / "config.json");
  EXPECT_EQ(open()->transcribe(audio, n), "hello world");
}

TEST_F(MoonshineEngineTest, PartialListenerIsCalledAtMostEveryEightyMilliseconds) {
  // Time moves only through advance(), which makes the 79 and 80 ms limits below exact.
  ScopedVirtualClock clock;
  auto engine = open();
  struct Recorder : MoonshineEngine::Partial {
    std::vector<std::string> texts;
    void onPartial(const std::string& text) override { texts.push_back(text); }
  };
  auto recorder = std::make_shared<Recorder>();
  std::vector<std::string> fnTexts;
  engine->setPartialListener(recorder);
  auto audio = scriptedAudio({HELLO, WORLD, AGAIN, MoonshineTokenizer::EOS}, 40);
  const auto n = static_cast<std::int64_t>(audio.size());
  clock->advance(std::chrono::milliseconds(80));
  engine->transcribe(audio, n);  // the clock stands still: one call, at the first step
  EXPECT_EQ(recorder->texts, std::vector<std::string>{"hello"});
  // The interval runs on across transcriptions and is measured from the last partial: 79 ms after
  // it nothing is reported, and the one further millisecond makes the next call due.
  clock->advance(std::chrono::milliseconds(79));
  engine->transcribe(audio, n);
  EXPECT_EQ(recorder->texts.size(), 1u);
  clock->advance(std::chrono::milliseconds(1));
  engine->transcribe(audio, n);
  EXPECT_EQ(recorder->texts.size(), 2u);

  engine->setPartialListener([&](const std::string& text) { fnTexts.push_back(text); });
  clock->advance(std::chrono::milliseconds(80));
  engine->transcribe(audio, n);
  EXPECT_EQ(recorder->texts.size(), 2u);  // replaced by the function
  EXPECT_EQ(fnTexts, std::vector<std::string>{"hello"});
}

TEST_F(MoonshineEngineTest, CloseWaitsForARunningTranscription) {
  auto engine = open();
  std::promise<void> inside;
  std::promise<void> release;
  auto released = release.get_future().share();
  bool signalled = false;
  // The listener may be called again later in the run, and a second set_value() on the promise
  // would throw, hence the flag. It is touched only on the worker thread.
  engine->setPartialListener([&](const std::string&) {
    if (signalled) return;
    signalled = true;
    inside.set_value();
    released.wait();  // hold the transcription until close has been asked for
  });
  auto audio = scriptedAudio({HELLO, WORLD, AGAIN, MoonshineTokenizer::EOS}, 40);
  std::optional<std::string> text;
  std::thread worker([&] { text = engine->transcribe(audio, static_cast<std::int64_t>(audio.size())); });
  // From here on the worker is known to be inside transcribe(), held in its listener.
  inside.get_future().wait();
  std::atomic<bool> closing{false}, closed{false};
  std::thread closer([&] {
    closing = true;
    engine->close();
    closed = true;
  });
  while (!closing) std::this_thread::yield();
  // The yields give a close that does not wait the time to finish and set the flag. A close that
  // waits cannot set it before the release, however the threads are scheduled.
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  // This must not become an ASSERT: leaving the test with both threads still joinable would
  // terminate the program.
  EXPECT_FALSE(closed);  // still held by the running transcription
  // The release has to come before the joins, or the worker would stay in its listener and both
  // joins would hang.
  release.set_value();
  worker.join();
  closer.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(text, "hello world again");  // the close did not cut the running call short
  EXPECT_THROW(engine->transcribe(audio, static_cast<std::int64_t>(audio.size())), DomainError);
}
