#pragma once

#include <memory>
#include <random>

#include "Platform/Video/PixelTransfer.h"

namespace tavro::test {

// A picture of random samples: any sample moved, dropped or left stale shows.
inline std::shared_ptr<PixelBuffer> noise(int w, int h, unsigned seed) {
  auto p = PixelBuffer::make(w, h);
  std::mt19937 gen(seed);
  for (auto& b : p->luma) b = static_cast<std::uint8_t>(gen());
  for (auto& b : p->chroma) b = static_cast<std::uint8_t>(gen());
  return p;
}

}  // namespace tavro::test
