#include "Platform/Audio/AacDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cmath>

namespace tavro {

struct AacDecoder::State {
  AVCodecContext* ctx = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
  ~State() {
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
  }
};

std::unique_ptr<AacDecoder> AacDecoder::create(const AacStreamFormat& input, const PcmFormat& output) {
  if (input.sampleRate <= 0 || input.channels < 1 || input.magicCookie.empty()) return nullptr;
  if (std::lround(input.sampleRate) != std::lround(output.sampleRate) || output.channels < 1) return nullptr;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  if (!codec) return nullptr;
  auto s = std::make_unique<State>();
  s->ctx = avcodec_alloc_context3(codec);
  s->ctx->sample_rate = static_cast<int>(std::lround(input.sampleRate));
  s->ctx->extradata = static_cast<std::uint8_t*>(av_mallocz(input.magicCookie.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::copy(input.magicCookie.begin(), input.magicCookie.end(), s->ctx->extradata);
  s->ctx->extradata_size = static_cast<int>(input.magicCookie.size());
  if (avcodec_open2(s->ctx, codec, nullptr) < 0) return nullptr;
  s->pkt = av_packet_alloc();
  s->frame = av_frame_alloc();
  if (!s->pkt || !s->frame) return nullptr;
  return std::unique_ptr<AacDecoder>(new AacDecoder(std::move(s)));
}

AacDecoder::AacDecoder(std::unique_ptr<State> s) : s_(std::move(s)) {}
AacDecoder::~AacDecoder() = default;

void AacDecoder::convert(const Bytes& packet, PcmBuffer& out) {
  out.frameLength = 0;
  if (packet.empty() || av_new_packet(s_->pkt, static_cast<int>(packet.size())) < 0) return;
  std::copy(packet.begin(), packet.end(), s_->pkt->data);
  const int sent = avcodec_send_packet(s_->ctx, s_->pkt);
  av_packet_unref(s_->pkt);
  if (sent < 0) return;
  while (avcodec_receive_frame(s_->ctx, s_->frame) == 0) {
    const AVFrame* f = s_->frame;
    const int channels = std::min<int>(f->ch_layout.nb_channels, static_cast<int>(out.planes.size()));
    const int frames = std::min(f->nb_samples, out.frameCapacity - out.frameLength);
    for (int c = 0; c < channels && frames > 0; ++c) {
      float* dst = out.planes[static_cast<std::size_t>(c)].data() + out.frameLength;
      if (f->format == AV_SAMPLE_FMT_FLTP) {
        const auto* src = reinterpret_cast<const float*>(f->extended_data[c]);
        std::copy(src, src + frames, dst);
      } else if (f->format == AV_SAMPLE_FMT_FLT) {
        const auto* src = reinterpret_cast<const float*>(f->extended_data[0]);
        for (int i = 0; i < frames; ++i) dst[i] = src[i * f->ch_layout.nb_channels + c];
      }
    }
    if (frames > 0) out.frameLength += frames;
    av_frame_unref(s_->frame);
  }
}

}  // namespace tavro
