/*
 * Checks the path from captured PCM to stamped ADTS frames: conversion to interleaved 16-bit, the
 * arithmetic behind each packet's capture time, and the encoded sound itself. The helpers build
 * sample buffers of a chosen layout or a continuous tone, and the fixture gathers the frames and
 * trace lines the encoder gives back. Expected times follow from anchors, which pair an input
 * position with a capture time, and from the priming that precedes the first input sample.
 */
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "BroadcastFixtures.h"
#include "TestHome.h"
#include "UlvoTavroBroadcast/AacEncoder.h"

using namespace tavro;

namespace {

// The frame count is not checked against the values, so a buffer can be made too short on purpose:
// three 16-bit values for two stereo frames hold 6 bytes where 8 are needed.
template <class T>
SampleBuffer pcm(const std::vector<T>& values, std::uint32_t flags, std::uint32_t channels, std::int64_t frames,
                 double rate = 48000, std::optional<std::int64_t> us = 0) {
  SampleBuffer s;
  PcmDescription d;
  d.sampleRate = rate;
  d.formatFlags = flags;
  d.bitsPerChannel = sizeof(T) * 8;
  d.channelsPerFrame = channels;
  s.format = d;
  auto bytes = std::make_shared<Bytes>(values.size() * sizeof(T));
  std::memcpy(bytes->data(), values.data(), bytes->size());
  s.data = bytes;
  s.numSamples = frames;
  s.ptsUs = us;
  return s;
}

// On a little-endian host this lays a sample out big-endian: 258 is 0x0102 and becomes 0x0201,
// stored as bytes 01 02.
std::int16_t swapped(std::int16_t v) {
  auto u = static_cast<std::uint16_t>(v);
  return static_cast<std::int16_t>((u >> 8) | (u << 8));
}

// A tone in 1024-frame float buffers, stamped as the service stamps them.
std::vector<SampleBuffer> tone(double hz, double level, int buffers, int channels = 2, double rate = 48000,
                               std::int64_t startUs = 10'000'000) {
  std::vector<SampleBuffer> out;
  for (int b = 0; b < buffers; ++b) {
    std::vector<float> v(1024 * channels);
    for (int i = 0; i < 1024; ++i) {
      float x = static_cast<float>(level * std::sin(2 * std::numbers::pi * hz * (b * 1024 + i) / rate));
      for (int c = 0; c < channels; ++c) v[i * channels + c] = x;
    }
    // The offset is cut to whole microseconds: buffer 1 at 48000 Hz starts 21333.33 us in and is
    // stamped startUs + 21333.
    out.push_back(pcm(v, PcmDescription::FLAG_FLOAT, channels, 1024, rate,
                      startUs + static_cast<std::int64_t>(b * 1024 * 1e6 / rate)));
  }
  return out;
}

class AacEncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests read `frames` right after encode() without waiting, so they count on this running
    // inside that call.
    enc.onFrame = [this](Bytes f, std::int64_t us) { frames.push_back({std::move(f), us}); };
  }
  // Each call drains the trace into `trace`, so a later call still returns the earlier lines.
  std::vector<std::string> lines() { return test::traceOf(AacEncoder::tag, trace); }

  test::ScopedAppHome home;
  AacEncoder enc;
  std::vector<std::pair<Bytes, std::int64_t>> frames;
  std::vector<std::string> trace;
};

}  // namespace

