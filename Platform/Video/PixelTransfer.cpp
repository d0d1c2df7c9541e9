#include "Platform/Video/PixelTransfer.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace tavro {

std::unique_ptr<PixelTransfer> PixelTransfer::create() {
  return std::unique_ptr<PixelTransfer>(new PixelTransfer());
}

PixelTransfer::~PixelTransfer() {
  invalidate();
}

void PixelTransfer::invalidate() {
  if (ctx_) sws_freeContext(ctx_);
  ctx_ = nullptr;
}

bool PixelTransfer::transfer(const PixelBuffer& src, PixelBuffer& dst) {
  if (src.width <= 0 || src.height <= 0 || dst.width <= 0 || dst.height <= 0) return false;
  if (!ctx_ || srcW_ != src.width || srcH_ != src.height || dstW_ != dst.width || dstH_ != dst.height) {
    invalidate();
    ctx_ = sws_getContext(src.width, src.height, AV_PIX_FMT_NV12, dst.width, dst.height, AV_PIX_FMT_NV12, SWS_BILINEAR,
                          nullptr, nullptr, nullptr);
    if (!ctx_) return false;
    // Full range in, full range out: the encoder's VUI says so too.
    const int* coeffs = sws_getCoefficients(SWS_CS_ITU601);
    sws_setColorspaceDetails(ctx_, coeffs, 1, coeffs, 1, 0, 1 << 16, 1 << 16);
    srcW_ = src.width;
    srcH_ = src.height;
    dstW_ = dst.width;
    dstH_ = dst.height;
  }
  const std::uint8_t* in[4] = {src.luma.data(), src.chroma.data(), nullptr, nullptr};
  const int inStride[4] = {src.lumaStride, src.chromaStride, 0, 0};
  std::uint8_t* out[4] = {dst.luma.data(), dst.chroma.data(), nullptr, nullptr};
  const int outStride[4] = {dst.lumaStride, dst.chromaStride, 0, 0};
  return sws_scale(ctx_, in, inStride, 0, src.height, out, outStride) == dst.height;
}

std::unique_ptr<PixelRotation> PixelRotation::create(int quarterTurns) {
  if (quarterTurns < 1 || quarterTurns > 3) return nullptr;
  return std::unique_ptr<PixelRotation>(new PixelRotation(quarterTurns));
}

namespace {

// Turns one plane of `unit`-byte samples (1 for luma, 2 for the interleaved chroma pairs).
template <int unit>
void turnPlane(const std::uint8_t* src, int sw, int sh, int sstride, std::uint8_t* dst, int dstride, int turns) {
  // Walks the destination in cache-sized tiles so both sides stay in the cache.
  constexpr int T = 32;
  const int dw = turns == 2 ? sw : sh;
  const int dh = turns == 2 ? sh : sw;
  for (int ty = 0; ty < dh; ty += T) {
    for (int tx = 0; tx < dw; tx += T) {
      const int yEnd = std::min(ty + T, dh), xEnd = std::min(tx + T, dw);
      for (int y = ty; y < yEnd; ++y) {
        std::uint8_t* row = dst + static_cast<std::size_t>(y) * dstride;
        for (int x = tx; x < xEnd; ++x) {
          int sx, sy;
          if (turns == 1) {  // clockwise: the source's left column becomes the top row
            sx = y;
            sy = sh - 1 - x;
          } else if (turns == 2) {
            sx = sw - 1 - x;
            sy = sh - 1 - y;
          } else {  // counter-clockwise: the source's right column becomes the top row
            sx = sw - 1 - y;
            sy = x;
          }
          const std::uint8_t* p = src + static_cast<std::size_t>(sy) * sstride + static_cast<std::size_t>(sx) * unit;
          for (int b = 0; b < unit; ++b) row[x * unit + b] = p[b];
        }
      }
    }
  }
}

}  // namespace

bool PixelRotation::rotate(const PixelBuffer& src, PixelBuffer& dst) const {
  const bool quarter = turns_ != 2;
  const int dw = quarter ? src.height : src.width;
  const int dh = quarter ? src.width : src.height;
  if (dst.width != dw || dst.height != dh) return false;
  // Chroma turns with the luma only when the 2 x 2 blocks line up: even sides.
  if ((src.width & 1) || (src.height & 1)) return false;
  turnPlane<1>(src.luma.data(), src.width, src.height, src.lumaStride, dst.luma.data(), dst.lumaStride, turns_);
  turnPlane<2>(src.chroma.data(), src.width / 2, src.height / 2, src.chromaStride, dst.chroma.data(), dst.chromaStride,
               turns_);
  return true;
}

std::shared_ptr<PixelBufferPool> PixelBufferPool::create(int width, int height) {
  if (width <= 0 || height <= 0) return nullptr;
  return std::shared_ptr<PixelBufferPool>(new PixelBufferPool(width, height));
}

std::shared_ptr<PixelBuffer> PixelBufferPool::makeBuffer() {
  std::unique_ptr<PixelBuffer> b;
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      b = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (!b) b = std::make_unique<PixelBuffer>(*PixelBuffer::make(w_, h_));
  std::weak_ptr<PixelBufferPool> weak = weak_from_this();
  return std::shared_ptr<PixelBuffer>(b.release(), [weak](PixelBuffer* p) {
    if (auto pool = weak.lock()) {
      std::lock_guard lock(pool->mutex_);
      if (pool->free_.size() < 8) {
        pool->free_.emplace_back(p);
        return;
      }
    }
    delete p;
  });
}

}  // namespace tavro
