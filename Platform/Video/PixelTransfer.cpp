#include "Platform/Video/PixelTransfer.h"

#include <algorithm>
#include <atomic>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace tavro {

StripeWorkers::StripeWorkers(int count) : count_(std::max(1, count)) {
  for (int i = 1; i < count_; ++i) threads_.emplace_back([this, i] { work(i); });
}

StripeWorkers::~StripeWorkers() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

int StripeWorkers::suggested() {
  // Turning and scaling are bound by memory more than by the cores: past a few stripes the
  // threads only wait on each other, and the encoder wants the rest of the machine.
  const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores / 2, 1u, 4u));
}

void StripeWorkers::run(const std::function<void(int)>& job) {
  if (count_ == 1) {
    job(0);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    job_ = &job;
    pending_ = count_ - 1;
    ++generation_;
  }
  wake_.notify_all();
  job(0);
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return pending_ == 0; });
  job_ = nullptr;
}

void StripeWorkers::work(int stripe) {
  std::uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) return;
    seen = generation_;
    const auto* job = job_;
    lock.unlock();
    (*job)(stripe);
    lock.lock();
    if (--pending_ == 0) done_.notify_one();
  }
}

namespace {

::SwsContext* makeScaler(int srcW, int srcH, int dstW, int dstH) {
  ::SwsContext* ctx =
      sws_getContext(srcW, srcH, AV_PIX_FMT_NV12, dstW, dstH, AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!ctx) return nullptr;
  // Full range in, full range out: the encoder's VUI says so too.
  const int* coeffs = sws_getCoefficients(SWS_CS_ITU601);
  sws_setColorspaceDetails(ctx, coeffs, 1, coeffs, 1, 0, 1 << 16, 1 << 16);
  return ctx;
}

void keepPlane(void*, std::uint8_t*) {}

// An AVFrame over planes we own. The buffer reference frees nothing; it is there so that
// libswscale's frame calls take the planes as they are, neither copying the source nor
// allocating a destination of their own.
struct PlaneFrame {
  AVFrame* f = av_frame_alloc();
  PlaneFrame(const PixelBuffer& p, const std::uint8_t* luma, const std::uint8_t* chroma) {
    if (!f) return;
    f->width = p.width;
    f->height = p.height;
    f->format = AV_PIX_FMT_NV12;
    f->data[0] = const_cast<std::uint8_t*>(luma);
    f->data[1] = const_cast<std::uint8_t*>(chroma);
    f->linesize[0] = p.lumaStride;
    f->linesize[1] = p.chromaStride;
    f->buf[0] = av_buffer_create(f->data[0], 1, keepPlane, nullptr, 0);
  }
  ~PlaneFrame() { av_frame_free(&f); }
  PlaneFrame(const PlaneFrame&) = delete;
  PlaneFrame& operator=(const PlaneFrame&) = delete;
  bool ok() const { return f && f->buf[0]; }
};

// How libswscale places the output rows it is asked for from row `start` on (sws_receive_slice):
// the chroma `start / 2` rows below the frame's chroma pointer, and the luma `start` rows below
// its pointer as documented, or in some releases (5.1 among them) `start / 2` rows like the
// chroma. Those releases also write up to a row pair past the end of a slice that stops short of
// the picture's. Found once, on a small picture; `unknown` when neither fits, and pictures are
// then scaled in one piece.
enum class SliceLuma { unknown, asDocumented, likeChroma };

SliceLuma probeSliceLuma() {
  constexpr int SW = 64, SH = 64, DW = 32, DH = 32, START = 8, ROWS = 8;
  ::SwsContext* ctx = makeScaler(SW, SH, DW, DH);
  if (!ctx) return SliceLuma::unknown;
  auto src = PixelBuffer::make(SW, SH);
  for (int y = 0; y < SH; ++y)
    std::fill_n(src->luma.begin() + static_cast<std::ptrdiff_t>(y) * src->lumaStride, SW, 64 + y);
  auto dst = PixelBuffer::make(DW, DH);
  std::fill(dst->luma.begin(), dst->luma.end(), 0);
  std::fill(dst->chroma.begin(), dst->chroma.end(), 0);
  PlaneFrame in(*src, src->luma.data(), src->chroma.data()), out(*dst, dst->luma.data(), dst->chroma.data());
  bool ran = in.ok() && out.ok() && sws_frame_start(ctx, out.f, in.f) >= 0 && sws_send_slice(ctx, 0, SH) >= 0 &&
             sws_receive_slice(ctx, START, ROWS) >= 0;
  sws_frame_end(ctx);
  sws_freeContext(ctx);
  if (!ran) return SliceLuma::unknown;
  // The first and one past the last row written of a plane.
  auto written = [](const Bytes& plane, int stride, int rows) {
    int first = -1, last = -1;
    for (int y = 0; y < rows; ++y) {
      const auto row = plane.begin() + static_cast<std::ptrdiff_t>(y) * stride;
      if (std::any_of(row, row + stride, [](std::uint8_t v) { return v != 0; })) {
        if (first < 0) first = y;
        last = y + 1;
      }
    }
    return std::pair{first, last};
  };
  auto [chromaFirst, chromaEnd] = written(dst->chroma, dst->chromaStride, DH / 2);
  auto [lumaFirst, lumaEnd] = written(dst->luma, dst->lumaStride, DH);
  if (chromaFirst != START / 2 || chromaEnd < (START + ROWS) / 2 || chromaEnd > (START + ROWS) / 2 + 1)
    return SliceLuma::unknown;
  const int lumaAt = lumaFirst == START ? START : START / 2;
  if (lumaFirst != lumaAt || lumaEnd < lumaAt + ROWS || lumaEnd > lumaAt + ROWS + 2) return SliceLuma::unknown;
  return lumaAt == START ? SliceLuma::asDocumented : SliceLuma::likeChroma;
}

SliceLuma sliceLuma() {
  static const SliceLuma found = probeSliceLuma();
  return found;
}

// Scales destination rows [begin, end) of `dst` from the whole of `src` with `ctx`.
bool scaleRows(::SwsContext* ctx, const PixelBuffer& src, PixelBuffer& dst, int begin, int end) {
  const int lumaShift = sliceLuma() == SliceLuma::likeChroma ? begin / 2 : begin;
  PlaneFrame in(src, src.luma.data(), src.chroma.data());
  PlaneFrame out(dst, dst.luma.data() + static_cast<std::ptrdiff_t>(begin - lumaShift) * dst.lumaStride,
                 dst.chroma.data());
  const bool ok = in.ok() && out.ok() && sws_frame_start(ctx, out.f, in.f) >= 0 &&
                  sws_send_slice(ctx, 0, static_cast<unsigned>(src.height)) >= 0 &&
                  sws_receive_slice(ctx, static_cast<unsigned>(begin), static_cast<unsigned>(end - begin)) >= 0;
  sws_frame_end(ctx);
  return ok;
}

// Luma rows of the destination a stripe is at least, so that its scaler's work outweighs its start.
constexpr int MIN_STRIPE_ROWS = 32;

}  // namespace

