#include <gtest/gtest.h>

#include "NoisePicture.h"
#include "Platform/Video/PixelTransfer.h"

using namespace tavro;

namespace {

using test::noise;

// Scaling in stripes gives the bytes of scaling the whole picture at once: every stripe's rows
// where they belong, and none spoiled where two stripes meet. Noise makes any misplaced or stale
// row show.
TEST(PixelTransferTest, StripesMakeTheSamePictureAsAWholeScale) {
  struct Case {
    int sw, sh, dw, dh;
  } cases[] = {
      {1179, 2556, 886, 1920},  // the phone's screen, to be turned onto the glasses
      {1179, 2556, 498, 1080},  // the same, upright
      {640, 480, 301, 250},     // an odd width: a chroma pair of its own on the right
      {96, 60, 640, 362},       // enlarged
  };
  for (const auto& c : cases) {
    auto src = noise(c.sw, c.sh, static_cast<unsigned>(c.dw * 7 + c.dh));
    auto whole = PixelBuffer::make(c.dw, c.dh);
    auto plain = PixelTransfer::create();
    ASSERT_TRUE(plain->transfer(*src, *whole));
    ASSERT_EQ(plain->stripes(), 1);
    for (int stripes : {2, 3, 4, 7}) {
      SCOPED_TRACE(std::to_string(c.dw) + "x" + std::to_string(c.dh) + " in " + std::to_string(stripes) + " stripes");
      auto transfer = PixelTransfer::create(std::make_shared<StripeWorkers>(stripes));
      auto out = PixelBuffer::make(c.dw, c.dh);
      // Several pictures on the same scalers: what one leaves behind must not show in the next.
      for (int round = 0; round < 3; ++round) {
        std::fill(out->luma.begin(), out->luma.end(), 0);
        std::fill(out->chroma.begin(), out->chroma.end(), 0);
        ASSERT_TRUE(transfer->transfer(*src, *out));
        EXPECT_EQ(transfer->stripes(), stripes);
        ASSERT_EQ(out->luma, whole->luma);
        ASSERT_EQ(out->chroma, whole->chroma);
      }
    }
  }
}

TEST(PixelTransferTest, SmallPicturesAreScaledWhole) {
  auto transfer = PixelTransfer::create(std::make_shared<StripeWorkers>(4));
  auto src = noise(64, 48, 3);
  auto out = PixelBuffer::make(40, 30);
  ASSERT_TRUE(transfer->transfer(*src, *out));
  EXPECT_EQ(transfer->stripes(), 1);
  // A size change builds the scalers afresh, in stripes again when the picture is tall enough.
  auto tall = PixelBuffer::make(40, 300);
  ASSERT_TRUE(transfer->transfer(*src, *tall));
  EXPECT_EQ(transfer->stripes(), 4);
  // An odd height is scaled whole, as libswscale takes no slice of an odd number of rows.
  auto odd = PixelBuffer::make(40, 301);
  ASSERT_TRUE(transfer->transfer(*src, *odd));
  EXPECT_EQ(transfer->stripes(), 1);
}

}  // namespace

namespace {

// The plain definition of a clockwise quarter turn, sample by sample (chroma by U/V pairs).
std::shared_ptr<PixelBuffer> turnedByHand(const PixelBuffer& s, int turns) {
  const bool quarter = turns != 2;
  auto d = PixelBuffer::make(quarter ? s.height : s.width, quarter ? s.width : s.height);
  auto from = [&](int x, int y, int w, int h) -> std::pair<int, int> {
    if (turns == 1) return {y, h - 1 - x};
    if (turns == 2) return {w - 1 - x, h - 1 - y};
    return {w - 1 - y, x};
  };
  for (int y = 0; y < d->height; ++y)
    for (int x = 0; x < d->width; ++x) {
      auto [sx, sy] = from(x, y, s.width, s.height);
      d->luma[static_cast<std::size_t>(y * d->lumaStride + x)] =
          s.luma[static_cast<std::size_t>(sy * s.lumaStride + sx)];
    }
  for (int y = 0; y < d->height / 2; ++y)
    for (int x = 0; x < d->width / 2; ++x) {
      auto [sx, sy] = from(x, y, s.width / 2, s.height / 2);
      for (int c = 0; c < 2; ++c)
        d->chroma[static_cast<std::size_t>(y * d->chromaStride + 2 * x + c)] =
            s.chroma[static_cast<std::size_t>(sy * s.chromaStride + 2 * sx + c)];
    }
  return d;
}

}  // namespace

// Scaling and turning stripe by stripe gives the bytes of scaling the whole picture and then
// turning it by hand: every stripe's rows turned to their own place, for each turn, with one
// stripe and with stripes that do not fall on the turn's 8 x 8 blocks.
TEST(PixelTransferTest, ScaledAndTurnedInStripesIsTheScaledPictureTurned) {
  struct Case {
    int sw, sh, w, h;  // source, and the scaled size before the turn
  } cases[] = {
      {1179, 2556, 886, 1920},  // the phone's screen, turned onto the glasses
      {1179, 2556, 498, 1080},  // the same upside down
      {300, 200, 118, 70},      // sides that are not multiples of 8
      {64, 64, 36, 4},          // fewer rows than a block
  };
  for (const auto& c : cases) {
    auto src = noise(c.sw, c.sh, static_cast<unsigned>(c.w * 13 + c.h));
    auto scaled = PixelBuffer::make(c.w, c.h);
    ASSERT_TRUE(PixelTransfer::create()->transfer(*src, *scaled));
    for (int turns : {1, 2, 3}) {
      auto expected = turnedByHand(*scaled, turns);
      for (int stripes : {0, 1, 3, 7}) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " turns " + std::to_string(turns) + " stripes " +
                     std::to_string(stripes));
        auto workers = stripes ? std::make_shared<StripeWorkers>(stripes) : nullptr;
        auto transfer = PixelTransfer::create(workers);
        auto rotation = PixelRotation::create(turns, workers);
        auto out = PixelBuffer::make(expected->width, expected->height);
        for (int round = 0; round < 2; ++round) {
          std::fill(out->luma.begin(), out->luma.end(), 0);
          std::fill(out->chroma.begin(), out->chroma.end(), 0);
          ASSERT_TRUE(transfer->transfer(*src, *rotation, *out));
          ASSERT_EQ(out->luma, expected->luma);
          ASSERT_EQ(out->chroma, expected->chroma);
        }
      }
    }
  }
}

// Chroma turns with the luma only when its 2 x 2 blocks line up: an odd side is refused rather
// than turned with its colours a row or column off.
TEST(PixelTransferTest, RefusesToTurnOntoOddSides) {
  auto transfer = PixelTransfer::create();
  auto src = noise(64, 48, 5);
  auto oddWidth = PixelBuffer::make(31, 40), oddHeight = PixelBuffer::make(40, 31);
  for (int turns : {1, 2, 3}) {
    auto rotation = PixelRotation::create(turns);
    EXPECT_FALSE(transfer->transfer(*src, *rotation, *oddWidth)) << turns;
    EXPECT_FALSE(transfer->transfer(*src, *rotation, *oddHeight)) << turns;
  }
  auto even = PixelBuffer::make(40, 30);
  EXPECT_TRUE(transfer->transfer(*src, *PixelRotation::create(1), *even));
}
