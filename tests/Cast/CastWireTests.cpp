#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <limits>

#include "Cast/CastWire.h"
#include "CastFixtures.h"

using namespace tavro;

// The framing bytes as H.264 defines them, written out rather than taken from the constants: an
// Annex B four-byte start code, and an access-unit delimiter whose header is forbidden_zero_bit 0,
// nal_ref_idc 0 (required for type 9) and nal_unit_type 9, followed by primary_pic_type 7 (any
// slice type), the rbsp stop bit and zeros to the byte boundary: 111 1 0000 = F0.
TEST(CastWire, StartCodeAndDelimiterAreTheAnnexBBytes) {
  EXPECT_EQ(CastWire::startCode, (std::array<std::uint8_t, 4>{0x00, 0x00, 0x00, 0x01}));
  EXPECT_EQ(CastWire::aud, (std::array<std::uint8_t, 6>{0x00, 0x00, 0x00, 0x01, 0x09, 0xF0}));

  // The same delimiter read field by field, as a decoder parses it.
  ASSERT_TRUE(std::equal(CastWire::startCode.begin(), CastWire::startCode.end(), CastWire::aud.begin()));
  const std::uint8_t header = CastWire::aud[4];
  EXPECT_EQ(header >> 7, 0);        // forbidden_zero_bit
  EXPECT_EQ((header >> 5) & 3, 0);  // nal_ref_idc
  EXPECT_EQ(header & 0x1F, 9);      // nal_unit_type: access unit delimiter
  const std::uint8_t rbsp = CastWire::aud[5];
  EXPECT_EQ(rbsp >> 5, 7);        // primary_pic_type
  EXPECT_EQ((rbsp >> 4) & 1, 1);  // rbsp_stop_one_bit
  EXPECT_EQ(rbsp & 0x0F, 0);      // rbsp_alignment_zero_bits
}

TEST(CastWire, FitsScreensToTheGlassesWithoutEnlarging) {
  struct Case {
    int w, h, W, H;
  } cases[] = {
      {1179, 2556, 498, 1080}, {2556, 1179, 1920, 886},
      {1280, 720, 1280, 720},  {1, 1, 2, 2},
      {4000, 1, 1920, 2},      {3, 3, 2, 2},
      {1279, 719, 1278, 718},  {0, 5, 1920, 1080},
      {5, -1, 1920, 1080},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CastWire::fit(c.w, c.h), std::make_pair(c.W, c.H)) << c.w << "x" << c.h;
  }
}

TEST(CastWire, BitrateFollowsTheCeilingBandsAndNeverFallsBelowTheFloor) {
  struct Case {
    int w, h, fps, ceiling, kbps;
  } cases[] = {
      {1920, 886, 60, 40000, 40000},  // wanted 45,930 is capped
      {498, 1080, 60, 40000, 14521},
      {640, 360, 30, 8000, 2500},
      // 20 Mpixel/s: 0.15, 0.28 and 0.45 bits per pixel switch exactly above 8000 and 20000.
      {1000, 1000, 20, 8000, 3000},
      {1000, 1000, 20, 8001, 5600},
      {1000, 1000, 20, 20000, 5600},
      {1000, 1000, 20, 20001, 9000},
      {10, 10, 1, 1000, 2500},  // the floor wins over a lower ceiling
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CastWire::bitrateKbps(c.w, c.h, c.fps, c.ceiling), c.kbps) << c.w << "x" << c.h << " " << c.ceiling;
  }
}

