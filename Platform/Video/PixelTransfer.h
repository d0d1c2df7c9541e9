#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "Platform/Broadcast/BroadcastSample.h"

struct SwsContext;

namespace tavro {

// Scales and converts a full-range NV12 picture onto another of any size (libswscale), the whole
// source stretched onto the whole destination, full range kept.
class PixelTransfer final {
 public:
  static std::unique_ptr<PixelTransfer> create();
  ~PixelTransfer();
  PixelTransfer(const PixelTransfer&) = delete;
  PixelTransfer& operator=(const PixelTransfer&) = delete;

  bool transfer(const PixelBuffer& source, PixelBuffer& destination);
  void invalidate();

 private:
  PixelTransfer() = default;
  ::SwsContext* ctx_ = nullptr;
  int srcW_ = 0, srcH_ = 0, dstW_ = 0, dstH_ = 0;
};

// Turns an NV12 picture by quarter turns clockwise (1: 90°, 2: 180°, 3: 270°) onto a destination
// whose sides fit the turn. Never flips.
class PixelRotation final {
 public:
  static std::unique_ptr<PixelRotation> create(int quarterTurns);
  bool rotate(const PixelBuffer& source, PixelBuffer& destination) const;
  int quarterTurns() const { return turns_; }

 private:
  explicit PixelRotation(int turns) : turns_(turns) {}
  int turns_;
};

// Buffers of one size, reused once their last user lets go of them.
class PixelBufferPool final : public std::enable_shared_from_this<PixelBufferPool> {
 public:
  static std::shared_ptr<PixelBufferPool> create(int width, int height);
  std::shared_ptr<PixelBuffer> makeBuffer();
  int width() const { return w_; }
  int height() const { return h_; }

 private:
  PixelBufferPool(int w, int h) : w_(w), h_(h) {}
  int w_, h_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<PixelBuffer>> free_;
};

}  // namespace tavro