TEST(AacConversion, BringsEveryReadableLayoutToInterleavedSixteenBit) {
  using P = PcmDescription;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // An empty `out` means the layout is refused. Floats are clamped to one, scaled by 32767 and
  // cut: 0.5 gives 16383.5 and so 16383, -1.5 gives -32767. The planes case stores {0.5, 1.5} for
  // the first channel, then {-1.5, 0} for the second, and comes out frame by frame.
  struct Case {
    const char* name;
    SampleBuffer sample;
    std::optional<std::vector<std::int16_t>> out;
  } cases[] = {
      {"16-bit interleaved", pcm<std::int16_t>({1, -2, 3, -4}, P::FLAG_PACKED, 2, 2),
       std::vector<std::int16_t>{1, -2, 3, -4}},
      {"16-bit big-endian", pcm<std::int16_t>({swapped(258), swapped(-3)}, P::FLAG_BIG_ENDIAN, 1, 2),
       std::vector<std::int16_t>{258, -3}},
      {"float planes", pcm<float>({0.5f, 1.5f, -1.5f, 0.0f}, P::FLAG_FLOAT | P::FLAG_NON_INTERLEAVED, 2, 2),
       std::vector<std::int16_t>{16383, -32767, 32767, 0}},
      {"NaN is silence", pcm<float>({nan, 0.25f}, P::FLAG_FLOAT, 1, 2), std::vector<std::int16_t>{0, 8191}},
      {"five channels keep two", pcm<std::int16_t>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0, 5, 2),
       std::vector<std::int16_t>{1, 2, 6, 7}},
      {"16-bit read as integers whatever the float flag", pcm<std::int16_t>({7}, P::FLAG_FLOAT, 1, 1),
       std::vector<std::int16_t>{7}},
      {"32-bit integers", pcm<std::int32_t>({1, 2}, 0, 1, 2), std::nullopt},
      {"8-bit", pcm<std::int8_t>({1, 2}, 0, 1, 2), std::nullopt},
      {"too short for its frames", pcm<std::int16_t>({1, 2, 3}, 0, 2, 2), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AacEncoder::int16Interleaved(c.sample, *c.sample.format, c.sample.numSamples), c.out) << c.name;
  }
  auto s24 = pcm<std::uint8_t>({1, 2, 3, 4, 5, 6}, 0, 1, 2);
  // pcm() takes the depth from the type's size, so 24 bits must be set by hand. Six bytes do cover
  // two such frames, so the refusal is for the depth, not the length.
  s24.format->bitsPerChannel = 24;
  EXPECT_EQ(AacEncoder::int16Interleaved(s24, *s24.format, 2), std::nullopt);
}

TEST_F(AacEncoderTest, CaptureTimesFollowTheAnchorsAndThePriming) {
  const std::int64_t T = 50'000'000, U = 50'030'000;
  enc.setAnchorsForTesting({{0, T}}, 48000, 2112);
  std::vector<std::int64_t> got;
  // Packet k starts at input position k * 1024 - 2112, negative while inside the priming. Packet 1
  // is at -1088, or -22666.67 us, cut toward zero to -22666.
  for (int k = 0; k < 4; ++k) got.push_back(enc.captureUs(k * 1024 - 2112) - T);
  EXPECT_EQ(got, (std::vector<std::int64_t>{-44000, -22666, -1333, 20000}));
  enc.setAnchorsForTesting({{0, T}, {1024, U}}, 48000, 2112);
  // Position 1500 is 476 frames past the anchor at 1024, so 9916 us after U; 1000 lies before that
  // anchor and still counts from T.
  EXPECT_EQ(enc.captureUs(1500), U + 9916);
  EXPECT_EQ(enc.captureUs(1000), T + 20833);
  enc.setAnchorsForTesting({}, 48000, 2112);
  EXPECT_EQ(enc.captureUs(5000), 0);  // before any anchor
}

TEST_F(AacEncoderTest, StampsPacketsFromTheEncodersOwnPriming) {
  for (auto& s : tone(1000, 0.5, 6)) enc.encode(s);
  EXPECT_EQ(lines(), std::vector<std::string>{"sound: AAC 48000 Hz 2 ch 160 kbps (priming 1024)"});
  ASSERT_GE(frames.size(), 4u);
  const std::int64_t T = 10'000'000;
  std::vector<std::int64_t> got;
  for (int k = 0; k < 4; ++k) got.push_back(frames[k].second - T);
  EXPECT_EQ(got, (std::vector<std::int64_t>{-21333, 0, 21333, 42666}));
  EXPECT_EQ(frames[0].first[2], 0x4C);  // AAC LC, 48000 Hz, 2 channels
}

