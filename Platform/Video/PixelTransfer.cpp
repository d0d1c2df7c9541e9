#include "Platform/Video/PixelTransfer.h"

#include <algorithm>
#include <atomic>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace tavro {

StripeWorkers::StripeWorkers(int count) : count_(std::max(1, count)) {
  for (int i = 1; i < count_; ++i) threads_.emplace_back([this] { work(); });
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
  // One stripe a core, as many as the encoder's own threads: a picture is made in one go between
  // two of its frames, while the encoder waits for it.
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

void StripeWorkers::run(const std::function<void(int)>& job) {
  if (count_ == 1) {
    job(0);
    return;
  }
  std::uint32_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    job_ = &job;
    generation = ++generation_;
    finished_ = 0;
    next_ = static_cast<std::uint64_t>(generation) << 32;
  }
  wake_.notify_all();
  claim(generation, job);
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return finished_ == count_; });
  job_ = nullptr;
}

void StripeWorkers::claim(std::uint32_t generation, const std::function<void(int)>& job) {
  for (;;) {
    std::uint64_t v = next_.load();
    do {
      if (static_cast<std::uint32_t>(v >> 32) != generation || static_cast<int>(v & 0xFFFFFFFFu) >= count_) return;
    } while (!next_.compare_exchange_weak(v, v + 1));
    job(static_cast<int>(v & 0xFFFFFFFFu));
    if (finished_.fetch_add(1) + 1 == count_) {
      std::lock_guard lock(mutex_);
      done_.notify_one();
    }
  }
}

void StripeWorkers::work() {
  std::uint32_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) return;
    seen = generation_;
    const auto* job = job_;
    if (!job) continue;  // that job is over already
    lock.unlock();
    claim(seen, *job);
    lock.lock();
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
  PlaneFrame(const PlaneView& p, const std::uint8_t* luma, const std::uint8_t* chroma) {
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
// then scaled whole.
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
  PlaneFrame in(PlaneView::of(*src), src->luma.data(), src->chroma.data());
  PlaneFrame out(PlaneView::of(*dst), dst->luma.data(), dst->chroma.data());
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

// Scales rows [begin, end) of the picture `dst` describes from the whole of `src` with `ctx`,
// into `dst`'s planes at those rows.
bool scaleRows(::SwsContext* ctx, const PixelBuffer& src, const PlaneView& dst, std::uint8_t* luma,
               std::uint8_t* chroma, int begin, int end) {
  const int lumaShift = sliceLuma() == SliceLuma::likeChroma ? begin / 2 : begin;
  PlaneFrame in(PlaneView::of(src), src.luma.data(), src.chroma.data());
  PlaneFrame out(dst, luma + static_cast<std::ptrdiff_t>(begin - lumaShift) * dst.lumaStride, chroma);
  const bool ok = in.ok() && out.ok() && sws_frame_start(ctx, out.f, in.f) >= 0 &&
                  sws_send_slice(ctx, 0, static_cast<unsigned>(src.height)) >= 0 &&
                  sws_receive_slice(ctx, static_cast<unsigned>(begin), static_cast<unsigned>(end - begin)) >= 0;
  sws_frame_end(ctx);
  return ok;
}

bool scaleWhole(::SwsContext* ctx, const PixelBuffer& src, const PlaneView& dst, std::uint8_t* luma,
                std::uint8_t* chroma) {
  const std::uint8_t* in[4] = {src.luma.data(), src.chroma.data(), nullptr, nullptr};
  const int inStride[4] = {src.lumaStride, src.chromaStride, 0, 0};
  std::uint8_t* out[4] = {luma, chroma, nullptr, nullptr};
  const int outStride[4] = {dst.lumaStride, dst.chromaStride, 0, 0};
  return sws_scale(ctx, in, inStride, 0, src.height, out, outStride) == dst.height;
}

// Luma rows of the destination a stripe is at least, so that its scaler's work outweighs its start.
constexpr int MIN_STRIPE_ROWS = 32;

}  // namespace