TEST(CastWire, SyncSeiEscapesRunsOfZeros) {
  Bytes sei = CastWire::avSyncSei(1'000'000, 0, 990'000);
  ASSERT_EQ(sei.size(), 56u);
  Bytes head{0x00, 0x00, 0x00, 0x01, 0x06, 0x05, 0x28};
  head.insert(head.end(), CastWire::avSyncUuid.begin(), CastWire::avSyncUuid.end());
  EXPECT_TRUE(std::equal(head.begin(), head.end(), sei.begin()));
  Bytes tail{0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x0F, 0x42, 0x40, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00,
             0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x0F, 0x1B, 0x30, 0x80};
  EXPECT_EQ(Bytes(sei.begin() + 23, sei.end()), tail);
}

TEST(CastWire, SyncSeiWithoutZeroRunsIsFortyEightBytes) {
  struct Case {
    std::int64_t v, i, a;
  } cases[] = {
      {0x0102030405060708, 0x1112131415161718, 0x2122232425262728},
      {-2, -1000, std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    Bytes sei = CastWire::avSyncSei(c.v, c.i, c.a);
    ASSERT_EQ(sei.size(), 48u) << c.v;
    EXPECT_EQ(sei[4 + 1 + 18], static_cast<std::uint8_t>(static_cast<std::uint64_t>(c.v) >> 56));
    EXPECT_EQ(sei.back(), 0x80);
  }
}

TEST(CastWire, SyncAppliesWithinTwoSecondsOfTheLatestAudio) {
  EXPECT_TRUE(CastWire::syncApplies(3'000'000, 1'000'001));
  EXPECT_TRUE(CastWire::syncApplies(1'000'001, 3'000'000));
  EXPECT_FALSE(CastWire::syncApplies(3'000'000, 1'000'000));
  EXPECT_FALSE(CastWire::syncApplies(1'000'000, 3'000'000));
  EXPECT_FALSE(CastWire::syncApplies(std::numeric_limits<std::int64_t>::max(), -1));
}

TEST(CastWire, AdtsRateIndexRoundsAndMatchesTheTable) {
  struct Case {
    double rate;
    std::optional<int> index;
  } cases[] = {
      {44100.0, 4},
      {44100.4, 4},
      {44100.5, std::nullopt},
      {45000, std::nullopt},
      {48000, 3},
      {96000, 0},
      {7350, 12},
      {0, std::nullopt},  // the reserved entries hold 0, which is no rate
      {-48000, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CastWire::adtsRateIndex(c.rate), c.index) << c.rate;
}

TEST(CastWire, AdtsHeaderBytes) {
  using H = std::array<std::uint8_t, 7>;
  EXPECT_EQ(CastWire::adtsHeader(371, 3, 2), (H{0xFF, 0xF1, 0x4C, 0x80, 0x2F, 0x5F, 0xFC}));
  // The largest payload: frame length 8191 fills the 13-bit field.
  EXPECT_EQ(CastWire::adtsHeader(8184, 4, 1), (H{0xFF, 0xF1, 0x50, 0x43, 0xFF, 0xFF, 0xFC}));
}

// The stream as the extension writes it (SEI, access unit, delimiter, and lone delimiters now
// and then) goes through libavcodec's H.264 decoder without a single complaint.
TEST(CastWire, SeiCarryingStreamDecodesCleanly) {
  auto units = test::fixtureUnits();
  ASSERT_GE(units.size(), 30u);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->err_recognition = AV_EF_EXPLODE | AV_EF_BITSTREAM | AV_EF_BUFFER;
  ASSERT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int decoded = 0, corrupt = 0;
  auto receive = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      ++decoded;
      if (frame->decode_error_flags || (frame->flags & AV_FRAME_FLAG_CORRUPT)) ++corrupt;
      av_frame_unref(frame);
    }
  };
  for (std::size_t i = 0; i < units.size(); ++i) {
    Bytes chunk = CastWire::avSyncSei(static_cast<std::int64_t>(i) * 16667, static_cast<std::int64_t>(i),
                                      static_cast<std::int64_t>(i) * 16667 - 5000);
    chunk.insert(chunk.end(), units[i].bytes.begin(), units[i].bytes.end());
    chunk.insert(chunk.end(), CastWire::aud.begin(), CastWire::aud.end());
    if (i % 7 == 3) chunk.insert(chunk.end(), CastWire::aud.begin(), CastWire::aud.end());
    ASSERT_EQ(av_new_packet(pkt, static_cast<int>(chunk.size())), 0);
    std::copy(chunk.begin(), chunk.end(), pkt->data);
    ASSERT_GE(avcodec_send_packet(ctx, pkt), 0) << "unit " << i;
    av_packet_unref(pkt);
    receive();
  }
  avcodec_send_packet(ctx, nullptr);
  receive();
  EXPECT_EQ(decoded, static_cast<int>(units.size()));
  EXPECT_EQ(corrupt, 0);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
}
