#include <gtest/gtest.h>

#include <random>

#include "Platform/Video/PixelTransfer.h"

using namespace tavro;

namespace {

std::shared_ptr<PixelBuffer> noise(int w, int h, unsigned seed) {
  auto p = PixelBuffer::make(w, h);
  std::mt19937 gen(seed);
  for (auto& b : p->luma) b = static_cast<std::uint8_t>(gen());
  for (auto& b : p->chroma) b = static_cast<std::uint8_t>(gen());
  return p;
}

// Scaling in stripes gives the bytes of scaling in one piece: every stripe's rows where they
// belong, and none spoiled where two stripes meet. Noise makes any misplaced or stale row show.
TEST(PixelTransferTest, StripesMakeTheSamePictureAsOnePiece) {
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

TEST(PixelTransferTest, SmallPicturesAreMadeInOnePiece) {
  auto transfer = PixelTransfer::create(std::make_shared<StripeWorkers>(4));
  auto src = noise(64, 48, 3);
  auto out = PixelBuffer::make(40, 30);
  ASSERT_TRUE(transfer->transfer(*src, *out));
  EXPECT_EQ(transfer->stripes(), 1);
  // A size change builds the scalers afresh, in stripes again when the picture is tall enough.
  auto tall = PixelBuffer::make(40, 300);
  ASSERT_TRUE(transfer->transfer(*src, *tall));
  EXPECT_EQ(transfer->stripes(), 4);
  // An odd height is scaled in one piece, as libswscale takes no slice of an odd number of rows.
  auto odd = PixelBuffer::make(40, 301);
  ASSERT_TRUE(transfer->transfer(*src, *odd));
  EXPECT_EQ(transfer->stripes(), 1);
}

}  // namespace
