#pragma once

#include <atomic>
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

// A few threads that run one job in stripes: `run(job)` calls job(0) ... job(count - 1) and
// returns once all are done. The calling thread and the workers take stripes as they come free,
// so a worker the system has not yet woken delays nothing: the others take its stripes. One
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
  void work();
  // Takes and runs stripes of job `generation` until none is left.
  void claim(std::uint32_t generation, const std::function<void(int)>& job);
  const int count_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  const std::function<void(int)>* job_ = nullptr;  // under mutex_, with generation_
  std::uint32_t generation_ = 0;
  // The job's generation in the high half and the next stripe to take in the low half, so that
  // taking a stripe and checking that it is of the job a worker read are one step.
  std::atomic<std::uint64_t> next_{0};
  std::atomic<int> finished_{0};
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The planes of an NV12 picture, not owned.
struct PlaneView {
  const std::uint8_t* luma = nullptr;
  const std::uint8_t* chroma = nullptr;
  int lumaStride = 0, chromaStride = 0;
  int width = 0, height = 0;
  static PlaneView of(const PixelBuffer& picture);
};

class PixelRotation;

// Scales and converts a full-range NV12 picture onto another of any size (libswscale, bilinear),
// the whole source stretched onto the whole destination, full range kept. With workers, the
// destination is made in stripes of rows at once, each by its own scaler, to the same bytes as a
// scale of the whole picture.
class PixelTransfer final {
 public:
  static std::unique_ptr<PixelTransfer> create(std::shared_ptr<StripeWorkers> workers = nullptr);
  ~PixelTransfer();
  PixelTransfer(const PixelTransfer&) = delete;
  PixelTransfer& operator=(const PixelTransfer&) = delete;

  bool transfer(const PixelBuffer& source, PixelBuffer& destination);
  // Scales the source onto the destination's size before the turn and turns it into the
  // destination: the bytes of transfer() onto a picture of that size followed by
  // rotation.rotate(), without that picture ever being made whole. Each stripe is turned as soon
  // as it is scaled.
  bool transfer(const PixelBuffer& source, const PixelRotation& rotation, PixelBuffer& destination);
  void invalidate();
  // Stripes the last picture was made in (1: the whole picture at once).
  int stripes() const { return static_cast<int>(stripes_.size()); }

 private:
  struct Stripe {
    ::SwsContext* ctx = nullptr;
    // This stripe's own picture of the scaled size, of which it writes only its rows (and the
    // row pair past them that some releases of libswscale spill). Left uninitialised, so only the
    // pages of those rows are ever touched.
    std::unique_ptr<std::uint8_t[]> luma, chroma;
  };
  explicit PixelTransfer(std::shared_ptr<StripeWorkers> workers);
  bool prepare(const PixelBuffer& source, int width, int height);
  static PlaneView scratchView(int width, int height, const Stripe* stripe);
  int stripeBegin(int stripe) const;
  int stripeEnd(int stripe) const;
  bool runStripes(const std::function<bool(int)>& stripe);
  std::shared_ptr<StripeWorkers> workers_;
  std::vector<Stripe> stripes_;
  int srcW_ = 0, srcH_ = 0, dstW_ = 0, dstH_ = 0;
};

// Turns an NV12 picture by quarter turns clockwise (1: 90°, 2: 180°, 3: 270°) onto a destination
// whose sides fit the turn. Never flips. With workers, the destination is written in stripes at
// once.
class PixelRotation final {
 public:
  static std::unique_ptr<PixelRotation> create(int quarterTurns, std::shared_ptr<StripeWorkers> workers = nullptr);
  bool rotate(const PixelBuffer& source, PixelBuffer& destination) const;
  int quarterTurns() const { return turns_; }

 private:
  friend class PixelTransfer;
  PixelRotation(int turns, std::shared_ptr<StripeWorkers> workers) : turns_(turns), workers_(std::move(workers)) {}
  // Whether a source of w x h turns onto `destination`.
  bool fits(int w, int h, const PixelBuffer& destination) const;
  // Turns source rows [rowBegin, rowEnd) (even, or rowEnd the height) into their place.
  void turnRows(const PlaneView& source, PixelBuffer& destination, int rowBegin, int rowEnd) const;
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
