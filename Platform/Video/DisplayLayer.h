#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Base/Bytes.h"
#include "Platform/Video/H264Decompression.h"
#include "Platform/Video/VideoFormat.h"

namespace tavro {

// One compressed picture ready for display: length-prefixed NAL units in one block, the format
// they belong to, no timing. Stands for the platform's sample buffer.
class VideoSample final {
 public:
  // None unless the sizes add up to the block's length and a format is given.
  static std::optional<VideoSample> createReady(Bytes block, std::shared_ptr<const VideoFormatDescription> format,
                                                std::vector<std::size_t> sampleSizes);

  const Bytes& data() const { return block_; }
  const std::shared_ptr<const VideoFormatDescription>& format() const { return format_; }
  std::size_t sampleCount() const { return sizes_.size(); }
  std::size_t totalSampleSize() const { return block_.size(); }
  const std::vector<std::size_t>& sampleSizes() const { return sizes_; }
  // The attachment that asks the layer to show the picture as soon as it is decoded.
  bool displayImmediately = false;

 private:
  VideoSample() = default;
  Bytes block_;
  std::shared_ptr<const VideoFormatDescription> format_;
  std::vector<std::size_t> sizes_;
};

// A decoded picture as the screen draws it: 32-bit pixels, B, G, R, A in memory (opaque).
struct DecodedPicture {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<std::uint8_t> pixels;
};

// Where a display layer's pictures go: the picture layer of the interface, or a test's sink.
// Called on the thread that enqueues (a picture) and on any thread (clear).
class VideoSink {
 public:
  virtual ~VideoSink() = default;
  virtual void show(DecodedPicture picture) = 0;
  // No picture any more: black until the next one.
  virtual void clear() = 0;
};

// A layer that decodes and shows H.264 samples as they are enqueued, the latest picture fitted
// whole on black. Stands for the platform's sample-buffer display layer: its status turns failed
// when the decoder reports an error (other than wanting more input), and stays failed (samples
// are ignored) until `flush`, which also forgets every reference picture. Thread-safe: the
// receiver's queue enqueues and flushes, the main thread may clear it.
class SampleBufferDisplayLayer final {
 public:
  enum class Status { unknown, rendering, failed };
  enum class VideoGravity { resizeAspect };

  explicit SampleBufferDisplayLayer(std::shared_ptr<VideoSink> sink);

  void enqueue(const VideoSample& sample);
  Status status() const;
  // What failed, while the status is failed.
  std::optional<std::string> error() const;
  void flush();
  // `flush`, and the picture goes too.
  void flushAndRemoveImage();

  // How pictures sit in the layer: always aspect-fit on black.
  VideoGravity videoGravity() const { return VideoGravity::resizeAspect; }
  // Samples decoded into a picture since the layer was made.
  std::uint64_t picturesShown() const;

 private:
  void failWith(int code);

  const std::shared_ptr<VideoSink> sink_;
  mutable std::mutex mutex_;
  std::unique_ptr<H264Decompression> decoder_;
  std::shared_ptr<const VideoFormatDescription> decoderFormat_;
  PictureToBgra convert_;
  Status status_ = Status::unknown;
  std::optional<std::string> error_;
  std::uint64_t shown_ = 0;
};

}  // namespace tavro
