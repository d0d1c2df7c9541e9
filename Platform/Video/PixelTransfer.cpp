#include "Platform/Video/PixelTransfer.h"

#include <algorithm>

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

// Turns one plane of samples of type T (a byte for luma, a byte pair for the interleaved
// chroma) by `turns` quarter turns clockwise. The destination is walked in square tiles so the
// column-wise reads of the source stay in the cache; the turn is a template argument so the inner
// loop is a plain strided copy.
template <class T, int turns>
void turnPlane(const std::uint8_t* src, int sw, int sh, int sstride, std::uint8_t* dst, int dstride) {
  constexpr int TILE = 32;
  const int dw = turns == 2 ? sw : sh;
  const int dh = turns == 2 ? sh : sw;
  const auto at = [&](int x, int y) {
    return reinterpret_cast<const T*>(src + static_cast<std::ptrdiff_t>(y) * sstride) + x;
  };
  for (int ty = 0; ty < dh; ty += TILE) {
    const int yEnd = std::min(ty + TILE, dh);
    for (int tx = 0; tx < dw; tx += TILE) {
      const int xEnd = std::min(tx + TILE, dw);
      for (int y = ty; y < yEnd; ++y) {
        T* row = reinterpret_cast<T*>(dst + static_cast<std::ptrdiff_t>(y) * dstride);
        if constexpr (turns == 1) {
          // Clockwise: destination row y is source column y read from the bottom up.
          const std::ptrdiff_t step = sstride / static_cast<std::ptrdiff_t>(sizeof(T));
          const T* p = at(y, sh - 1 - tx);
          for (int x = tx; x < xEnd; ++x, p -= step) row[x] = *p;
        } else if constexpr (turns == 2) {
          const T* p = at(sw - 1 - tx, sh - 1 - y);
          for (int x = tx; x < xEnd; ++x, --p) row[x] = *p;
        } else {
          // Counter-clockwise: destination row y is source column sw - 1 - y read top down.
          const std::ptrdiff_t step = sstride / static_cast<std::ptrdiff_t>(sizeof(T));
          const T* p = at(sw - 1 - y, tx);
          for (int x = tx; x < xEnd; ++x, p += step) row[x] = *p;
        }
      }
    }
  }
}

struct Pair {
  std::uint8_t u, v;
};

template <int turns>
void turnPicture(const PixelBuffer& src, PixelBuffer& dst) {
  turnPlane<std::uint8_t, turns>(src.luma.data(), src.width, src.height, src.lumaStride, dst.luma.data(),
                                 dst.lumaStride);
  turnPlane<Pair, turns>(src.chroma.data(), src.width / 2, src.height / 2, src.chromaStride, dst.chroma.data(),
                         dst.chromaStride);
}

}  // namespace

bool PixelRotation::rotate(const PixelBuffer& src, PixelBuffer& dst) const {
  const bool quarter = turns_ != 2;
  const int dw = quarter ? src.height : src.width;
  const int dh = quarter ? src.width : src.height;
  if (dst.width != dw || dst.height != dh) return false;
  // Chroma turns with the luma only when the 2 x 2 blocks line up: even sides.
  if ((src.width & 1) || (src.height & 1)) return false;
  // Strides of whole chroma pairs keep the pair reads aligned to their type.
  if (src.chromaStride % 2 || dst.chromaStride % 2) return false;
  if (turns_ == 1) turnPicture<1>(src, dst);
  if (turns_ == 2) turnPicture<2>(src, dst);
  if (turns_ == 3) turnPicture<3>(src, dst);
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
