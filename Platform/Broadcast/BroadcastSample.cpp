/*
 * Creates blank pictures, reads a sample's orientation and gives the host time in microseconds.
 */
#include "Platform/Broadcast/BroadcastSample.h"

#include <chrono>

#include "Platform/Dispatch/Clock.h"

namespace tavro {

std::shared_ptr<PixelBuffer> PixelBuffer::make(int width, int height) {
  auto p = std::make_shared<PixelBuffer>();
  p->width = width;
  p->height = height;
  p->lumaStride = width;
  // Bytes, not pixels: a width of 5 needs three U and V pairs, so 6 bytes per row.
  p->chromaStride = 2 * ((width + 1) / 2);
  // Both planes are sized from the strides, which must be set by now. Chroma 128 is neutral,
  // without colour.
  p->luma.assign(static_cast<std::size_t>(p->lumaStride) * height, 16);
  p->chroma.assign(static_cast<std::size_t>(p->chromaStride) * p->chromaHeight(), 128);
  return p;
}

ImageOrientation sampleOrientation(const SampleBuffer& sample) {
  if (!sample.orientationAttachment) return ImageOrientation::up;
  const auto* number = std::get_if<std::int64_t>(&*sample.orientationAttachment);
  if (!number) return ImageOrientation::up;
  auto v = static_cast<std::uint32_t>(*number);
  if (v < 1 || v > 8) return ImageOrientation::up;
  return static_cast<ImageOrientation>(v);
}

std::int64_t hostClockUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::shared().now().time_since_epoch()).count();
}

}  // namespace tavro