PlaneView PlaneView::of(const PixelBuffer& p) {
  return {p.luma.data(), p.chroma.data(), p.lumaStride, p.chromaStride, p.width, p.height};
}

std::unique_ptr<PixelTransfer> PixelTransfer::create(std::shared_ptr<StripeWorkers> workers) {
  return std::unique_ptr<PixelTransfer>(new PixelTransfer(std::move(workers)));
}

PixelTransfer::PixelTransfer(std::shared_ptr<StripeWorkers> workers) : workers_(std::move(workers)) {}

PixelTransfer::~PixelTransfer() {
  invalidate();
}

void PixelTransfer::invalidate() {
  for (auto& s : stripes_) sws_freeContext(s.ctx);
  stripes_.clear();
}

bool PixelTransfer::prepare(const PixelBuffer& src, int w, int h) {
  if (src.width <= 0 || src.height <= 0 || w <= 0 || h <= 0) return false;
  if (!stripes_.empty() && srcW_ == src.width && srcH_ == src.height && dstW_ == w && dstH_ == h) return true;
  invalidate();
  // libswscale's own slice threads are not used: in 5.1 each slice's scaler writes past its
  // slice into the next one's first rows while that one is being made.
  ::SwsContext* first = makeScaler(src.width, src.height, w, h);
  if (!first) return false;
  stripes_.push_back({first, nullptr, nullptr});
  const int align = static_cast<int>(sws_receive_slice_alignment(first));
  // Stripes of whole row pairs only, so that each chroma row belongs to one stripe; libswscale
  // also refuses a last slice of an odd number of rows.
  int count = workers_ ? workers_->count() : 1;
  if (sliceLuma() == SliceLuma::unknown || align < 1 || align > 2 || h % 2) count = 1;
  count = std::clamp(h / MIN_STRIPE_ROWS, 1, count);
  while (static_cast<int>(stripes_.size()) < count) {
    ::SwsContext* more = makeScaler(src.width, src.height, w, h);
    if (!more) break;
    stripes_.push_back({more, nullptr, nullptr});
  }
  const PlaneView scaled = scratchView(w, h, nullptr);
  for (auto& s : stripes_) {
    s.luma.reset(new std::uint8_t[static_cast<std::size_t>(scaled.lumaStride) * static_cast<std::size_t>(h)]);
    s.chroma.reset(
        new std::uint8_t[static_cast<std::size_t>(scaled.chromaStride) * static_cast<std::size_t>((h + 1) / 2)]);
  }
  srcW_ = src.width;
  srcH_ = src.height;
  dstW_ = w;
  dstH_ = h;
  return true;
}

PlaneView PixelTransfer::scratchView(int w, int h, const Stripe* s) {
  return {s ? s->luma.get() : nullptr, s ? s->chroma.get() : nullptr, w, 2 * ((w + 1) / 2), w, h};
}

int PixelTransfer::stripeBegin(int i) const {
  const int n = static_cast<int>(stripes_.size());
  return 2 * (dstH_ / 2 * i / n);
}

int PixelTransfer::stripeEnd(int i) const {
  return i + 1 == static_cast<int>(stripes_.size()) ? dstH_ : stripeBegin(i + 1);
}

bool PixelTransfer::runStripes(const std::function<bool(int)>& stripe) {
  const int n = static_cast<int>(stripes_.size());
  if (n == 1 || !workers_) {
    bool ok = true;
    for (int i = 0; i < n; ++i) ok = stripe(i) && ok;
    return ok;
  }
  std::atomic<bool> ok{true};
  workers_->run([&](int i) {
    if (i < n && !stripe(i)) ok = false;
  });
  return ok;
}

