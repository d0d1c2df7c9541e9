#include <gtest/gtest.h>

#include <atomic>

#include "NoisePicture.h"
#include "Platform/Video/PixelTransfer.h"

using namespace tavro;

namespace {

using test::noise;

// The plain definition of a clockwise quarter turn, sample by sample.
void referenceTurn(const PixelBuffer& s, PixelBuffer& d, int turns) {
  auto from = [&](int x, int y, int w, int h) -> std::pair<int, int> {
    if (turns == 1) return {y, h - 1 - x};
    if (turns == 2) return {w - 1 - x, h - 1 - y};
    return {w - 1 - y, x};
  };
  for (int y = 0; y < d.height; ++y)
    for (int x = 0; x < d.width; ++x) {
      auto [sx, sy] = from(x, y, s.width, s.height);
      d.luma[static_cast<std::size_t>(y * d.lumaStride + x)] = s.luma[static_cast<std::size_t>(sy * s.lumaStride + sx)];
    }
  for (int y = 0; y < d.height / 2; ++y)
    for (int x = 0; x < d.width / 2; ++x) {
      auto [sx, sy] = from(x, y, s.width / 2, s.height / 2);
      for (int c = 0; c < 2; ++c)
        d.chroma[static_cast<std::size_t>(y * d.chromaStride + 2 * x + c)] =
            s.chroma[static_cast<std::size_t>(sy * s.chromaStride + 2 * sx + c)];
    }
}

TEST(PixelRotationTest, StripedTurnsMatchThePlainTurn) {
  // The sizes the encoder turns (the scaled screen before its quarter or half turn), sides that
  // are neither multiples of the tiles nor of the stripe counts so that stripe and tile edges fall
  // mid-picture, and pictures with fewer chroma rows than stripes.
  struct Case {
    int w, h;
  };
  for (Case size : {Case{886, 1920}, Case{498, 1080}, Case{118, 70}, Case{36, 4}, Case{2, 2}}) {
    auto src = noise(size.w, size.h, static_cast<unsigned>(size.w * 31 + size.h));
    for (int turns : {1, 2, 3}) {
      const bool quarter = turns != 2;
      const int dw = quarter ? size.h : size.w, dh = quarter ? size.w : size.h;
      auto expected = PixelBuffer::make(dw, dh);
      referenceTurn(*src, *expected, turns);
      for (int stripes : {0, 1, 3, 4, 7}) {
        SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h) + " turns " + std::to_string(turns) +
                     " stripes " + std::to_string(stripes));
        auto rotation = PixelRotation::create(turns, stripes ? std::make_shared<StripeWorkers>(stripes) : nullptr);
        auto out = PixelBuffer::make(dw, dh);
        // Twice on the same workers: a second job must run on every stripe again.
        for (int round = 0; round < 2; ++round) {
          std::fill(out->luma.begin(), out->luma.end(), 0);
          std::fill(out->chroma.begin(), out->chroma.end(), 0);
          ASSERT_TRUE(rotation->rotate(*src, *out));
          ASSERT_EQ(out->luma, expected->luma);
          ASSERT_EQ(out->chroma, expected->chroma);
        }
      }
    }
  }
}

TEST(PixelRotationTest, RefusesSidesThatDoNotFitTheTurn) {
  auto rotation = PixelRotation::create(1, std::make_shared<StripeWorkers>(2));
  auto src = noise(8, 6, 1);
  auto upright = PixelBuffer::make(8, 6);
  EXPECT_FALSE(rotation->rotate(*src, *upright));
  auto odd = noise(7, 6, 2);
  auto oddOut = PixelBuffer::make(6, 7);
  EXPECT_FALSE(rotation->rotate(*odd, *oddOut));
  EXPECT_EQ(PixelRotation::create(0), nullptr);
  EXPECT_EQ(PixelRotation::create(4), nullptr);
}

// Workers take stripes as they come free and may wake only once a job is over; many short jobs
// in a row give a late worker every chance to run a stripe twice, or a stripe of a job that has
// returned (whose counters are gone by then: the address sanitizer would see it).
TEST(StripeWorkersTest, EveryStripeRunsOncePerJob) {
  StripeWorkers workers(5);
  for (int job = 0; job < 2000; ++job) {
    std::vector<std::atomic<int>> ran(5);
    workers.run([&](int stripe) { ran[static_cast<std::size_t>(stripe)]++; });
    for (auto& r : ran) ASSERT_EQ(r.load(), 1) << "job " << job;
  }
}

}  // namespace
