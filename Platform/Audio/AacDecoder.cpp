/*
 * Feeds AAC packets one at a time to a libavcodec decoder and copies the resulting samples into
 * the caller's planar buffer. The decoder context lives as long as the object and carries state
 * between packets, so packets of one stream must arrive in order.
 */
#include "Platform/Audio/AacDecoder.h"

#include <algorithm>
#include <cmath>

#include "Base/AvDecoder.h"

namespace tavro {

struct AacDecoder::State : AvDecoder {};

std::unique_ptr<AacDecoder> AacDecoder::create(const AacStreamFormat& input, const PcmFormat& output) {
  if (input.sampleRate <= 0 || input.channels < 1 || input.magicCookie.empty()) return nullptr;
  // No resampling happens here, so the rates must agree once rounded to whole hertz.
  if (std::lround(input.sampleRate) != std::lround(output.sampleRate) || output.channels < 1) return nullptr;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  if (!codec) return nullptr;
  auto s = std::make_unique<State>();
  s->ctx = avcodec_alloc_context3(codec);
  s->ctx->sample_rate = static_cast<int>(std::lround(input.sampleRate));
  // Raw packets have no header, so the decoder learns the stream's configuration from the cookie,
  // which must be set before opening.
  AvDecoder::setExtradata(s->ctx, input.magicCookie);
  if (avcodec_open2(s->ctx, codec, nullptr) < 0) return nullptr;
  if (!s->allocate()) return nullptr;
  return std::unique_ptr<AacDecoder>(new AacDecoder(std::move(s)));
}

AacDecoder::AacDecoder(std::unique_ptr<State> s) : s_(std::move(s)) {}
AacDecoder::~AacDecoder() = default;

void AacDecoder::convert(const Bytes& packet, PcmBuffer& out) {
  out.frameLength = 0;
  if (packet.empty() || s_->send(packet.data(), packet.size()) < 0) return;
  while (avcodec_receive_frame(s_->ctx, s_->frame) == 0) {
    const AVFrame* f = s_->frame;
    const int channels = std::min<int>(f->ch_layout.nb_channels, static_cast<int>(out.planes.size()));
    // Limits the copy to the room left after earlier frames of the same packet.
    const int frames = std::min(f->nb_samples, out.frameCapacity - out.frameLength);
    for (int c = 0; c < channels && frames > 0; ++c) {
      float* dst = out.planes[static_cast<std::size_t>(c)].data() + out.frameLength;
      if (f->format == AV_SAMPLE_FMT_FLTP) {
        const auto* src = reinterpret_cast<const float*>(f->extended_data[c]);
        std::copy(src, src + frames, dst);
      } else if (f->format == AV_SAMPLE_FMT_FLT) {
        const auto* src = reinterpret_cast<const float*>(f->extended_data[0]);
        // Interleaved samples share plane 0: in stereo, channel 1 reads indexes 1, 3, 5.
        for (int i = 0; i < frames; ++i) dst[i] = src[i * f->ch_layout.nb_channels + c];
      }
    }
    if (frames > 0) out.frameLength += frames;
    av_frame_unref(s_->frame);
  }
}

}  // namespace tavro
