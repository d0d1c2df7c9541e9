/*
 * Opens libavcodec's H.264 decoder from an avcC record, lends out its pictures as plane pointers,
 * and converts such views to BGRA with libswscale. A decode call sends one sample, then drains the
 * decoder, running the callback for each picture before it reads the next. The converter keeps no
 * link to the decoder, so it has to run inside that callback, while the planes are still valid.
 */
#include "Platform/Video/H264Decompression.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <thread>

#include "Base/AvDecoder.h"

namespace tavro {

struct H264Decompression::State : AvDecoder {};

namespace {

AVCodecContext* openDecoder(const Bytes& avcC, int threads, int* status) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) {
    *status = AVERROR_DECODER_NOT_FOUND;
    return nullptr;
  }
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  AvDecoder::setExtradata(ctx, avcC);
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  // Damage is reported, so the owner can wait for the next key frame instead of showing it.
  ctx->err_recognition |= AV_EF_EXPLODE;
  // Slice threads share the work within one picture and add no delay; frame threads would hold
  // pictures back.
  ctx->thread_type = FF_THREAD_SLICE;
  ctx->thread_count = threads;
  *status = avcodec_open2(ctx, codec, nullptr);
  if (*status < 0) {
    avcodec_free_context(&ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

std::string H264Decompression::errorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

bool H264Decompression::opens(const Bytes& avcC, std::string* why) {
  int status = 0;
  // One thread is enough, since this context is freed without decoding anything.
  AVCodecContext* ctx = openDecoder(avcC, 1, &status);
  if (!ctx) {
    if (why) *why = errorText(status);
    return false;
  }
  avcodec_free_context(&ctx);
  return true;
}

std::unique_ptr<H264Decompression> H264Decompression::create(const Bytes& avcC, std::string* why) {
  auto s = std::make_unique<State>();
  // The core count may be reported as 0 when unknown, which becomes 1 thread; 16 cores give 4.
  const int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  int status = 0;
  s->ctx = openDecoder(avcC, threads, &status);
  if (!s->ctx) {
    if (why) *why = errorText(status);
    return nullptr;
  }
  if (!s->allocate()) {
    if (why) *why = errorText(AVERROR(ENOMEM));
    return nullptr;
  }
  return std::unique_ptr<H264Decompression>(new H264Decompression(std::move(s)));
}

H264Decompression::H264Decompression(std::unique_ptr<State> s) : s_(std::move(s)) {}
H264Decompression::~H264Decompression() = default;

int H264Decompression::decode(const std::uint8_t* data, std::size_t size,
                              const std::function<void(const PictureView&)>& picture) {
  int rc = s_->send(data, size);
  if (rc < 0 && rc != AVERROR(EAGAIN)) return rc;
  for (;;) {
    rc = avcodec_receive_frame(s_->ctx, s_->frame);
    // The normal way out: the decoder has no further picture for now. A sample that completes none
    // still returns 0.
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
    if (rc < 0) return rc;
    const AVFrame* f = s_->frame;
    PictureView v;
    v.width = f->width;
    v.height = f->height;
    for (int i = 0; i < 3; ++i) {
      v.planes[i] = f->data[i];
      v.strides[i] = f->linesize[i];
    }
    v.interleavedChroma = f->format == AV_PIX_FMT_NV12;
    // YUVJ420P implies full range by its format alone, even when the frame's range field is not
    // set.
    v.fullRange = f->color_range == AVCOL_RANGE_JPEG || f->format == AV_PIX_FMT_YUVJ420P;
    if (picture) picture(v);
    // Gives up the buffers the view points into, so a callback that wants the pixels later must
    // have copied them.
    av_frame_unref(s_->frame);
  }
}

void H264Decompression::flush() {
  avcodec_flush_buffers(s_->ctx);
}

struct PictureToBgra::State {
  SwsContext* sws = nullptr;
  int w = 0, h = 0;
  bool nv12 = false, full = false;
  ~State() { sws_freeContext(sws); }
};

PictureToBgra::PictureToBgra() : s_(std::make_unique<State>()) {}
PictureToBgra::~PictureToBgra() = default;

bool PictureToBgra::convert(const PictureView& p, std::vector<std::uint8_t>& pixels, int& stride) {
  if (p.width <= 0 || p.height <= 0 || !p.planes[0]) return false;
  // Size, chroma layout and range are all fixed in the scaler, so a change in one means a new
  // context. If creation fails, the null pointer makes the next call try again.
  if (!s_->sws || s_->w != p.width || s_->h != p.height || s_->nv12 != p.interleavedChroma || s_->full != p.fullRange) {
    sws_freeContext(s_->sws);
    s_->sws = sws_getContext(p.width, p.height, p.interleavedChroma ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P, p.width,
                             p.height, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!s_->sws) return false;
    const int* coefficients = sws_getCoefficients(SWS_CS_DEFAULT);
    // The source range follows the picture, while the output is full range. Brightness 0 and 1 <<
    // 16 (1.0 in 16.16 fixed point) for contrast and saturation leave the picture unadjusted.
    sws_setColorspaceDetails(s_->sws, coefficients, p.fullRange ? 1 : 0, coefficients, 1, 0, 1 << 16, 1 << 16);
    s_->w = p.width;
    s_->h = p.height;
    s_->nv12 = p.interleavedChroma;
    s_->full = p.fullRange;
  }
  stride = p.width * 4;
  // A 1920 x 1080 picture has a stride of 7680 and takes 8,294,400 bytes; widening before the
  // multiplication keeps large sizes from overflowing int.
  pixels.resize(static_cast<std::size_t>(stride) * p.height);
  std::uint8_t* dst[4] = {pixels.data(), nullptr, nullptr, nullptr};
  int dstStride[4] = {stride, 0, 0, 0};
  return sws_scale(s_->sws, p.planes, p.strides, 0, p.height, dst, dstStride) == p.height;
}

}  // namespace tavro
