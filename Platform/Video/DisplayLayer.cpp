/*
 * Samples are checked once on creation, then each enqueued one is decoded, converted to BGRA and
 * passed to the sink before the call returns. One mutex guards decoder, converter, status and
 * count, and it is still held while the sink's show runs, so show must not call back into the
 * layer. A failed decoder open or decode makes later samples drop out early until a flush.
 */
#include "Platform/Video/DisplayLayer.h"

#include <numeric>

namespace tavro {

std::optional<VideoSample> VideoSample::createReady(Bytes block, std::shared_ptr<const VideoFormatDescription> format,
                                                    std::vector<std::size_t> sampleSizes) {
  if (!format || sampleSizes.empty()) return std::nullopt;
  if (std::accumulate(sampleSizes.begin(), sampleSizes.end(), std::size_t{0}) != block.size()) return std::nullopt;
  VideoSample s;
  s.block_ = std::move(block);
  s.format_ = std::move(format);
  s.sizes_ = std::move(sampleSizes);
  return s;
}

SampleBufferDisplayLayer::SampleBufferDisplayLayer(std::shared_ptr<VideoSink> sink) : sink_(std::move(sink)) {}

void SampleBufferDisplayLayer::enqueue(const VideoSample& sample) {
  std::lock_guard lock(mutex_);
  if (status_ == Status::failed) return;
  // Formats are compared by pointer, not content, so an equal description in a new object also
  // opens a new decoder, which starts without reference pictures.
  if (!decoder_ || decoderFormat_ != sample.format()) {
    std::string why;
    decoder_ = H264Decompression::create(sample.format()->avcC(), &why);
    decoderFormat_ = decoder_ ? sample.format() : nullptr;
    if (!decoder_) {
      status_ = Status::failed;
      error_ = why;
      return;
    }
  }
  const int rc = decoder_->decode(sample.data().data(), sample.data().size(), [&](const PictureView& view) {
    DecodedPicture picture;
    picture.width = view.width;
    picture.height = view.height;
    // A picture that cannot be converted is skipped: it is not counted and does not fail the
    // layer.
    if (!convert_.convert(view, picture.pixels, picture.stride)) return;
    ++shown_;
    if (sink_) sink_->show(std::move(picture));
  });
  if (rc < 0) {
    failWith(rc);
    return;
  }
  status_ = Status::rendering;
}

// The caller must already hold the mutex.
void SampleBufferDisplayLayer::failWith(int code) {
  status_ = Status::failed;
  error_ = H264Decompression::errorText(code);
}

SampleBufferDisplayLayer::Status SampleBufferDisplayLayer::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::optional<std::string> SampleBufferDisplayLayer::error() const {
  std::lock_guard lock(mutex_);
  return status_ == Status::failed ? error_ : std::nullopt;
}

void SampleBufferDisplayLayer::flush() {
  std::lock_guard lock(mutex_);
  // The decoder stays open, so the next sample of the same format needs no reopening.
  if (decoder_) decoder_->flush();
  status_ = Status::unknown;
  error_.reset();
}

void SampleBufferDisplayLayer::flushAndRemoveImage() {
  // Called before any locking here, because flush takes the mutex itself and it is not recursive.
  flush();
  if (sink_) sink_->clear();
}

std::uint64_t SampleBufferDisplayLayer::picturesShown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

}  // namespace tavro
