#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <memory>
#include <optional>
#include <vector>

#include "Base/Bytes.h"
#include "Platform/Video/NalUnits.h"

namespace tavro::test {

// Decodes access units one by one with libavcodec and keeps the last picture's luma plane.
class H264Check {
 public:
  H264Check() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    avcodec_open2(ctx_, codec, nullptr);
    pkt_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~H264Check() {
    av_frame_free(&frame_);
    av_packet_free(&pkt_);
    avcodec_free_context(&ctx_);
  }
  H264Check(const H264Check&) = delete;
  H264Check& operator=(const H264Check&) = delete;

  // Whether the unit decoded into a picture (with the decoder's low delay, at once).
  bool decode(const Bytes& unit) {
    av_new_packet(pkt_, static_cast<int>(unit.size()));
    std::copy(unit.begin(), unit.end(), pkt_->data);
    int rc = avcodec_send_packet(ctx_, pkt_);
    av_packet_unref(pkt_);
    if (rc < 0) return false;
    bool got = false;
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      got = true;
      width = frame_->width;
      height = frame_->height;
      fullRange = frame_->color_range == AVCOL_RANGE_JPEG;
      luma.assign(static_cast<std::size_t>(width) * height, 0);
      for (int y = 0; y < height; ++y) {
        std::copy(frame_->data[0] + y * frame_->linesize[0], frame_->data[0] + y * frame_->linesize[0] + width,
                  luma.begin() + static_cast<std::ptrdiff_t>(y) * width);
      }
      av_frame_unref(frame_);
    }
    return got;
  }
  // Mean luma of a rectangle given in fractions of the picture.
  double mean(double x0, double y0, double x1, double y1) const {
    double sum = 0;
    int n = 0;
    for (int y = static_cast<int>(y0 * height); y < static_cast<int>(y1 * height); ++y) {
      for (int x = static_cast<int>(x0 * width); x < static_cast<int>(x1 * width); ++x) {
        sum += luma[static_cast<std::size_t>(y) * width + x];
        ++n;
      }
    }
    return n ? sum / n : 0;
  }

  int width = 0, height = 0;
  bool fullRange = false;
  std::vector<std::uint8_t> luma;

 private:
  AVCodecContext* ctx_ = nullptr;
  AVPacket* pkt_ = nullptr;
  AVFrame* frame_ = nullptr;
};

// Reads the bits of an RBSP (emulation prevention removed).
class BitReader {
 public:
  explicit BitReader(const Bytes& nal) {
    for (std::size_t i = 1; i < nal.size(); ++i) {  // after the NAL header
      if (i >= 3 && nal[i] == 3 && nal[i - 1] == 0 && nal[i - 2] == 0) continue;
      rbsp_.push_back(nal[i]);
    }
  }
  unsigned bit() {
    unsigned b = (rbsp_[at_ / 8] >> (7 - at_ % 8)) & 1u;
    ++at_;
    return b;
  }
  unsigned bits(int n) {
    unsigned v = 0;
    while (n-- > 0) v = (v << 1) | bit();
    return v;
  }
  unsigned ue() {
    int zeros = 0;
    while (bit() == 0) ++zeros;
    return (1u << zeros) - 1 + bits(zeros);
  }

 private:
  Bytes rbsp_;
  std::size_t at_ = 0;
};

}  // namespace tavro::test
