#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "Assistant/Speech/Speaker/SpeakerBook.h"
#include "SpeechFixtures.h"

using namespace tavro;
using namespace tavro::test;

namespace {

using Embedding = std::optional<std::vector<float>>;

// A unit vector in the first two of eight dimensions, at `degrees` from the first axis.
std::vector<float> at(double degrees) {
  std::vector<float> v(8, 0.0f);
  v[0] = static_cast<float>(std::cos(degrees * std::numbers::pi / 180.0));
  v[1] = static_cast<float>(std::sin(degrees * std::numbers::pi / 180.0));
  return v;
}

// Axis k of eight: orthogonal to every other axis.
std::vector<float> axis(int k) {
  std::vector<float> v(8, 0.0f);
  v[static_cast<std::size_t>(k)] = 1.0f;
  return v;
}

// The unit vector whose similarity to axis 0 is exactly `sim` in single precision.
std::vector<float> withSimilarity(float sim) {
  std::vector<float> v(8, 0.0f);
  v[0] = sim;
  v[1] = std::sqrt(1.0f - sim * sim);
  return v;
}

class SpeakerBookTest : public ::testing::Test {
 protected:
  void SetUp() override { LinkLog::clear(); }
  SpeakerBook book_;
};

}  // namespace

TEST_F(SpeakerBookTest, FirstVoiceAndTheSameVoiceAgain) {
  EXPECT_EQ(book_.assign(axis(0), 1.0), 1);
  EXPECT_EQ(book_.lastSimilarity(), -1.0f);
  EXPECT_EQ(countLines("I SpeakerBook: new speaker S1 (best match was 0.00, 1 known)"), 1);
  EXPECT_EQ(book_.assign(axis(0), 1.0), 1);
  EXPECT_FLOAT_EQ(book_.lastSimilarity(), 1.0f);
  EXPECT_EQ(book_.knownSpeakers(), 1);
  EXPECT_EQ(book_.lastLabel(), 1);
  EXPECT_EQ(book_.assign(std::nullopt, 1.0), SpeakerBook::UNKNOWN);
  EXPECT_FLOAT_EQ(book_.lastSimilarity(), 1.0f);  // an absent embedding changes nothing
}

TEST_F(SpeakerBookTest, NewSpeakerBelowTheThresholdOnly) {
  struct Case {
    float similarity;
    int label;
  };
  for (const Case c : {Case{0.46f, 2}, Case{0.47f, 1}, Case{0.4699f, 2}, Case{0.9f, 1}}) {
    SCOPED_TRACE(c.similarity);
    SpeakerBook book;
    book.assign(axis(0), 1.0);
    EXPECT_EQ(book.assign(withSimilarity(c.similarity), 1.0), c.label);
    EXPECT_FLOAT_EQ(book.lastSimilarity(), c.similarity);
  }
  book_.assign(axis(0), 1.0);
  book_.assign(withSimilarity(0.3f), 1.0);
  EXPECT_EQ(countLines("I SpeakerBook: new speaker S2 (best match was 0.30, 2 known)"), 1);
}

TEST_F(SpeakerBookTest, AtMostSixVoicesThenTheBestMatchTakesIt) {
  for (int k = 0; k < 6; ++k) EXPECT_EQ(book_.assign(axis(k), 1.0), k + 1);
  EXPECT_EQ(book_.assign(axis(6), 1.0), 1);  // a tie with all goes to the oldest
  std::vector<float> nearFour = axis(3);
  nearFour[7] = 0.2f;
  EXPECT_EQ(book_.assign(nearFour, 1.0), 4);
  EXPECT_EQ(book_.knownSpeakers(), 6);
}

TEST_F(SpeakerBookTest, UtteranceWeightsAreClamped) {
  // A voice of weight 2 along axis 0 takes in axis 1 with the utterance's weight; the centroid's
  // angle then shows that weight to a probe along axis 0.
  struct Case {
    double seconds;
    float weight;
  };
  for (const Case c : {Case{0.1, 0.25f}, Case{2.0, 2.0f}, Case{10.0, 4.0f}, Case{-3.0, 0.25f}}) {
    SCOPED_TRACE(c.seconds);
    SpeakerBook book;
    book.assign(axis(0), 2.0);
    EXPECT_EQ(book.assign(axis(1), c.seconds, false), 1);
    book.assign(axis(0), 1.0, false);
    EXPECT_NEAR(book.lastSimilarity(), 2.0f / std::sqrt(4.0f + c.weight * c.weight), 1e-6f);
  }
}

TEST_F(SpeakerBookTest, NoNewVoicesWhenNotAllowed) {
  EXPECT_EQ(book_.assign(axis(0), 1.0, false), SpeakerBook::UNKNOWN);
  EXPECT_EQ(book_.lastSimilarity(), -1.0f);
  EXPECT_EQ(book_.knownSpeakers(), 0);
}

TEST_F(SpeakerBookTest, VoicesThatDriftTogetherMerge) {
  EXPECT_EQ(book_.assign(at(0), 1.0), 1);
  EXPECT_EQ(book_.assign(at(62.6), 1.0), 2);  // cos 62.6 degrees is 0.46
  // Closer to S2 than to S1, and heavy: S2's centroid moves within 45 degrees of S1.
  EXPECT_EQ(book_.assign(at(40), 4.0), 1);
  EXPECT_EQ(countLines("I SpeakerBook: merged S2 into S1 — the same voice twice"), 1);
  EXPECT_EQ(book_.knownSpeakers(), 1);
  EXPECT_EQ(book_.lastLabel(), 1);
  EXPECT_EQ(book_.assign(axis(5), 1.0), 3);  // numbers are not reused
  book_.reset();
  EXPECT_EQ(book_.knownSpeakers(), 0);
  EXPECT_EQ(book_.lastLabel(), 0);
  EXPECT_EQ(book_.lastSimilarity(), -1.0f);
  EXPECT_EQ(book_.assign(axis(5), 1.0), 1);
}

TEST_F(SpeakerBookTest, EmbeddingsOfAnotherLengthNeverMatch) {
  book_.assign(axis(0), 1.0);
  EXPECT_EQ(book_.assign(std::vector<float>{1.0f, 0.0f}, 1.0), 2);
  EXPECT_EQ(book_.lastSimilarity(), -1.0f);
  EXPECT_EQ(book_.assign(std::vector<float>{1.0f, 0.0f}, 1.0), 2);
}

TEST(SpeakerBookLabel, Texts) {
  EXPECT_EQ(SpeakerBook::label(0), "");
  EXPECT_EQ(SpeakerBook::label(-2), "");
  EXPECT_EQ(SpeakerBook::label(3), "S3");
}
