#pragma once

#include <cstdint>
#include <vector>

namespace tavro {

// The standard format of decoded audio: 32-bit float, one plane per channel, at a rate.
struct PcmFormat {
  double sampleRate = 0;
  int channels = 0;
  bool operator==(const PcmFormat&) const = default;
};

// Decoded audio in the standard format: `frameLength` frames used of `frameCapacity`.
struct PcmBuffer {
  PcmFormat format;
  int frameCapacity = 0;
  int frameLength = 0;
  std::vector<std::vector<float>> planes;  // one per channel, frameCapacity long

  // None when the format is unusable or the capacity is not positive.
  static bool make(const PcmFormat& format, int frameCapacity, PcmBuffer& out);
};

}  // namespace tavro
