#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "Base/Bytes.h"

namespace tavro {

// One screen picture: full-range 4:2:0 with the two chroma samples interleaved (NV12, the
// phone's "420f"). Odd sides round the chroma plane up.
struct PixelBuffer {
  int width = 0;
  int height = 0;
  int lumaStride = 0;
  int chromaStride = 0;
  Bytes luma;    // lumaStride * height
  Bytes chroma;  // chromaStride * ((height + 1) / 2), U then V for every 2 x 2 block

  static std::shared_ptr<PixelBuffer> make(int width, int height);
  int chromaHeight() const { return (height + 1) / 2; }
};

// How the picture must be turned to stand upright, by the raw values the phone attaches to each
// screen sample.
enum class ImageOrientation : std::uint32_t {
  up = 1,
  upMirrored = 2,
  down = 3,
  downMirrored = 4,
  leftMirrored = 5,
  right = 6,
  rightMirrored = 7,
  left = 8,
};

// The layout of linear-PCM audio in a sample, as the phone describes it.
struct PcmDescription {
  static constexpr std::uint32_t LINEAR_PCM = 0x6C70636D;  // 'lpcm'
  static constexpr std::uint32_t FLAG_FLOAT = 1u << 0;
  static constexpr std::uint32_t FLAG_BIG_ENDIAN = 1u << 1;
  static constexpr std::uint32_t FLAG_PACKED = 1u << 3;
  static constexpr std::uint32_t FLAG_NON_INTERLEAVED = 1u << 5;

  double sampleRate = 0;
  std::uint32_t formatID = LINEAR_PCM;
  std::uint32_t formatFlags = 0;
  std::uint32_t bitsPerChannel = 16;
  std::uint32_t channelsPerFrame = 1;
};

// One sample the broadcast service hands the extension: a screen picture, or a buffer of app or
// microphone audio. Presentation times are microseconds of the host clock (CLOCK_MONOTONIC);
// none means an invalid time.
struct SampleBuffer {
  std::optional<std::int64_t> ptsUs;
  // Video: the picture, and the orientation attachment as the service sets it (a number, or a
  // value of another kind, or none).
  std::shared_ptr<const PixelBuffer> image;
  std::optional<std::variant<std::int64_t, std::string>> orientationAttachment;
  // Audio: the format description, the bytes and the number of frames.
  std::optional<PcmDescription> format;
  std::shared_ptr<const Bytes> data;
  std::int64_t numSamples = 0;
};

enum class SampleBufferType { video, audioApp, audioMic };

// The orientation attached to a screen sample: a missing attachment, one that is not a number, or
// a value outside 1 to 8 reads as up.
ImageOrientation sampleOrientation(const SampleBuffer& sample);

// The host clock in microseconds: the clock of every presentation time.
std::int64_t hostClockUs();

}  // namespace tavro
