/*
 * Takes each picture through scaling and any turn into a pooled buffer, gives it a rising
 * timestamp, compresses it, and repackages the result with start codes for `onAccessUnit`. The
 * pipeline is built on the first picture and again whenever the source size or turn changes.
 * `lock_` covers that shared state, while the size and current bitrate are atomics that can be
 * read without it. `teardown` finishes pending frames before releasing the compressor, and a
 * picture arriving after `stop` builds a new one.
 */
#include "UlvoTavroBroadcast/ScreenEncoder.h"

#include <algorithm>

#include "Cast/CastTrace.h"
#include "Cast/CastWire.h"

namespace tavro {

ScreenEncoder::ScreenEncoder(int f, int ceiling) : fps(f), ceilingKbps(ceiling) {}

ScreenEncoder::~ScreenEncoder() {
  std::lock_guard guard(lock_);
  teardown();
}

int ScreenEncoder::rotation(ImageOrientation o) {
  switch (o) {
    case ImageOrientation::down:
    case ImageOrientation::downMirrored: return 2;
    case ImageOrientation::right:
    case ImageOrientation::rightMirrored: return 1;
    case ImageOrientation::left:
    case ImageOrientation::leftMirrored: return 3;
    default: return 0;
  }
}

void ScreenEncoder::encode(std::shared_ptr<const PixelBuffer> src, std::optional<std::int64_t> ptsUs,
                           ImageOrientation orient) {
  if (!src) return;
  std::lock_guard guard(lock_);
  const int turns = rotation(orient);
  // A failed rebuild leaves `session_` null, so the next picture tries again even with unchanged
  // geometry.
  if (!session_ || srcW_ != src->width || srcH_ != src->height || rotation_ != turns) {
    rebuild(src->width, src->height, turns);
  }
  if (!session_ || !outPool_) return;
  std::shared_ptr<PixelBuffer> out = outPool_->makeBuffer();
  if (!out) return;
  if (rotation_ != 0) {
    // A turn that cannot be made drops the picture: stretching it unturned would show the
    // glasses a picture on its side.
    // Scaled, then turned: the turn moves the smaller picture. The two run stripe by stripe, each
    // stripe turned while it is still in the cache.
    if (!rotator_ || !transfer_ || !transfer_->transfer(*src, *rotator_, *out)) {
      if (!warnedTurn_) {
        CastTrace::warn(tag, "cannot turn the screen by " + std::to_string(rotation_ * 90) + "° — dropping pictures");
        warnedTurn_ = true;
      }
      return;
    }
  } else {
    if (!transfer_ || !transfer_->transfer(*src, *out)) return;
  }
  std::int64_t t = ptsUs.value_or(hostClockUs());
  // Timestamps must rise strictly, also across rebuilds, since `lastPtsUs_` is kept. After
  // 5000000, a picture stamped 4990000 or 5000000 goes out as 5001000.
  if (lastPtsUs_ && t <= *lastPtsUs_) t = *lastPtsUs_ + 1000;
  lastPtsUs_ = t;
  // The request is used up only once a picture is ready to encode; one dropped earlier leaves it
  // pending for the next.
  const bool force = forceKey_;
  forceKey_ = false;
  session_->encodeFrame(*out, t, force, [this](int status, std::optional<H264Compression::Sample> sample) {
    if (status == 0 && sample) emit(*sample);
  });
}

void ScreenEncoder::rebuild(int srcW, int srcH, int turns) {
  teardown();
  srcW_ = srcW;
  srcH_ = srcH;
  rotation_ = turns;
  warnedTurn_ = false;
  const bool quarter = turns == 1 || turns == 3;
  // A quarter turn swaps the sides before fitting: a 2556x1179 source turned once is fitted as
  // 1179x2556, the shape it will have when upright.
  auto [W, H] = quarter ? CastWire::fit(srcH, srcW) : CastWire::fit(srcW, srcH);
  width_ = W;
  height_ = H;
  maxKbps_ = CastWire::bitrateKbps(W, H, fps, ceilingKbps);
  // New geometry starts at its own ceiling again, discarding any lower rate set by link feedback.
  currentKbps_ = maxKbps_;
  // Scaling and turning run in stripes on a few threads of the encoder's own; x264 keeps its
  // threads.
  if (!workers_) workers_ = std::make_shared<StripeWorkers>(StripeWorkers::suggested());
  transfer_ = PixelTransfer::create(workers_);
  if (turns != 0) {
    rotator_ = PixelRotation::create(turns);  // turns stripe by stripe inside the transfer
  }
  int status = 0;
  session_ = H264Compression::create({W, H, fps, maxKbps_ * 1000, 0}, &status);
  if (!session_) {
    CastTrace::warn(tag, "VTCompressionSessionCreate failed: " + std::to_string(status));
    return;
  }
  outPool_ = PixelBufferPool::create(W, H);
  std::string turned = turns ? ", turned " + std::to_string(turns * 90) + "°" : "";
  CastTrace::note(tag, "encoding " + std::to_string(W) + "x" + std::to_string(H) + "@" + std::to_string(fps) + " " +
                           std::to_string(maxKbps_) + " kbps (source " + std::to_string(srcW) + "x" +
                           std::to_string(srcH) + turned + ")");
}

void ScreenEncoder::applyBitrate(int kbps) {
  if (session_) session_->setAverageBitrate(kbps * 1000);
}

void ScreenEncoder::setBitrate(int kbps) {
  std::lock_guard guard(lock_);
  if (!session_) return;
  // With a ceiling of 12000, a request for 50000 becomes 12000 and one for 1000 becomes 2500.
  int k = std::max(2500, std::min(maxKbps_, kbps));
  applyBitrate(k);
  CastTrace::note(
      tag, "link feedback: bitrate " + std::to_string(currentKbps_.load()) + " -> " + std::to_string(k) + " kbps");
  currentKbps_ = k;
}

int ScreenEncoder::geometryCeilingKbps() {
  std::lock_guard guard(lock_);
  return maxKbps_;
}

std::optional<ScreenEncoder::Rate> ScreenEncoder::rate() {
  std::lock_guard guard(lock_);
  if (!session_) return std::nullopt;
  return Rate{session_->averageBitrate(), session_->maxRate(), session_->bufferSize()};
}

void ScreenEncoder::requestKeyframe() {
  std::lock_guard guard(lock_);
  forceKey_ = true;
}

void ScreenEncoder::stop() {
  std::lock_guard guard(lock_);
  teardown();
}

// Rewrites length-prefixed units as start-code units, with parameter sets first on a sync sample.
// It takes no lock, because `teardown` hands it to the compressor while `lock_` is already held.
void ScreenEncoder::emit(const H264Compression::Sample& sample) {
  Bytes out;
  const int L = sample.lengthSize;
  if (sample.sync) {
    for (const auto& ps : sample.parameterSets) {
      out.insert(out.end(), CastWire::startCode.begin(), CastWire::startCode.end());
      out.insert(out.end(), ps.begin(), ps.end());
    }
  }
  out.reserve(out.size() + sample.data.size() + 16);
  const Bytes& d = sample.data;
  std::size_t at = 0;
  while (at + static_cast<std::size_t>(L) <= d.size()) {
    std::size_t n = 0;
    // The length is big-endian over L bytes: with L = 4, 00 00 01 2C reads as 300.
    for (int i = 0; i < L; ++i) n = (n << 8) | d[at + static_cast<std::size_t>(i)];
    at += static_cast<std::size_t>(L);
    // A zero length or one past the end stops the walk, keeping the units already copied. The loop
    // condition guarantees `at` is within the data, so the subtraction cannot wrap.
    if (n < 1 || n > d.size() - at) break;
    out.insert(out.end(), CastWire::startCode.begin(), CastWire::startCode.end());
    out.insert(out.end(), d.begin() + static_cast<std::ptrdiff_t>(at), d.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  std::int64_t us = sample.ptsUs.value_or(0);
  if (onAccessUnit) onAccessUnit(std::move(out), sample.sync, us);
}

// Callers hold `lock_`. Pending frames must be completed before `invalidate`, or their output
// would be lost. `workers_` and the published sizes and rates stay, so the next `rebuild` reuses
// the threads.
void ScreenEncoder::teardown() {
  if (session_) {
    session_->completeFrames([this](int status, std::optional<H264Compression::Sample> sample) {
      if (status == 0 && sample) emit(*sample);
    });
    session_->invalidate();
    session_.reset();
  }
  if (transfer_) transfer_->invalidate();
  transfer_.reset();
  rotator_.reset();
  outPool_.reset();
}

}  // namespace tavro
