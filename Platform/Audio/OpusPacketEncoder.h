#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

struct OpusEncoder;

namespace tavro {

// Raw Opus packets from mono signed 16-bit audio, one packet per frame (libopus, voice
// application): the glasses' side of the voice stream, for the simulated glasses.
class OpusPacketEncoder final {
 public:
  // Throws std::runtime_error when libopus takes neither the rate nor the bitrate.
  OpusPacketEncoder(int sampleRate, int bitrate);
  ~OpusPacketEncoder();
  OpusPacketEncoder(const OpusPacketEncoder&) = delete;
  OpusPacketEncoder& operator=(const OpusPacketEncoder&) = delete;

  // One packet of a frame of 2.5, 5, 10, 20, 40 or 60 ms; empty when libopus refuses it.
  std::vector<std::uint8_t> encode(std::span<const std::int16_t> frame);

 private:
  ::OpusEncoder* enc_ = nullptr;
};

}  // namespace tavro