bool PixelTransfer::transfer(const PixelBuffer& src, PixelBuffer& dst) {
  if (!prepare(src, dst.width, dst.height)) return false;
  const PlaneView out = PlaneView::of(dst);
  if (stripes_.size() == 1) return scaleWhole(stripes_[0].ctx, src, out, dst.luma.data(), dst.chroma.data());
  // Each stripe is scaled into its own picture and copied into place: a scaler that spills past
  // its rows spills into its own picture, never into rows another stripe is making.
  return runStripes([&](int i) {
    const Stripe& s = stripes_[static_cast<std::size_t>(i)];
    const PlaneView own = scratchView(dst.width, dst.height, &s);
    const int begin = stripeBegin(i), end = stripeEnd(i);
    if (!scaleRows(s.ctx, src, own, s.luma.get(), s.chroma.get(), begin, end)) return false;
    for (int y = begin; y < end; ++y)
      std::copy_n(s.luma.get() + static_cast<std::ptrdiff_t>(y) * own.lumaStride, dst.width,
                  dst.luma.data() + static_cast<std::ptrdiff_t>(y) * dst.lumaStride);
    for (int y = begin / 2; y < (end + 1) / 2; ++y)
      std::copy_n(s.chroma.get() + static_cast<std::ptrdiff_t>(y) * own.chromaStride, own.chromaStride,
                  dst.chroma.data() + static_cast<std::ptrdiff_t>(y) * dst.chromaStride);
    return true;
  });
}

bool PixelTransfer::transfer(const PixelBuffer& src, const PixelRotation& rotation, PixelBuffer& dst) {
  const bool quarter = rotation.quarterTurns() != 2;
  const int w = quarter ? dst.height : dst.width, h = quarter ? dst.width : dst.height;
  if (!rotation.fits(w, h, dst)) return false;
  if (!prepare(src, w, h)) return false;
  // Each stripe is turned into place as soon as it is scaled, while its rows are still in the
  // core's cache; the scaled picture is never made whole.
  return runStripes([&](int i) {
    const Stripe& s = stripes_[static_cast<std::size_t>(i)];
    const PlaneView own = scratchView(w, h, &s);
    const bool whole = stripes_.size() == 1;
    const int begin = whole ? 0 : stripeBegin(i), end = whole ? h : stripeEnd(i);
    const bool made = whole ? scaleWhole(s.ctx, src, own, s.luma.get(), s.chroma.get())
                            : scaleRows(s.ctx, src, own, s.luma.get(), s.chroma.get(), begin, end);
    if (!made) return false;
    rotation.turnRows(own, dst, begin, end);
    return true;
  });
}

std::unique_ptr<PixelRotation> PixelRotation::create(int quarterTurns, std::shared_ptr<StripeWorkers> workers) {
  if (quarterTurns < 1 || quarterTurns > 3) return nullptr;
  return std::unique_ptr<PixelRotation>(new PixelRotation(quarterTurns, std::move(workers)));
}

