/*
 * Draws a test picture computed entirely from position and frame number, and reads that number
 * back from a luma plane. draw() lays down the gradient and the noise band first, then the marker
 * over the top rows, so that order matters. The reader relies on the same cell layout, start cell
 * and bit order as the drawing.
 */
#include <algorithm>

#include "Platform/Broadcast/BroadcastSources.h"

namespace tavro {

namespace {

// A hash rather than a random generator: the same pixel and frame give the same value, while a new
// frame changes the band. Unsigned overflow wraps by design.
std::uint32_t noise(std::uint32_t x, std::uint32_t y, std::uint32_t frame) {
  std::uint32_t h = x * 0x9E3779B1u ^ (y * 0x85EBCA77u) ^ (frame * 0xC2B2AE3Du);
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return h;
}

}  // namespace

SyntheticScreen::SyntheticScreen(int width, int height) : w_(width), h_(height) {}

std::shared_ptr<const PixelBuffer> SyntheticScreen::capture(std::int64_t frameNumber) {
  auto p = PixelBuffer::make(w_, h_);
  draw(frameNumber, *p);
  return p;
}

void SyntheticScreen::draw(std::int64_t frameNumber, PixelBuffer& out) const {
  const auto f = static_cast<std::uint32_t>(frameNumber);
  const int cell = std::max(2, w_ / CELLS_ACROSS);
  // The noise band is an eighth of the height, starting halfway down: rows 360 to 449 of 720.
  const int noiseTop = h_ / 2;
  const int noiseBottom = noiseTop + h_ / 8;
  for (int y = 0; y < h_; ++y) {
    std::uint8_t* row = out.luma.data() + static_cast<std::size_t>(y) * out.lumaStride;
    if (y >= noiseTop && y < noiseBottom) {
      for (int x = 0; x < w_; ++x) row[x] = static_cast<std::uint8_t>(noise(x, y, f) & 0xFF);
      continue;
    }
    for (int x = 0; x < w_; ++x) {
      // Luma stays within 64 to 191 and moves 6 steps per frame. For x 10, y 20, frame 3 the sum
      // is 10 + 10 + 18 = 38, giving 102.
      row[x] = static_cast<std::uint8_t>(64 + ((x + y / 2 + 6 * f) % 128));
    }
  }
  for (int y = 0; y < out.chromaHeight(); ++y) {
    std::uint8_t* row = out.chroma.data() + static_cast<std::size_t>(y) * out.chromaStride;
    for (int x = 0; x < out.chromaStride / 2; ++x) {
      // U varies by row and V by column, each between 96 and 159.
      row[2 * x] = static_cast<std::uint8_t>(96 + ((y + 2 * f) % 64));
      row[2 * x + 1] = static_cast<std::uint8_t>(96 + ((x + f) % 64));
    }
  }
  // The marker: one start cell (white), then the 16 bits, most significant first, on a black
  // band one cell high; its chroma is neutral so it reads the same in any colour handling.
  for (int y = 0; y < std::min(cell, h_); ++y) {
    std::uint8_t* row = out.luma.data() + static_cast<std::size_t>(y) * out.lumaStride;
    for (int x = 0; x < w_; ++x) {
      int c = x / cell;
      // Cell 1 holds bit 15 and cell 16 holds bit 0, so frame 5 lights cells 0, 14 and 16. Only
      // the low 16 bits are drawn: frame 65541 also shows as 5.
      bool white = c == 0 || (c >= 1 && c <= MARKER_BITS && ((f >> (MARKER_BITS - c)) & 1u));
      row[x] = white ? 255 : 0;
    }
  }
  for (int y = 0; y < std::min((cell + 1) / 2, out.chromaHeight()); ++y) {
    std::uint8_t* row = out.chroma.data() + static_cast<std::size_t>(y) * out.chromaStride;
    std::fill(row, row + out.chromaStride, 128);
  }
}

std::optional<int> SyntheticScreen::readFrameNumber(const std::uint8_t* luma, int stride, int width, int height) {
  const double cell = static_cast<double>(width) / CELLS_ACROSS;
  const int y = static_cast<int>(cell / 2);
  if (cell < 2 || y >= height) return std::nullopt;
  // Samples the middle of a cell, away from edges blurred by scaling. At width 1280 a cell is 53.3
  // wide, so cell 16 is read at x 880.
  auto at = [&](int c) { return luma[static_cast<std::size_t>(y) * stride + static_cast<int>((c + 0.5) * cell)]; };
  if (at(0) < 192) return std::nullopt;
  int v = 0;
  for (int c = 1; c <= MARKER_BITS; ++c) {
    std::uint8_t l = at(c);
    if (l > 64 && l < 192) return std::nullopt;  // neither black nor white: not the marker
    v = (v << 1) | (l >= 192 ? 1 : 0);
  }
  return v;
}

}  // namespace tavro
