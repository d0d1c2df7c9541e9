#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "Base/Bytes.h"

namespace tavro {

// An AAC LC encoder fed with interleaved signed 16-bit PCM (libavcodec's own AAC encoder behind a
// resampler to its planar float input and a FIFO that cuts 1024-frame packets). Packets are raw
// AAC access units without a header.
class AacConverter final {
 public:
  // None when no encoder can be made for the rate and channel count.
  static std::unique_ptr<AacConverter> create(double sampleRate, int channels, int bitRate);
  ~AacConverter();
  AacConverter(const AacConverter&) = delete;
  AacConverter& operator=(const AacConverter&) = delete;

  int bitRate() const;
  // The encoder's delay: the leading frames of its output that stand before the first input.
  int leadingFrames() const;
  int maximumOutputPacketSize() const;

  // Takes `frames` frames of interleaved samples.
  bool push(const std::int16_t* samples, int frames);
  // Up to `maxPackets` packets that are ready.
  std::vector<Bytes> pull(std::size_t maxPackets);
  // Encodes what is left (padded to a whole packet) and returns every remaining packet; the
  // converter takes nothing after that.
  std::vector<Bytes> flush();

 private:
  struct State;
  explicit AacConverter(std::unique_ptr<State> s);
  bool encodeReady(bool final);
  std::unique_ptr<State> s_;
};

}  // namespace tavro
