#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Platform/Audio/AudioFormat.h"

struct SwrContext;

namespace tavro {

// Converts captured float audio of any rate and channel count to signed 16-bit mono at one
// output rate (libswresample). It keeps its filter state between calls, so consecutive buffers
// resample as one stream.
class AudioResampler final {
 public:
  // None when no converter can be made between the two.
  static std::unique_ptr<AudioResampler> make(const AudioFormat& input, int outputRate);
  ~AudioResampler();
  AudioResampler(const AudioResampler&) = delete;
  AudioResampler& operator=(const AudioResampler&) = delete;

  // Consumes all of `input` and writes at most `capacity` frames at `out`; the frames written,
  // or -1 when the conversion fails (a buffer in another format than the one it was made for).
  int convert(const AudioBuffer& input, std::int16_t* out, std::uint32_t capacity);

  int outputRate() const { return outputRate_; }

 private:
  AudioResampler(SwrContext* swr, const AudioFormat& input, int outputRate);

  SwrContext* swr_;
  AudioFormat input_;
  int outputRate_;
};

}  // namespace tavro