namespace {

// A sample of a plane: a byte of luma, or the interleaved byte pair of chroma.
template <int B>
struct Sample {
  std::uint8_t b[B];
};

// Where destination sample (x, y) of a turn by `turns` comes from, in a source of sw x sh.
template <int turns>
std::pair<int, int> sourceOf(int x, int y, int sw, int sh) {
  if constexpr (turns == 1) return {y, sh - 1 - x};  // clockwise
  if constexpr (turns == 2) return {sw - 1 - x, sh - 1 - y};
  return {sw - 1 - y, x};  // counter-clockwise
}

// The destination rectangle [x0, x1) x [y0, y1) of a turn, sample by sample.
template <int B, int turns>
void turnRect(const std::uint8_t* src, int sw, int sh, int sstride, std::uint8_t* dst, int dstride, int x0, int x1,
              int y0, int y1) {
  for (int y = y0; y < y1; ++y) {
    auto* row = reinterpret_cast<Sample<B>*>(dst + static_cast<std::ptrdiff_t>(y) * dstride);
    for (int x = x0; x < x1; ++x) {
      auto [sx, sy] = sourceOf<turns>(x, y, sw, sh);
      row[x] = reinterpret_cast<const Sample<B>*>(src + static_cast<std::ptrdiff_t>(sy) * sstride)[sx];
    }
  }
}

#if defined(__SSE2__)

// Transposes the 8 x 8 block of samples held one row per register (the low 8 bytes of each for
// luma, all 16 for chroma pairs): on return, t[k] holds column k of the rows, from row 0 up.
inline void transpose8(const __m128i r[8], __m128i t[8], std::integral_constant<int, 1>) {
  const __m128i a0 = _mm_unpacklo_epi8(r[0], r[1]), a1 = _mm_unpacklo_epi8(r[2], r[3]);
  const __m128i a2 = _mm_unpacklo_epi8(r[4], r[5]), a3 = _mm_unpacklo_epi8(r[6], r[7]);
  const __m128i b0 = _mm_unpacklo_epi16(a0, a1), b1 = _mm_unpackhi_epi16(a0, a1);
  const __m128i b2 = _mm_unpacklo_epi16(a2, a3), b3 = _mm_unpackhi_epi16(a2, a3);
  const __m128i c0 = _mm_unpacklo_epi32(b0, b2), c1 = _mm_unpackhi_epi32(b0, b2);
  const __m128i c2 = _mm_unpacklo_epi32(b1, b3), c3 = _mm_unpackhi_epi32(b1, b3);
  t[0] = c0;
  t[1] = _mm_unpackhi_epi64(c0, c0);
  t[2] = c1;
  t[3] = _mm_unpackhi_epi64(c1, c1);
  t[4] = c2;
  t[5] = _mm_unpackhi_epi64(c2, c2);
  t[6] = c3;
  t[7] = _mm_unpackhi_epi64(c3, c3);
}

inline void transpose8(const __m128i r[8], __m128i t[8], std::integral_constant<int, 2>) {
  const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
  const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
  const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
  const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
  const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
  const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
  const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
  const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
  t[0] = _mm_unpacklo_epi64(b0, b4);
  t[1] = _mm_unpackhi_epi64(b0, b4);
  t[2] = _mm_unpacklo_epi64(b1, b5);
  t[3] = _mm_unpackhi_epi64(b1, b5);
  t[4] = _mm_unpacklo_epi64(b2, b6);
  t[5] = _mm_unpackhi_epi64(b2, b6);
  t[6] = _mm_unpacklo_epi64(b3, b7);
  t[7] = _mm_unpackhi_epi64(b3, b7);
}

template <int B>
inline __m128i load8(const std::uint8_t* p) {
  if constexpr (B == 1) return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

template <int B>
inline void store8(std::uint8_t* p, __m128i v) {
  if constexpr (B == 1)
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
  else
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// The samples of a register in the opposite order.
template <int B>
inline __m128i reversed(__m128i v) {
  v = _mm_shuffle_epi32(v, _MM_SHUFFLE(0, 1, 2, 3));
  v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
  v = _mm_shufflehi_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
  if constexpr (B == 1) v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
  return v;
}

#endif

// Turns source rows [rowBegin, rowEnd) of one plane into their place in the destination.
template <int B, int turns>
void turnPlaneRows(const std::uint8_t* src, int sw, int sh, int sstride, std::uint8_t* dst, int dstride,
                   int rowBegin, int rowEnd) {
  if constexpr (turns == 2) {
    // A half turn: each source row, read backwards, is the destination row across the middle.
    const int y0 = sh - rowEnd, y1 = sh - rowBegin;
    int done = 0;
#if defined(__SSE2__)
    constexpr int N = 16 / B;
    done = sw / N * N;
    for (int y = y0; y < y1; ++y) {
      const std::uint8_t* from = src + static_cast<std::ptrdiff_t>(sh - 1 - y) * sstride;
      std::uint8_t* to = dst + static_cast<std::ptrdiff_t>(y) * dstride;
      for (int x = 0; x < done; x += N)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + x * B),
                         reversed<B>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + (sw - N - x) * B))));
    }
