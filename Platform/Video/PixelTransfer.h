#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Broadcast/BroadcastSample.h"

struct SwsContext;

namespace tavro {

// A few threads that run one job in stripes: `run(job)` calls job(0) ... job(count - 1), one
// stripe on the calling thread and the others on the workers, and returns once all are done. One
// caller at a time. A picture a frame is too little work to pay for starting threads each time.
class StripeWorkers final {
 public:
  explicit StripeWorkers(int count);
  ~StripeWorkers();
  StripeWorkers(const StripeWorkers&) = delete;
  StripeWorkers& operator=(const StripeWorkers&) = delete;

  int count() const { return count_; }
  void run(const std::function<void(int stripe)>& job);
  // Stripes worth running at once on this machine for a picture-sized job.
  static int suggested();

 private:
  void work(int stripe);
  const int count_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  const std::function<void(int)>* job_ = nullptr;
  std::uint64_t generation_ = 0;
  int pending_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Scales and converts a full-range NV12 picture onto another of any size (libswscale, bilinear),
// the whole source stretched onto the whole destination, full range kept. With workers, the
// destination is made in stripes of rows at once, each by its own scaler, to the same bytes as in
// one piece.
class PixelTransfer final {
 public:
  static std::unique_ptr<PixelTransfer> create(std::shared_ptr<StripeWorkers> workers = nullptr);
  ~PixelTransfer();
  PixelTransfer(const PixelTransfer&) = delete;
  PixelTransfer& operator=(const PixelTransfer&) = delete;

  bool transfer(const PixelBuffer& source, PixelBuffer& destination);
  void invalidate();
  // Stripes the last picture was made in (1: in one piece).
  int stripes() const { return static_cast<int>(ctx_.size()); }

 private:
  explicit PixelTransfer(std::shared_ptr<StripeWorkers> workers) : workers_(std::move(workers)) {}
  bool transferStriped(const PixelBuffer& source, PixelBuffer& destination);
  std::shared_ptr<StripeWorkers> workers_;
  std::vector<::SwsContext*> ctx_;  // one per stripe
  std::shared_ptr<PixelBuffer> edges_;
  int align_ = 2;
  int srcW_ = 0, srcH_ = 0, dstW_ = 0, dstH_ = 0;
};

// Turns an NV12 picture by quarter turns clockwise (1: 90°, 2: 180°, 3: 270°) onto a destination
// whose sides fit the turn. Never flips. With workers, the destination is written in stripes of
// rows at once.
class PixelRotation final {
 public:
  static std::unique_ptr<PixelRotation> create(int quarterTurns, std::shared_ptr<StripeWorkers> workers = nullptr);
  bool rotate(const PixelBuffer& source, PixelBuffer& destination) const;
  int quarterTurns() const { return turns_; }

 private:
  PixelRotation(int turns, std::shared_ptr<StripeWorkers> workers) : turns_(turns), workers_(std::move(workers)) {}
  int turns_;
  std::shared_ptr<StripeWorkers> workers_;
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
