#pragma once

#include <cstdint>
#include <memory>

#include "Base/Bytes.h"
#include "Platform/Audio/PcmBuffer.h"

namespace tavro {

// The description of a compressed stream: MPEG-4 AAC at a rate with a channel count, 1024 frames
// per packet, configured by its AudioSpecificConfig (the "magic cookie").
struct AacStreamFormat {
  double sampleRate = 0;
  int channels = 0;  // the channel configuration of the stream
  int framesPerPacket = 1024;
  Bytes magicCookie;
};

// Decodes AAC packets (raw access units, no ADTS header) to standard PCM (libavcodec's AAC
// decoder), one packet at a time. Stands for the platform's audio converter.
class AacDecoder final {
 public:
  // None when no decoder opens for the format, or the output's rate differs from the input's.
  static std::unique_ptr<AacDecoder> create(const AacStreamFormat& input, const PcmFormat& output);
  ~AacDecoder();
  AacDecoder(const AacDecoder&) = delete;
  AacDecoder& operator=(const AacDecoder&) = delete;

  // Decodes one packet into `out` from its start, up to its capacity; `out.frameLength` says how
  // much came (0 when the packet decoded to nothing or failed).
  void convert(const Bytes& packet, PcmBuffer& out);

 private:
  struct State;
  explicit AacDecoder(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace tavro
