/*
 * Checks a format and capacity, then sets up a silent buffer with no frames used; on refusal it
 * leaves the output untouched.
 */
#include "Platform/Audio/PcmBuffer.h"

namespace tavro {

bool PcmBuffer::make(const PcmFormat& format, int frameCapacity, PcmBuffer& out) {
  if (format.sampleRate <= 0 || format.channels < 1 || format.channels > 64 || frameCapacity <= 0) return false;
  out.format = format;
  out.frameCapacity = frameCapacity;
  out.frameLength = 0;
  out.planes.assign(static_cast<std::size_t>(format.channels), std::vector<float>(frameCapacity, 0.0f));
  return true;
}

}  // namespace tavro
