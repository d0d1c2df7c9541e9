/*
 * Encodes PCM to AAC in stages: `push` converts the samples to planar float and queues them in a
 * FIFO, `encodeReady` cuts whole encoder frames from it, and finished packets wait in `ready`
 * until `pull` takes them. `flush` pads the remainder, drains the encoder and closes the converter
 * to further input. All stages share one State, which owns the libav objects.
 */
#include "Platform/Audio/AacConverter.h"

#include <algorithm>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace tavro {

struct AacConverter::State {
  AVCodecContext* ctx = nullptr;
  SwrContext* swr = nullptr;
  AVAudioFifo* fifo = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* pkt = nullptr;
  std::deque<Bytes> ready;
  std::int64_t pts = 0;
  int channels = 0;
  bool flushed = false;

  // Also runs on a half-built state when `create` returns early, so members may still be null
  // here.
  ~State() {
    av_packet_free(&pkt);
    av_frame_free(&frame);
    if (fifo) av_audio_fifo_free(fifo);
    swr_free(&swr);
    avcodec_free_context(&ctx);
  }
};

std::unique_ptr<AacConverter> AacConverter::create(double sampleRate, int channels, int bitRate) {
  if (sampleRate <= 0 || sampleRate > 192000 || channels < 1 || channels > 2) return nullptr;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (!codec) return nullptr;
  auto s = std::make_unique<State>();
  s->channels = channels;
  s->ctx = avcodec_alloc_context3(codec);
  s->ctx->sample_rate = static_cast<int>(sampleRate);
  s->ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
  s->ctx->bit_rate = bitRate;
  s->ctx->profile = FF_PROFILE_AAC_LOW;
  s->ctx->time_base = {1, s->ctx->sample_rate};
  av_channel_layout_default(&s->ctx->ch_layout, channels);
  if (avcodec_open2(s->ctx, codec, nullptr) < 0) return nullptr;
  AVChannelLayout layout;
  av_channel_layout_default(&layout, channels);
  // Rate and layout are the same on both sides; only the sample format changes, from interleaved
  // 16-bit to planar float.
  if (swr_alloc_set_opts2(&s->swr, &layout, AV_SAMPLE_FMT_FLTP, s->ctx->sample_rate, &layout, AV_SAMPLE_FMT_S16,
                          s->ctx->sample_rate, 0, nullptr) < 0 ||
      swr_init(s->swr) < 0) {
    return nullptr;
  }
  // 4096 is just the starting capacity, as the FIFO grows when a write needs more room.
  s->fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, channels, 4096);
  s->frame = av_frame_alloc();
  s->pkt = av_packet_alloc();
  if (!s->fifo || !s->frame || !s->pkt) return nullptr;
  return std::unique_ptr<AacConverter>(new AacConverter(std::move(s)));
}

AacConverter::AacConverter(std::unique_ptr<State> s) : s_(std::move(s)) {}
AacConverter::~AacConverter() = default;

int AacConverter::bitRate() const {
  return static_cast<int>(s_->ctx->bit_rate);
}

int AacConverter::leadingFrames() const {
  return s_->ctx->initial_padding;
}

int AacConverter::maximumOutputPacketSize() const {
  // 6144 bits are 768 bytes, so stereo gives 1536.
  return 768 * s_->channels;  // 6144 bits per channel, the AAC limit
}

bool AacConverter::push(const std::int16_t* samples, int frames) {
  if (s_->flushed || frames <= 0) return false;
  std::vector<float> planes(static_cast<std::size_t>(frames) * s_->channels);
  // One block holds both planes, the second starting `frames` floats in. For mono the second
  // pointer is the block's end and is not written through.
  std::uint8_t* out[2] = {reinterpret_cast<std::uint8_t*>(planes.data()),
                          reinterpret_cast<std::uint8_t*>(planes.data() + frames)};
  const std::uint8_t* in[1] = {reinterpret_cast<const std::uint8_t*>(samples)};
  int got = swr_convert(s_->swr, out, frames, in, frames);
  if (got < 0) return false;
  void* write[2] = {out[0], out[1]};
  if (av_audio_fifo_write(s_->fifo, write, got) < got) return false;
  return encodeReady(false);
}

bool AacConverter::encodeReady(bool final) {
  // With a frame size of 1024, a push of 2500 frames encodes two packets' worth and leaves 452 in
  // the FIFO for the next push or the flush.
  const int size = s_->ctx->frame_size;
  while (av_audio_fifo_size(s_->fifo) >= size || (final && av_audio_fifo_size(s_->fifo) > 0)) {
    // The encoder may still hold a reference to the previous samples, so each round drops ours and
    // gets a fresh buffer.
    av_frame_unref(s_->frame);
    s_->frame->nb_samples = size;
    s_->frame->format = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_copy(&s_->frame->ch_layout, &s_->ctx->ch_layout);
    if (av_frame_get_buffer(s_->frame, 0) < 0) return false;
    int n = av_audio_fifo_read(s_->fifo, reinterpret_cast<void**>(s_->frame->data), size);
    for (int c = 0; c < s_->channels; ++c) {  // a last short packet is padded with silence
      auto* p = reinterpret_cast<float*>(s_->frame->data[c]);
      std::fill(p + n, p + size, 0.0f);
    }
    // The time base is one over the sample rate, so timestamps count samples: 0, 1024, 2048.
    s_->frame->pts = s_->pts;
    s_->pts += size;
    if (avcodec_send_frame(s_->ctx, s_->frame) < 0) return false;
    // One frame in does not mean one packet out: the encoder delays its output, so this may run
    // zero times or more.
    while (avcodec_receive_packet(s_->ctx, s_->pkt) == 0) {
      s_->ready.emplace_back(s_->pkt->data, s_->pkt->data + s_->pkt->size);
      av_packet_unref(s_->pkt);
    }
  }
  return true;
}

std::vector<Bytes> AacConverter::pull(std::size_t maxPackets) {
  std::vector<Bytes> out;
  while (!s_->ready.empty() && out.size() < maxPackets) {
    out.push_back(std::move(s_->ready.front()));
    s_->ready.pop_front();
  }
  return out;
}

std::vector<Bytes> AacConverter::flush() {
  if (!s_->flushed) {
    encodeReady(true);
    // A null frame switches the encoder to draining, after which it accepts no more input;
    // `flushed` makes `push` refuse from then on.
    if (avcodec_send_frame(s_->ctx, nullptr) >= 0) {
      while (avcodec_receive_packet(s_->ctx, s_->pkt) == 0) {
        s_->ready.emplace_back(s_->pkt->data, s_->pkt->data + s_->pkt->size);
        av_packet_unref(s_->pkt);
      }
    }
    s_->flushed = true;
  }
  // A repeated flush skips the encoding and returns whatever is still queued, normally nothing.
  return pull(s_->ready.size());
}

}  // namespace tavro
