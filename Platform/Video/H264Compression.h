#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Base/Bytes.h"
#include "Platform/Broadcast/BroadcastSample.h"

namespace tavro {

// A real-time H.264 compression session (x264 through libavcodec): High profile with CABAC, no
// frame reordering, a key frame at least every `fps` frames and every second of presentation
// time, forced key frames are IDR. Input: full-range NV12 pictures of the session's size from its
// pool; output: one encoded sample per picture, in presentation order, with the NAL units
// length-prefixed (4 bytes) and the parameter sets (SPS, PPS) apart in the format description,
// never in the data. Rate: an average bitrate with a one-second limit of 1.5 times it (VBV).
class H264Compression final {
 public:
  struct Settings {
    int width = 0;
    int height = 0;
    int fps = 60;
    int averageBps = 0;
    int threads = 0;  // 0: the encoder's own choice
  };
  struct Sample {
    Bytes data;  // length-prefixed NAL units
    int lengthSize = 4;
    bool sync = false;
    std::optional<std::int64_t> ptsUs;
    std::vector<Bytes> parameterSets;  // SPS then PPS
  };
  using Output = std::function<void(int status, std::optional<Sample> sample)>;

  // None when the encoder cannot be opened; `status` then holds libavcodec's error code.
  static std::unique_ptr<H264Compression> create(const Settings& settings, int* status = nullptr);
  ~H264Compression();
  H264Compression(const H264Compression&) = delete;
  H264Compression& operator=(const H264Compression&) = delete;

  // Buffers of the session's size for its input.
  std::shared_ptr<PixelBuffer> makeInputBuffer();
  // Average bitrate in bits per second; the VBV rate and buffer follow at 1.5 times it. Takes
  // effect from the next picture.
  void setAverageBitrate(int bps);
  int averageBitrate() const;
  std::int64_t maxRate() const;
  int bufferSize() const;

  // Encodes one picture; `output` gets what the encoder gives back, on the calling thread.
  void encodeFrame(const PixelBuffer& picture, std::int64_t ptsUs, bool forceKey, const Output& output);
  // Finishes every pending picture (output as above) and closes the session.
  void completeFrames(const Output& output);
  void invalidate();

 private:
  struct State;
  explicit H264Compression(std::unique_ptr<State> state);
  void drain(const Output& output);
  std::unique_ptr<State> s_;
};

}  // namespace tavro