#endif
    turnRect<B, turns>(src, sw, sh, sstride, dst, dstride, done, sw, y0, y1);
  } else {
    // A quarter turn: the source rows become destination columns, all the way down.
    const int x0 = turns == 1 ? sh - rowEnd : rowBegin, x1 = turns == 1 ? sh - rowBegin : rowEnd;
    const int dh = sw;
    int xDone = x0, yDone = 0;
#if defined(__SSE2__)
    // Blocks of 8 x 8 samples, in tiles a few blocks wide so that the source rows a tile reads
    // stay in the cache from one row of blocks to the next.
    constexpr int TILE = 64;
    const int xBlocks = x0 + (x1 - x0) / 8 * 8;
    yDone = dh / 8 * 8;
    xDone = xBlocks;
    __m128i r[8], t[8];
    for (int tx = x0; tx < xBlocks; tx += TILE) {
      const int txEnd = std::min(tx + TILE, xBlocks);
      for (int by = 0; by < yDone; by += 8) {
        for (int bx = tx; bx < txEnd; bx += 8) {
          for (int i = 0; i < 8; ++i) {
            // Destination column bx + i is source row sh - 1 - (bx + i) (clockwise) or bx + i.
            const int sy = turns == 1 ? sh - 1 - bx - i : bx + i;
            const int sx = turns == 1 ? by : sw - 8 - by;
            r[i] = load8<B>(src + static_cast<std::ptrdiff_t>(sy) * sstride + sx * B);
          }
          transpose8(r, t, std::integral_constant<int, B>{});
          for (int k = 0; k < 8; ++k) {
            const int y = turns == 1 ? by + k : by + 7 - k;
            store8<B>(dst + static_cast<std::ptrdiff_t>(y) * dstride + bx * B, t[k]);
          }
        }
      }
    }
#endif
    turnRect<B, turns>(src, sw, sh, sstride, dst, dstride, x0, xDone, yDone, dh);
    turnRect<B, turns>(src, sw, sh, sstride, dst, dstride, xDone, x1, 0, dh);
  }
}

template <int turns>
void turnPictureRows(const PlaneView& src, PixelBuffer& dst, int rowBegin, int rowEnd) {
  turnPlaneRows<1, turns>(src.luma, src.width, src.height, src.lumaStride, dst.luma.data(), dst.lumaStride, rowBegin,
                          rowEnd);
  turnPlaneRows<2, turns>(src.chroma, src.width / 2, src.height / 2, src.chromaStride, dst.chroma.data(),
                          dst.chromaStride, rowBegin / 2, rowEnd / 2);
}

}  // namespace

bool PixelRotation::fits(int w, int h, const PixelBuffer& dst) const {
  const bool quarter = turns_ != 2;
  if (dst.width != (quarter ? h : w) || dst.height != (quarter ? w : h)) return false;
  // Chroma turns with the luma only when the 2 x 2 blocks line up: even sides.
  return w > 0 && h > 0 && !(w & 1) && !(h & 1);
}

void PixelRotation::turnRows(const PlaneView& src, PixelBuffer& dst, int rowBegin, int rowEnd) const {
  if (turns_ == 1) turnPictureRows<1>(src, dst, rowBegin, rowEnd);
  if (turns_ == 2) turnPictureRows<2>(src, dst, rowBegin, rowEnd);
  if (turns_ == 3) turnPictureRows<3>(src, dst, rowBegin, rowEnd);
}

bool PixelRotation::rotate(const PixelBuffer& src, PixelBuffer& dst) const {
  if (!fits(src.width, src.height, dst)) return false;
  const PlaneView from = PlaneView::of(src);
  const int stripes = std::clamp(src.height / 2, 1, workers_ ? workers_->count() : 1);
  // Stripes of source rows, each beginning on an even row so that each chroma row belongs to one.
  auto job = [&](int stripe) {
    if (stripe >= stripes) return;
    const int pairs = src.height / 2;
    turnRows(from, dst, 2 * (pairs * stripe / stripes), 2 * (pairs * (stripe + 1) / stripes));
  };
  if (stripes > 1)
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
