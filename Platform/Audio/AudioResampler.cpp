/*
 * Wraps one libswresample context that turns interleaved float input into mono 16-bit samples. The
 * factory hands out an object only once the context has initialised, so conversion can rely on a
 * working one. Successive buffers go through that same context, so they must arrive in stream
 * order.
 */
#include "Platform/Audio/AudioResampler.h"

#include <climits>
#include <cmath>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace tavro {

std::unique_ptr<AudioResampler> AudioResampler::make(const AudioFormat& input, int outputRate) {
  // libswresample takes whole rates; a fractional or absurd device rate gets no converter.
  if (!input.usable() || input.sampleRate > INT_MAX || input.sampleRate != std::floor(input.sampleRate) ||
      input.channels > 64 || outputRate <= 0) {
    return nullptr;
  }
  AVChannelLayout inLayout, outLayout;
  av_channel_layout_default(&inLayout, input.channels);
  av_channel_layout_default(&outLayout, 1);
  SwrContext* swr = nullptr;
  int err = swr_alloc_set_opts2(&swr, &outLayout, AV_SAMPLE_FMT_S16, outputRate, &inLayout, AV_SAMPLE_FMT_FLT,
                                static_cast<int>(input.sampleRate), 0, nullptr);
  av_channel_layout_uninit(&inLayout);
  av_channel_layout_uninit(&outLayout);
  if (err < 0 || !swr || swr_init(swr) < 0) {
    // swr_free accepts a null context, so this path serves a failed allocation as well as a failed
    // init.
    swr_free(&swr);
    return nullptr;
  }
  return std::unique_ptr<AudioResampler>(new AudioResampler(swr, input, outputRate));
}

AudioResampler::AudioResampler(SwrContext* swr, const AudioFormat& input, int outputRate)
    : swr_(swr), input_(input), outputRate_(outputRate) {}

AudioResampler::~AudioResampler() {
  swr_free(&swr_);
}

int AudioResampler::convert(const AudioBuffer& input, std::int16_t* out, std::uint32_t capacity) {
  if (input.format.channels != input_.channels || input.format.sampleRate != input_.sampleRate) return -1;
  const std::uint32_t frames = input.frames();
  if (frames > INT_MAX || capacity > INT_MAX) return -1;
  const auto* in = reinterpret_cast<const std::uint8_t*>(input.samples.data());
  auto* dst = reinterpret_cast<std::uint8_t*>(out);
  // Output beyond `capacity` stays buffered in the context and comes out in later calls. From
  // 48000 to 16000 Hz, 480 frames give about 160, fewer at first because of the filter's delay.
  const int n = swr_convert(swr_, &dst, static_cast<int>(capacity), &in, static_cast<int>(frames));
  return n < 0 ? -1 : n;
}

}  // namespace tavro
