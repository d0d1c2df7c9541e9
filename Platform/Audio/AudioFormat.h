#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavro {

// The format of captured audio as a device delivers it: interleaved 32-bit float samples at
// some rate and channel count. A device that could not be had reports a rate of 0 and says why
// in `detail`.
struct AudioFormat {
  double sampleRate = 0;
  int channels = 0;
  std::string detail;

  bool usable() const { return sampleRate > 0 && channels >= 1; }
  // For log lines and failure reasons, e.g. "2 ch, 48000 Hz, Float32, interleaved".
  std::string description() const;
};

// One buffer of captured audio.
struct AudioBuffer {
  AudioFormat format;
  std::vector<float> samples;  // interleaved, frames() * channels values

  std::uint32_t frames() const;
};

}  // namespace tavro
