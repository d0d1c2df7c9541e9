#include "Platform/Video/H264Compression.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <cstring>

#include "Platform/Video/NalUnits.h"

namespace tavro {

struct H264Compression::State {
  Settings settings;
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* pkt = nullptr;
  std::vector<Bytes> parameterSets;
  std::optional<std::int64_t> lastKeyUs;
  bool open = false;
  bool reopen = false;

  ~State() {
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
  }
};

namespace {

void applyRate(AVCodecContext* ctx, int bps) {
  ctx->bit_rate = bps;
  ctx->rc_max_rate = static_cast<std::int64_t>(bps) * 3 / 2;
  ctx->rc_buffer_size = static_cast<int>(static_cast<std::int64_t>(bps) * 3 / 2);
}

// Opens x264 with the settings' size, rate and the fixed coding choices; 0 or libavcodec's error.
int openEncoder(const H264Compression::Settings& settings, AVCodecContext*& ctx, std::vector<Bytes>& parameterSets) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) return AVERROR_ENCODER_NOT_FOUND;
  avcodec_free_context(&ctx);
  ctx = avcodec_alloc_context3(codec);
  AVCodecContext* c = ctx;
  c->width = settings.width;
  c->height = settings.height;
  c->pix_fmt = AV_PIX_FMT_NV12;
  c->color_range = AVCOL_RANGE_JPEG;  // the VUI says full range, as the pictures are
  c->time_base = {1, 1000000};
  c->framerate = {settings.fps, 1};
  c->gop_size = settings.fps;
  c->max_b_frames = 0;
  c->thread_count = settings.threads;
  c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;  // parameter sets in the format description only
  applyRate(c, settings.averageBps);
  // "superfast" keeps CABAC and High profile; "ultrafast" would drop both.
  av_opt_set(c->priv_data, "preset", "superfast", 0);
  av_opt_set(c->priv_data, "tune", "zerolatency", 0);
  av_opt_set(c->priv_data, "profile", "high", 0);
  av_opt_set(c->priv_data, "forced-idr", "1", 0);
  int rc = avcodec_open2(c, codec, nullptr);
  if (rc < 0) return rc;
  parameterSets.clear();
  for (auto& nal : splitAnnexB(c->extradata, static_cast<std::size_t>(c->extradata_size))) {
    int type = nal.empty() ? 0 : nal[0] & 0x1F;
    if (type == 7 || type == 8) parameterSets.push_back(std::move(nal));
  }
  return 0;
}

}  // namespace

std::unique_ptr<H264Compression> H264Compression::create(const Settings& settings, int* status) {
  auto s = std::make_unique<State>();
  s->settings = settings;
  int rc = openEncoder(s->settings, s->ctx, s->parameterSets);
  if (rc < 0) {
    if (status) *status = rc;
    return nullptr;
  }
  s->frame = av_frame_alloc();
  s->pkt = av_packet_alloc();
  s->open = true;
  if (status) *status = 0;
  return std::unique_ptr<H264Compression>(new H264Compression(std::move(s)));
}

H264Compression::H264Compression(std::unique_ptr<State> state) : s_(std::move(state)) {}
H264Compression::~H264Compression() = default;

std::shared_ptr<PixelBuffer> H264Compression::makeInputBuffer() {
  return PixelBuffer::make(s_->settings.width, s_->settings.height);
}

void H264Compression::setAverageBitrate(int bps) {
  if (bps == s_->settings.averageBps) return;
  // The wrapper hands x264 the new rates with the next picture, and x264 takes the VBV rate and
  // buffer; but it keeps the average it was opened with ("changing the ABR bitrate" is not
  // supported). So the encoder is opened afresh at the next picture, which is then an IDR.
  s_->settings.averageBps = bps;
  applyRate(s_->ctx, bps);
  s_->reopen = true;
}

int H264Compression::averageBitrate() const {
  return static_cast<int>(s_->ctx->bit_rate);
}

std::int64_t H264Compression::maxRate() const {
  return s_->ctx->rc_max_rate;
}

int H264Compression::bufferSize() const {
  return s_->ctx->rc_buffer_size;
}

void H264Compression::encodeFrame(const PixelBuffer& picture, std::int64_t ptsUs, bool forceKey, const Output& output) {
  if (!s_->open || picture.width != s_->settings.width || picture.height != s_->settings.height) {
    output(AVERROR(EINVAL), std::nullopt);
    return;
  }
  if (s_->reopen) {
    s_->reopen = false;
    drain(output);  // nothing waits with zero latency; should anything, it goes out first
    if (openEncoder(s_->settings, s_->ctx, s_->parameterSets) < 0) {
      s_->open = false;
      output(AVERROR(EINVAL), std::nullopt);
      return;
    }
  }
  AVFrame* f = s_->frame;
  av_frame_unref(f);
  f->width = picture.width;
  f->height = picture.height;
  f->format = AV_PIX_FMT_NV12;
  f->color_range = AVCOL_RANGE_JPEG;
  // The picture's planes are handed over as they are: no copy.
  f->data[0] = const_cast<std::uint8_t*>(picture.luma.data());
  f->data[1] = const_cast<std::uint8_t*>(picture.chroma.data());
  f->linesize[0] = picture.lumaStride;
  f->linesize[1] = picture.chromaStride;
  f->pts = ptsUs;
  // At most one second of presentation time between key frames, whatever the frame rate does.
  bool dueByTime = !s_->lastKeyUs || ptsUs - *s_->lastKeyUs >= 1'000'000;
  f->pict_type = forceKey || dueByTime ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  int rc = avcodec_send_frame(s_->ctx, f);
  f->data[0] = f->data[1] = nullptr;
  if (rc < 0) {
    output(rc, std::nullopt);
    return;
  }
  drain(output);
}

void H264Compression::drain(const Output& output) {
  for (;;) {
    int rc = avcodec_receive_packet(s_->ctx, s_->pkt);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
    if (rc < 0) {
      output(rc, std::nullopt);
      return;
    }
    Sample sample;
    sample.sync = (s_->pkt->flags & AV_PKT_FLAG_KEY) != 0;
    if (s_->pkt->pts != AV_NOPTS_VALUE) sample.ptsUs = s_->pkt->pts;
    if (sample.sync && sample.ptsUs) s_->lastKeyUs = sample.ptsUs;
    sample.parameterSets = s_->parameterSets;
    // x264's in-band copies of the parameter sets, its version SEI and any delimiter stay out:
    // the format description carries the parameter sets, the writer the delimiters.
    for (const auto& nal : splitAnnexB(s_->pkt->data, static_cast<std::size_t>(s_->pkt->size))) {
      int type = nal.empty() ? 0 : nal[0] & 0x1F;
      if (type == 6 || type == 7 || type == 8 || type == 9) continue;
      appendBE(sample.data, static_cast<std::uint32_t>(nal.size()));
      sample.data.insert(sample.data.end(), nal.begin(), nal.end());
    }
    av_packet_unref(s_->pkt);
    output(0, std::move(sample));
  }
}

void H264Compression::completeFrames(const Output& output) {
  if (!s_->open) return;
  if (avcodec_send_frame(s_->ctx, nullptr) >= 0) drain(output);
  s_->open = false;
}

void H264Compression::invalidate() {
  s_->open = false;
}

}  // namespace tavro
