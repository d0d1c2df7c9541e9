/*
 * Formats an audio format as readable text and derives a buffer's frame count from its samples.
 */
#include "Platform/Audio/AudioFormat.h"

#include <charconv>

namespace tavro {

std::string AudioFormat::description() const {
  char rate[64];
  auto res = std::to_chars(rate, rate + sizeof rate, sampleRate);
  std::string out = std::to_string(channels) + " ch, " + std::string(rate, res.ptr) + " Hz, Float32, interleaved";
  if (!detail.empty()) out += " (" + detail + ")";
  return out;
}

std::uint32_t AudioBuffer::frames() const {
  // Guards the division; otherwise 960 samples in 2 channels make 480 frames.
  if (format.channels < 1) return 0;
  return static_cast<std::uint32_t>(samples.size() / static_cast<std::size_t>(format.channels));
}

}  // namespace tavro
