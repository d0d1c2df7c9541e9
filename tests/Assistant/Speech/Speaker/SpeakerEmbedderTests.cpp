/*
 * Drives the speaker embedder through its life: finding a model in a folder, opening it, turning
 * audio into a unit-length vector and closing. init() reads the optional SPEAKER_MODEL and
 * SPEAKER_FRAMES files beside the model, and embed() gives a result only after init() has
 * succeeded. Fixture models make the result checkable, one by computing a known projection and
 * another by revealing how many frames it was fed. Failures come back as absent values, with
 * failureReason() and the log telling them apart, so many tests count log lines.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Assistant/Speech/Speaker/KaldiFbank.h"
#include "Assistant/Speech/Speaker/SpeakerEmbedder.h"
#include "SpeechFixtures.h"
#include "TestClock.h"

using namespace tavro;
using namespace tavro::test;

namespace {

// Every test gets its own temporary folder and starts with an empty log, which the exact line
// counts rely on.
class SpeakerEmbedderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LinkLog::clear();
    speech_ = readF32(fixture("ref/speech.f32"));
  }
  // By default the fixture takes the name init() looks for, so the log shows that name whichever
  // model was copied.
  void install(const char* model, const std::string& name = SpeakerEmbedder::MODEL) {
    copyFixture(std::string("speaker/") + model, dir_.path() / name);
  }
  std::string dir() const { return dir_.path().string(); }
  // The frame count the shape model saw: its output is [1, T, 80], normalised.
  static std::int64_t framesSeen(const std::optional<std::vector<float>>& e) {
    // Normalising divides every output by the same length, so the ratio of the second to the first
    // is still T / 1. Rounding removes the float error, and -1 marks an absent result or one of
    // another shape.
    if (!e || e->size() != 3) return -1;
    return std::lround((*e)[1] / (*e)[0]);
  }
  TempFolder dir_;
  std::vector<float> speech_;
};

}  // namespace

TEST_F(SpeakerEmbedderTest, MissingModelIsQuietAndRetriedEveryTime) {
  auto embedder = SpeakerEmbedder::makeForTesting();
  EXPECT_EQ(embedder->failureReason(), "not initialised");
  EXPECT_FALSE(embedder->init(dir()));
  EXPECT_EQ(embedder->failureReason(),
            "speaker model not installed (" + (dir_.path() / SpeakerEmbedder::MODEL).string() + ")");
  EXPECT_FALSE(embedder->embed(speech_, 16000));
  EXPECT_TRUE(logLines().empty());
  // The next init() succeeds at once: a missing file starts no back-off, unlike a file that is
  // present but does not open.
  install("speaker_energy.onnx");
  EXPECT_TRUE(embedder->init(dir()));
  EXPECT_TRUE(embedder->isReady());
  EXPECT_FALSE(embedder->failureReason());
  EXPECT_EQ(countLines("I SpeakerEmbedder: speaker model open: campplus_speaker_192.onnx (0 MB, input \"x\", "
                       "any length, backend cpu)"),
            1);
  EXPECT_EQ(countLines("I Ort: opened speaker (campplus_speaker_192.onnx, 2 threads)"), 1);
  // Once open it stays open, whatever folder a later call names.
  EXPECT_TRUE(embedder->init("/nonexistent"));
  EXPECT_EQ(embedder->backend(), "cpu");
}

TEST_F(SpeakerEmbedderTest, EmbeddingIsTheModelOutputOfMeanRemovedFeaturesAtUnitLength) {
  install("speaker_energy.onnx");
  auto embedder = SpeakerEmbedder::makeForTesting();
  ASSERT_TRUE(embedder->init(dir()));
  auto e = embedder->embed(speech_, 32000);
  ASSERT_TRUE(e);
  ASSERT_EQ(e->size(), 192u);

  // What the fixture model computes: the mean square of each bin over time, projected.
  KaldiFbank fbank;
  // The expected vector is rebuilt from the same 200 frames, since 32000 / 160 = 200, with the
  // mean removed before squaring as the embedder does.
  auto rows = *fbank.compute(speech_, 32000);
  KaldiFbank::subtractMean(rows);
  std::vector<double> energy(80, 0.0);
  for (const auto& row : rows) {
    for (int b = 0; b < 80; ++b)
      energy[static_cast<std::size_t>(b)] += row[static_cast<std::size_t>(b)] * row[static_cast<std::size_t>(b)];
  }
  const std::vector<float> proj = readF32(fixture("speaker/speaker_energy_proj.f32"));
  std::vector<float> expected(192, 0.0f);
  // The projection is stored row by row, 80 bins by 192 outputs, so bin b's weight for output j
  // sits at b * 192 + j. Dividing by the row count turns the summed squares into means.
  for (int j = 0; j < 192; ++j) {
    double sum = 0.0;
    for (int b = 0; b < 80; ++b)
      sum += energy[static_cast<std::size_t>(b)] / rows.size() * proj[static_cast<std::size_t>(b * 192 + j)];
    expected[static_cast<std::size_t>(j)] = static_cast<float>(sum);
  }
  expected = *SpeakerEmbedder::normalised(expected);
  for (std::size_t j = 0; j < 192; ++j) EXPECT_NEAR((*e)[j], expected[j], 1e-4f) << j;
  EXPECT_NEAR(SpeakerEmbedder::cosine(&*e, &*e), 1.0f, 1e-5f);

  // The same voice louder is the same embedding; another stretch of audio is another one.
  std::vector<float> louder(speech_.begin(), speech_.begin() + 32000);
  // A gain of 1.2 adds the constant 2 ln 1.2, about 0.365, to every log energy, and mean removal
  // takes it out again.
  for (float& x : louder) x *= 1.2f;
  auto same = embedder->embed(louder, 32000);
  ASSERT_TRUE(same);
  EXPECT_GT(SpeakerEmbedder::cosine(&*e, &*same), 0.9999f);
  auto other = embedder->embed(std::span(speech_).subspan(16000), 32000);
  ASSERT_TRUE(other);
  EXPECT_LT(SpeakerEmbedder::cosine(&*e, &*other), 0.9999f);
}

TEST_F(SpeakerEmbedderTest, ShortUtterancesAreRefusedAtTheCountBoundary) {
  install("speaker_shape.onnx");
  auto embedder = SpeakerEmbedder::makeForTesting();
  ASSERT_TRUE(embedder->init(dir()));
  ScopedVirtualClock clock;
  // 12799 samples would still round to 80 frames, so the limit is on samples and not on frames. A
  // refused utterance leaves lastMs() at 0.
  EXPECT_FALSE(embedder->embed(speech_, 12799));
  EXPECT_EQ(embedder->lastMs(), 0);
  EXPECT_EQ(framesSeen(embedder->embed(speech_, 12800)), 80);
  EXPECT_EQ(framesSeen(embedder->embed(speech_, 16000)), 100);
  // 20000 passes the length check, but the 100 samples present make only (100 + 80) / 160 = 1
  // frame, fewer than the ten needed.
  EXPECT_FALSE(embedder->embed(std::span(speech_).first(100), 20000));  // the count passed decides, then the samples
  EXPECT_FALSE(embedder->features(speech_, 1000));                      // fewer than 10 frames
}

TEST_F(SpeakerEmbedderTest, FixedFramesRepeatOrCutTheMeanRemovedFrames) {
  install("speaker_shape.onnx");
  struct Case {
    std::optional<std::string> file;
    std::int64_t frames;  // of a 100-frame utterance
  };
  // Only the first line counts, with surrounding spaces trimmed. Zero, negative, unreadable, empty
  // or huge values leave the length free, so the model sees the utterance's own 100 frames.
  const Case cases[] = {{std::nullopt, 100}, {" 150 \n7", 150}, {"0", 100},       {"-3", 100},
                        {"abc", 100},        {"", 100},         {"99999999", 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.value_or("no file"));
    // The previous case's file must go first, or the "no file" case would read it. Each case also
    // needs a new embedder, because one that is open does not open again.
    fs::remove(dir_.path() / "SPEAKER_FRAMES");
    if (c.file) writeText(dir_.path() / "SPEAKER_FRAMES", *c.file);
    auto embedder = SpeakerEmbedder::makeForTesting();
    ASSERT_TRUE(embedder->init(dir()));
    EXPECT_EQ(framesSeen(embedder->embed(speech_, 16000)), c.frames);
  }
  writeText(dir_.path() / "SPEAKER_FRAMES", "150");
  // The loop above logged openings of its own, which would upset the count of one below.
  LinkLog::clear();
  auto embedder = SpeakerEmbedder::makeForTesting();
  ASSERT_TRUE(embedder->init(dir()));
  EXPECT_EQ(countLinesStarting("I SpeakerEmbedder: speaker model open: campplus_speaker_192.onnx (0 MB, input "
                               "\"feats\", 150 fixed frames"),
            1);
  KaldiFbank fbank;
  auto rows = *fbank.compute(speech_, 16000);
  KaldiFbank::subtractMean(rows);  // the means of the utterance's own 100 frames
  auto flat = *embedder->features(speech_, 16000);
  ASSERT_EQ(flat.size(), 150u * 80u);
  // Rows 100 to 149 repeat rows 0 to 49. The mean is taken before repeating; taken afterwards, it
  // would count the first 50 frames twice and shift every value.
  for (std::size_t r = 0; r < 150; ++r) {
    const auto& want = rows[r % 100];
    ASSERT_TRUE(std::equal(want.begin(), want.end(), flat.begin() + static_cast<std::ptrdiff_t>(r * 80))) << r;
  }
  // The opposite case: 32000 samples give 200 frames, which are cut to 150.
  EXPECT_EQ(embedder->features(speech_, 32000)->size(), 150u * 80u);
  EXPECT_EQ(framesSeen(embedder->embed(speech_, 32000)), 150);
}

TEST_F(SpeakerEmbedderTest, ModelOverrideNamesAFileInsideTheFolder) {
  install("speaker_shape.onnx", "other.onnx");
  writeText(dir_.path() / "SPEAKER_MODEL", "  other.onnx\nignored");
  auto embedder = SpeakerEmbedder::makeForTesting();
  EXPECT_TRUE(embedder->init(dir()));  // even with no default model
  EXPECT_EQ(countLines("I SpeakerEmbedder: speaker model override: other.onnx"), 1);

  TempFolder outside;
  copyFixture("speaker/speaker_shape.onnx", outside.path() / "evil.onnx");
  // An absolute path, a path that climbs out of the folder and a name with no file all count as no
  // override. init() then looks for the default model, which is not installed here, and reports
  // that without logging.
  for (const std::string& name :
       {(outside.path() / "evil.onnx").string(), "../" + outside.path().filename().string() + "/evil.onnx",
        std::string("missing.onnx")}) {
    SCOPED_TRACE(name);
    LinkLog::clear();
    writeText(dir_.path() / "SPEAKER_MODEL", name);
    auto fresh = SpeakerEmbedder::makeForTesting();
    EXPECT_FALSE(fresh->init(dir()));
    EXPECT_EQ(fresh->failureReason(),
              "speaker model not installed (" + (dir_.path() / SpeakerEmbedder::MODEL).string() + ")");
    EXPECT_TRUE(logLines().empty());
  }
}

TEST_F(SpeakerEmbedderTest, AModelThatDoesNotOpenIsRetriedAfterABackOff) {
  ScopedVirtualClock clock;
  writeText(dir_.path() / "broken.onnx", "not a model");
  writeText(dir_.path() / "SPEAKER_MODEL", "broken.onnx");
  auto embedder = SpeakerEmbedder::makeForTesting();
  const std::string failed = "E SpeakerEmbedder: speaker model failed to open: ";
  EXPECT_FALSE(embedder->init(dir()));
  EXPECT_EQ(embedder->failureReason()->substr(0, 29), "speaker model failed to open:");
  // These calls come inside the 30 second wait, so they return false without trying the file or
  // logging again.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(embedder->init(dir()));
  EXPECT_EQ(countLinesStarting(failed), 1);
  EXPECT_EQ(countLinesStarting("I SpeakerEmbedder: speaker model override: "), 1);  // not once per call
  clock->advance(std::chrono::seconds(30));
  EXPECT_FALSE(embedder->init(dir()));
  EXPECT_EQ(countLinesStarting(failed), 2);
  clock->advance(std::chrono::seconds(59));  // the back-off doubled
  EXPECT_FALSE(embedder->init(dir()));
  EXPECT_EQ(countLinesStarting(failed), 2);
  // A good file now stands in place of the broken one, yet init() still refuses at 89 seconds,
  // because the wait runs on time and does not watch the file. The second failure came at 30 and
  // set a wait of 60, so the next attempt is at 90.
  install("speaker_energy.onnx", "broken.onnx");
  EXPECT_FALSE(embedder->init(dir()));
  clock->advance(std::chrono::seconds(1));
  EXPECT_TRUE(embedder->init(dir()));
  EXPECT_EQ(countLinesStarting(failed), 2);
}

TEST_F(SpeakerEmbedderTest, RunFailuresAreWarningsAndCloseEndsIt) {
  install("speaker_no_input.onnx");
  auto embedder = SpeakerEmbedder::makeForTesting();
  ASSERT_TRUE(embedder->init(dir()));
  EXPECT_EQ(countLinesStarting("I SpeakerEmbedder: speaker model open: campplus_speaker_192.onnx (0 MB, input \"x\""),
            1);
  EXPECT_FALSE(embedder->embed(speech_, 16000));  // fed as "x", which the model does not take
  EXPECT_EQ(countLinesStarting("W SpeakerEmbedder: embedding failed: "), 1);
  // A failed run costs only that utterance: the result is absent, a warning is logged and the
  // model stays open for the next one.
  EXPECT_TRUE(embedder->isReady());
  embedder->close();
  EXPECT_FALSE(embedder->isReady());
  EXPECT_EQ(embedder->failureReason(), "closed");
  EXPECT_FALSE(embedder->embed(speech_, 16000));
}

TEST(SpeakerEmbedderMath, CosineNormalisedAndFixedLength) {
  std::vector<float> v{3.0f, 4.0f}, w{1.0f, 0.0f}, three{1.0f, 2.0f, 3.0f}, empty;
  // cosine() is a plain dot product, 3 * 3 + 4 * 4 = 25, and equals the cosine only for vectors
  // already at unit length, which is why embeddings are normalised first.
  EXPECT_FLOAT_EQ(SpeakerEmbedder::cosine(&v, &v), 25.0f);
  EXPECT_FLOAT_EQ(SpeakerEmbedder::cosine(&v, &w), 3.0f);
  // A length mismatch or a null pointer gives -1, the lowest similarity unit vectors can have, so
  // it never looks like a match. Two empty vectors have equal lengths and sum to 0.
  EXPECT_EQ(SpeakerEmbedder::cosine(&v, &three), -1.0f);
  EXPECT_EQ(SpeakerEmbedder::cosine(nullptr, &v), -1.0f);
  EXPECT_EQ(SpeakerEmbedder::cosine(&empty, &empty), 0.0f);
  auto unit = SpeakerEmbedder::normalised(v);
  ASSERT_TRUE(unit);
  EXPECT_FLOAT_EQ((*unit)[0], 0.6f);
  EXPECT_FLOAT_EQ((*unit)[1], 0.8f);
  // A vector of zero or nearly zero length has no usable direction, so the result is absent and no
  // division by a tiny number takes place.
  EXPECT_FALSE(SpeakerEmbedder::normalised(std::vector<float>{0.0f, 0.0f}));
  EXPECT_FALSE(SpeakerEmbedder::normalised(empty));
  EXPECT_FALSE(SpeakerEmbedder::normalised(std::vector<float>{1e-7f}));

  KaldiFbank::Matrix m{{1.0f}, {2.0f}, {3.0f}};
  EXPECT_EQ(SpeakerEmbedder::toFixedLength(m, 3), m);
  EXPECT_EQ(SpeakerEmbedder::toFixedLength(m, 2), (KaldiFbank::Matrix{{1.0f}, {2.0f}}));
  // Seven frames from three repeat the cycle twice and then start a third: 1 2 3, 1 2 3, 1.
  EXPECT_EQ(SpeakerEmbedder::toFixedLength(m, 7),
            (KaldiFbank::Matrix{{1.0f}, {2.0f}, {3.0f}, {1.0f}, {2.0f}, {3.0f}, {1.0f}}));
  // With no frame to repeat, the result stays empty even though four were asked for.
  EXPECT_TRUE(SpeakerEmbedder::toFixedLength({}, 4).empty());
}