std::unique_ptr<PixelTransfer> PixelTransfer::create(std::shared_ptr<StripeWorkers> workers) {
  return std::unique_ptr<PixelTransfer>(new PixelTransfer(std::move(workers)));
}

PixelTransfer::~PixelTransfer() {
  invalidate();
}

void PixelTransfer::invalidate() {
  for (auto* ctx : ctx_) sws_freeContext(ctx);
  ctx_.clear();
  edges_.reset();
}

bool PixelTransfer::transfer(const PixelBuffer& src, PixelBuffer& dst) {
  if (src.width <= 0 || src.height <= 0 || dst.width <= 0 || dst.height <= 0) return false;
  if (ctx_.empty() || srcW_ != src.width || srcH_ != src.height || dstW_ != dst.width || dstH_ != dst.height) {
    invalidate();
    // libswscale's own slice threads are not used: in 5.1 each slice's scaler writes past its
    // slice into the next one's first rows while that one is being made.
    ::SwsContext* first = makeScaler(src.width, src.height, dst.width, dst.height);
    if (!first) return false;
    ctx_.push_back(first);
    align_ = static_cast<int>(sws_receive_slice_alignment(first));
    int stripes = workers_ ? workers_->count() : 1;
    // Stripes of whole row pairs only: libswscale refuses a last slice of an odd number of rows.
    if (sliceLuma() == SliceLuma::unknown || align_ < 1 || align_ > 2 || dst.height % align_) stripes = 1;
    stripes = std::clamp(dst.height / MIN_STRIPE_ROWS, 1, stripes);
    while (static_cast<int>(ctx_.size()) < stripes) {
      ::SwsContext* more = makeScaler(src.width, src.height, dst.width, dst.height);
      if (!more) break;
      ctx_.push_back(more);
    }
    if (ctx_.size() > 1) edges_ = PixelBuffer::make(dst.width, dst.height);
    srcW_ = src.width;
    srcH_ = src.height;
    dstW_ = dst.width;
    dstH_ = dst.height;
  }
  if (ctx_.size() > 1) return transferStriped(src, dst);
  const std::uint8_t* in[4] = {src.luma.data(), src.chroma.data(), nullptr, nullptr};
  const int inStride[4] = {src.lumaStride, src.chromaStride, 0, 0};
  std::uint8_t* out[4] = {dst.luma.data(), dst.chroma.data(), nullptr, nullptr};
  const int outStride[4] = {dst.lumaStride, dst.chromaStride, 0, 0};
  return sws_scale(ctx_[0], in, inStride, 0, src.height, out, outStride) == dst.height;
}