// What the encoder sends is accepted frame for frame by libavcodec's ADTS parser and AAC
// decoder, and a 1 kHz tone comes back at 1 kHz and its level.
TEST_F(AacEncoderTest, ToneSurvivesTheRoundTrip) {
  for (auto& s : tone(1000, 0.5, 100, 1, 44100)) enc.encode(s);
  ASSERT_GT(frames.size(), 90u);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_AAC);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ASSERT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::vector<float> pcmOut;
  std::size_t parsed = 0;
  for (const auto& [f, us] : frames) {
    // 0x50 is 01 0100 00 in bits: the profile for AAC LC, then rate index 4. At 48000 Hz the index
    // is 3, which makes the byte 0x4C.
    EXPECT_EQ(f[2], 0x50);    // 44100 Hz
    EXPECT_EQ(f[3] >> 6, 1);  // one channel
    const std::uint8_t* d = f.data();
    int left = static_cast<int>(f.size());
    while (left > 0) {
      int used = av_parser_parse2(parser, ctx, &pkt->data, &pkt->size, d, left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
      d += used;
      left -= used;
      // The parser can take input without completing a frame. An empty packet must not be sent, as
      // the decoder would read it as the end of the stream.
      if (pkt->size == 0) continue;
      ++parsed;
      ASSERT_GE(avcodec_send_packet(ctx, pkt), 0);
      while (avcodec_receive_frame(ctx, frame) == 0) {
        auto* p = reinterpret_cast<const float*>(frame->data[0]);
        pcmOut.insert(pcmOut.end(), p, p + frame->nb_samples);
      }
    }
  }
  // The parser holds the last frame until it knows the stream ended.
  av_parser_parse2(parser, ctx, &pkt->data, &pkt->size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
  if (pkt->size > 0) {
    ++parsed;
    EXPECT_GE(avcodec_send_packet(ctx, pkt), 0);
  }
  EXPECT_EQ(parsed, frames.size());
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  av_parser_close(parser);

  ASSERT_GT(pcmOut.size(), 44100u);
  std::vector<float> mid(pcmOut.begin() + 8192, pcmOut.begin() + 8192 + 44100);  // one second past the priming
  int crossings = 0;
  double energy = 0;
  for (std::size_t i = 1; i < mid.size(); ++i) {
    // A sine changes sign twice per cycle, so one second at 1 kHz has about 2000 crossings, halved
    // below to give hertz.
    if ((mid[i - 1] < 0) != (mid[i] < 0)) ++crossings;
    energy += mid[i] * mid[i];
  }
  EXPECT_NEAR(crossings / 2.0, 1000, 5);
  // A sine's RMS is its peak over the square root of two, here about 0.354.
  EXPECT_NEAR(std::sqrt(energy / mid.size()), 0.5 / std::sqrt(2.0), 0.02);
}

TEST_F(AacEncoderTest, RatesWithoutAnIndexSendNoSound) {
  for (auto& s : tone(1000, 0.5, 2, 2, 44000)) enc.encode(s);
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(lines(), (std::vector<std::string>{"no ADTS index for 44000.0 Hz — sending no sound",
                                               "no ADTS index for 44000.0 Hz — sending no sound"}));
}

// A change of rate rebuilds the encoder; what the old one still held goes out first, framed
// with its own rate and stamped on its own clock.
TEST_F(AacEncoderTest, FormatChangeFlushesTheOldEncoderFirst) {
  for (auto& s : tone(1000, 0.5, 4, 1, 44100)) enc.encode(s);
  std::size_t before = frames.size();
  auto next = tone(1000, 0.5, 4, 2, 48000, 20'000'000);
  enc.encode(next[0]);
  auto l = lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0], "sound: AAC 44100 Hz 1 ch 96 kbps (priming 1024)");
  EXPECT_EQ(l[1], "sound: AAC 48000 Hz 2 ch 160 kbps (priming 1024)");
  ASSERT_GT(frames.size(), before);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].first[2] != 0x50) {  // the first frame of the new setup
      // frames[before] is the first frame handed out by the last encode() call; a strictly greater
      // index means at least one old packet was flushed there.
      EXPECT_GT(i, before);            // the old encoder's last packets came before it
      EXPECT_EQ(frames[i].first[2], 0x4C);
      EXPECT_EQ(frames[i].second, 20'000'000 - 21333);
      break;
    }
    EXPECT_LT(frames[i].second, 20'000'000);
  }
  EXPECT_EQ(enc.rate(), 48000);
}

TEST_F(AacEncoderTest, SampleWithoutATimeAddsNoAnchor) {
  auto buffers = tone(1000, 0.5, 6);
  buffers[0].ptsUs = std::nullopt;  // frames before the first anchor take the oldest anchor's time
  for (auto& s : buffers) enc.encode(s);
  ASSERT_GE(frames.size(), 3u);
  const std::int64_t second = 10'000'000 + static_cast<std::int64_t>(1024 * 1e6 / 48000);
  // The oldest anchor is now buffer 1, at position 1024. Packet 0 starts at -1024, 2048 frames
  // earlier, which is 42666 us; packet 2 starts right on the anchor.
  EXPECT_EQ(frames[0].second, second - 21333 - 21333);
  EXPECT_EQ(frames[2].second, second);
}
