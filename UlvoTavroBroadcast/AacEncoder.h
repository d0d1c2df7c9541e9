#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/Audio/AacConverter.h"
#include "UlvoTavroBroadcast/Encoding.h"

namespace tavro {

// Turns the phone's app audio into ADTS frames of AAC LC at the source's own rate, each stamped
// with the capture time of its first sample. Any linear-PCM layout (16-bit or 32-bit float,
// interleaved or planar, either byte order, any channel count) is first brought to interleaved
// 16-bit with one or two channels. Not locked: one sample at a time, on the sample thread.
class AacEncoder final : public AudioEncoding {
 public:
  static constexpr const char* tag = "VeziDiveTxA";
  static constexpr std::size_t MAX_ANCHORS = 64;
  static constexpr int FRAMES_PER_PACKET = 1024;

  struct Anchor {
    std::int64_t frame = 0;
    std::int64_t us = 0;
  };

  void encode(const SampleBuffer& sample) override;

  // Interleaved 16-bit samples of the first two channels of `n` frames, or none for a form it
  // does not read (only 16-bit integers and 32-bit floats are read). NaN becomes silence.
  static std::optional<std::vector<std::int16_t>> int16Interleaved(const SampleBuffer& sample,
                                                                   const PcmDescription& format, std::int64_t n);
  // The capture time of input frame `index` from the anchors.
  std::int64_t captureUs(std::int64_t index) const;

  // For tests and the log: what the current setup is.
  double rate() const { return rate_; }
  int channels() const { return channels_; }
  std::int64_t priming() const { return priming_; }
  void setAnchorsForTesting(std::vector<Anchor> anchors, double rate, std::int64_t priming);

 private:
  bool setup(double rate, int channels);
  void emitPackets(const std::vector<Bytes>& packets);

  std::unique_ptr<AacConverter> converter_;
  double rate_ = 0;
  int channels_ = 0;
  int rateIndex_ = 3;
  std::int64_t priming_ = 2112;
  std::int64_t framesFed_ = 0;
  std::deque<Anchor> anchors_;
  std::int64_t packetsOut_ = 0;
};

}  // namespace tavro