bool PixelTransfer::transferStriped(const PixelBuffer& src, PixelBuffer& dst) {
  // Only whole pictures of the pool's layout: the edge rows are kept in a picture of the same one.
  if (dst.lumaStride != edges_->lumaStride || dst.chromaStride != edges_->chromaStride) return false;
  const int stripes = static_cast<int>(ctx_.size());
  const int units = dst.height / align_;
  auto begin = [&](int i) { return align_ * (units * i / stripes); };
  auto end = [&](int i) { return i + 1 == stripes ? dst.height : begin(i + 1); };
  std::atomic<bool> ok{true};
  workers_->run([&](int i) {
    if (i >= stripes) return;
    // A stripe's first row pair may be overwritten by the stripe above while this one runs, so
    // it is also made apart, into the edge picture, and put back once all are done.
    if (i > 0 && !scaleRows(ctx_[static_cast<std::size_t>(i)], src, *edges_, begin(i), begin(i) + align_))
      ok = false;
    if (!scaleRows(ctx_[static_cast<std::size_t>(i)], src, dst, begin(i), end(i))) ok = false;
  });
  for (int i = 1; i < stripes; ++i) {
    const auto luma = static_cast<std::ptrdiff_t>(begin(i)) * dst.lumaStride;
    std::copy_n(edges_->luma.begin() + luma, align_ * dst.lumaStride, dst.luma.begin() + luma);
    const auto chroma = static_cast<std::ptrdiff_t>(begin(i) / 2) * dst.chromaStride;
    std::copy_n(edges_->chroma.begin() + chroma, align_ / 2 * dst.chromaStride, dst.chroma.begin() + chroma);
  }
  return ok;
}

std::unique_ptr<PixelRotation> PixelRotation::create(int quarterTurns, std::shared_ptr<StripeWorkers> workers) {
  if (quarterTurns < 1 || quarterTurns > 3) return nullptr;
  return std::unique_ptr<PixelRotation>(new PixelRotation(quarterTurns, std::move(workers)));
}

namespace {

// Turns one plane of samples of type T (a byte for luma, a byte pair for the interleaved
// chroma) by `turns` quarter turns clockwise. The destination is walked in square tiles so the
// column-wise reads of the source stay in the cache; the turn is a template argument so the inner
// loop is a plain strided copy. Only destination rows [rowBegin, rowEnd) are written, so stripes
// of rows can be turned at once.
template <class T, int turns>
void turnPlane(const std::uint8_t* src, int sw, int sh, int sstride, std::uint8_t* dst, int dstride, int rowBegin,
               int rowEnd) {
  constexpr int TILE = 32;
  const int dw = turns == 2 ? sw : sh;
  const auto at = [&](int x, int y) {
    return reinterpret_cast<const T*>(src + static_cast<std::ptrdiff_t>(y) * sstride) + x;
  };
  for (int ty = rowBegin; ty < rowEnd; ty += TILE) {
    const int yEnd = std::min(ty + TILE, rowEnd);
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

// Stripe `stripe` of `stripes` covers the same share of the luma and of the chroma rows; stripes
// begin on even luma rows so that each chroma row belongs to exactly one.
template <int turns>
void turnStripe(const PixelBuffer& src, PixelBuffer& dst, int stripe, int stripes) {
  const int chromaRows = dst.height / 2;
  const int begin = chromaRows * stripe / stripes, end = chromaRows * (stripe + 1) / stripes;
  const int lumaEnd = stripe + 1 == stripes ? dst.height : end * 2;
  turnPlane<std::uint8_t, turns>(src.luma.data(), src.width, src.height, src.lumaStride, dst.luma.data(),
                                 dst.lumaStride, begin * 2, lumaEnd);
  turnPlane<Pair, turns>(src.chroma.data(), src.width / 2, src.height / 2, src.chromaStride, dst.chroma.data(),
                         dst.chromaStride, begin, end);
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
  const int stripes = workers_ ? workers_->count() : 1;
  auto job = [&](int stripe) {
    if (turns_ == 1) turnStripe<1>(src, dst, stripe, stripes);
    if (turns_ == 2) turnStripe<2>(src, dst, stripe, stripes);
    if (turns_ == 3) turnStripe<3>(src, dst, stripe, stripes);
  };
  if (workers_)
    workers_->run(job);
  else
    job(0);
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
