#pragma once

// The handles and steps the libavcodec decoders share (sound and picture): a context with its
// packet and frame, freed together, the codec's configuration bytes, and one packet sent in.
// Included only by the decoders' .cpp files, which link libavcodec.

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "Base/Bytes.h"

namespace tavro {

struct AvDecoder {
  AVCodecContext* ctx = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;

  AvDecoder() = default;
  AvDecoder(const AvDecoder&) = delete;
  AvDecoder& operator=(const AvDecoder&) = delete;
  ~AvDecoder() {
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
  }

  // The codec's configuration (AudioSpecificConfig, avcC) as the context's extradata, padded as
  // libavcodec reads past its end.
  static void setExtradata(AVCodecContext* c, const Bytes& config) {
    c->extradata = static_cast<std::uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::copy(config.begin(), config.end(), c->extradata);
    c->extradata_size = static_cast<int>(config.size());
  }

  // Packet and frame for an opened context; false when either cannot be made.
  bool allocate() {
    pkt = av_packet_alloc();
    frame = av_frame_alloc();
    return pkt && frame;
  }

  // Sends one packet of `size` bytes; libavcodec's status (AVERROR(ENOMEM) when no packet).
  int send(const std::uint8_t* data, std::size_t size) {
    if (av_new_packet(pkt, static_cast<int>(size)) < 0) return AVERROR(ENOMEM);
    std::copy(data, data + size, pkt->data);
    const int rc = avcodec_send_packet(ctx, pkt);
    av_packet_unref(pkt);
    return rc;
  }
};

}  // namespace tavro
