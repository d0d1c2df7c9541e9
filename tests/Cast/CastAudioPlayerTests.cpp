/*
 * Wraps AAC frames in ADTS headers, feeds them to a CastAudioPlayer and checks what comes out as
 * sound. Most tests give the player a manual output whose shared record lists the formats started
 * and the buffers scheduled; those buffers stay waiting until the test calls complete(), which
 * makes the queue limit testable without real time. The player's log lines show how often it set
 * itself up. The last test goes through SDL2's disk driver instead and measures the tone's pitch
 * in the file it wrote.
 */
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <thread>

#include "Cast/CastAudioPlayer.h"
#include "CastStreams.h"
#include "LogLines.h"
#include "Platform/Audio/AacConverter.h"
#include "Platform/Log/LinkLog.h"
#include "Platform/Storage/Files.h"

using namespace tavro;
using namespace std::chrono_literals;

namespace {

// Raw AAC LC frames of a tone, from the platform's encoder.
std::vector<Bytes> toneFrames(double rate, int channels, int count, double hz = 1000) {
  auto enc = AacConverter::create(rate, channels, 128000);
  std::vector<Bytes> out;
  if (!enc) return out;
  std::vector<std::int16_t> pcm(1024 * static_cast<std::size_t>(channels));
  // Runs on across frames so the sine keeps its phase. A 1000 Hz tone at 48000 Hz has 48 samples a
  // period, so 1024 samples are 21.33 periods, and starting each frame at zero would put a jump at
  // every frame edge.
  std::int64_t at = 0;
  while (static_cast<int>(out.size()) < count) {
    for (int f = 0; f < 1024; ++f, ++at) {
      auto v = static_cast<std::int16_t>(12000 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(at) / rate));
      for (int c = 0; c < channels; ++c) pcm[static_cast<std::size_t>(f) * channels + c] = v;
    }
    enc->push(pcm.data(), 1024);
    for (auto& p : enc->pull(16)) out.push_back(std::move(p));
  }
  // The last pull may have brought more packets than were asked for; the loop ends with at least
  // `count`, so this can just cut.
  out.resize(static_cast<std::size_t>(count));
  return out;
}

// Frames of 7.1 sound (channel configuration 7), from libavcodec's encoder.
std::vector<Bytes> sevenOneFrames() {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->sample_rate = 48000;
  ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
  ctx->bit_rate = 512000;
  ctx->ch_layout = AV_CHANNEL_LAYOUT_7POINT1;
  std::vector<Bytes> out;
  // If the encoder does not open, the list stays empty and the caller's size assertion reports it.
  if (avcodec_open2(ctx, codec, nullptr) == 0) {
    AVFrame* frame = av_frame_alloc();
    frame->nb_samples = ctx->frame_size;
    frame->format = ctx->sample_fmt;
    av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
    av_frame_get_buffer(frame, 0);
    AVPacket* pkt = av_packet_alloc();
    for (int i = 0; i < 8; ++i) {
      // The encoder may still hold a reference to the samples sent last time; this gives the frame
      // a buffer of its own before they are overwritten.
      av_frame_make_writable(frame);
      for (int c = 0; c < 8; ++c) {
        // Planar float has one plane per channel, and eight is as many as the frame's `data` array
        // can point to.
        auto* p = reinterpret_cast<float*>(frame->data[c]);
        for (int s = 0; s < frame->nb_samples; ++s) p[s] = 0.3f * std::sin(0.05f * static_cast<float>(s + i * 1024));
      }
      frame->pts = i * 1024;
      avcodec_send_frame(ctx, frame);
      while (avcodec_receive_packet(ctx, pkt) == 0) {
        // Copied here because the unref below releases the packet's data.
        out.emplace_back(pkt->data, pkt->data + pkt->size);
        av_packet_unref(pkt);
      }
    }
    av_packet_free(&pkt);
    av_frame_free(&frame);
  }
  avcodec_free_context(&ctx);
  return out;
}

// Prepends a header to one raw frame. Rate index 3 is 48000 Hz and 4 is 44100 Hz; `channels` is
// the ADTS channel configuration, which equals the channel count for stereo but is 7 for eight
// channels.
Bytes adts(const Bytes& payload, int rateIndex = 3, int channels = 2) {
  auto h = CastWire::adtsHeader(static_cast<int>(payload.size()), rateIndex, channels);
  Bytes out(h.begin(), h.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class Player : public ::testing::Test {
 protected:
  void SetUp() override { LinkLog::clear(); }
  std::size_t scheduled() const {
    std::lock_guard lock(sound->mutex);
    return sound->scheduled.size();
  }
  std::vector<PcmFormat> started() const {
    std::lock_guard lock(sound->mutex);
    return sound->started;
  }

  // Declared before the player, because members are initialised in this order and the factory
  // needs the record.
  std::shared_ptr<ManualAudioOutput::Record> sound = std::make_shared<ManualAudioOutput::Record>();
  CastAudioPlayer player{ManualAudioOutput::factory(sound)};
  std::vector<Bytes> tone = toneFrames(48000, 2, 12);
};

}  // namespace

TEST_F(Player, FindsFramesWhereverTheBlocksAreCut) {
  ASSERT_EQ(tone.size(), 12u);
  const Bytes one = adts(tone[0]);
  const Bytes crcHeader = [&] {  // protection_absent 0: two CRC bytes after the 7 header bytes
    // The two filler bytes count as payload here, so the frame length in the header already
    // includes them once the cleared bit turns them into the CRC.
    Bytes h = adts(Bytes(2, 0xEE) + tone[1]);
    h[1] = 0xF0;
    return h;
  }();
  const Bytes mpeg2 = [&] {
    Bytes h = adts(tone[2]);
    h[1] = 0xF9;
    return h;
  }();
  const Bytes layerNot00 = [&] {
    Bytes h = adts(tone[3]);
    h[1] = 0xF3;
    return h;
  }();
  struct Case {
    const char* what;
    Bytes bytes;
    std::size_t frames;
  };
  // The length has 13 bits spread over bytes 3 to 5. In the second case they come to 0xFF >> 5 =
  // 7, the header alone with no payload, so the search must go on and find the real frame behind
  // it.
  const std::vector<Case> cases = {
      {"garbage before the first sync word", toBytes("\x01garbage\xFF\x00") + one, 1},
      {"a length of 7 or less is no frame", Bytes{0xFF, 0xF1, 0x4C, 0x80, 0x00, 0xFF, 0xFC} + one, 1},
      {"a length of 8192 or more is no frame", Bytes{0xFF, 0xF1, 0x4C, 0x84, 0x00, 0x1F, 0xFC} + one, 1},
      {"a 9-byte header: the payload starts after the CRC", crcHeader, 1},
      {"MPEG-2 version bit set", mpeg2, 1},
      {"layer bits not 00", layerNot00, 0},
      {"several frames in one block", one + adts(tone[1]) + adts(tone[2]), 3},
  };
  for (const Case& c : cases) {
    sound->scheduled.clear();
    player.reset();
    // Finishes whatever the earlier case left waiting, far more than the limit of six, so no frame
    // of this case is turned away for a full queue.
    sound->complete(100);
    player.feed(c.bytes);
    EXPECT_EQ(scheduled(), c.frames) << c.what;
  }
  // The 9-byte header's frame decoded: the CRC bytes were skipped, not played as AAC.
  player.reset();
  sound->complete(100);
  sound->scheduled.clear();
  player.feed(crcHeader);
  ASSERT_EQ(scheduled(), 1u);
  EXPECT_EQ(sound->scheduled[0].frameLength, 1024);

  // A frame cut into single bytes plays once, when its last byte arrives.
  player.reset();
  sound->complete(100);
  sound->scheduled.clear();
  for (std::size_t i = 0; i < one.size(); ++i) {
    player.feed(&one[i], 1);
    EXPECT_EQ(scheduled(), i + 1 == one.size() ? 1u : 0u) << "after byte " << i;
  }
  // Without a sync word only the last byte stays: it may be the FF of a cut sync word.
  player.feed(Bytes(300, 0x11) + Bytes{0xFF});
  EXPECT_EQ(player.buffered(), 1u);
}

TEST_F(Player, SixBuffersWaitAtMostAndTheSeventhIsDropped) {
  for (int i = 0; i < 7; ++i) player.feed(adts(tone[static_cast<std::size_t>(i)]));
  EXPECT_EQ(player.queued(), 6);
  EXPECT_EQ(player.dropped(), 1);
  // The record is a history: completed buffers stay in it, so it reads 6 here and 7 after the next
  // accepted frame.
  EXPECT_EQ(scheduled(), 6u);
  sound->complete(1);
  EXPECT_EQ(player.queued(), 5);
  player.feed(adts(tone[7]));
  EXPECT_EQ(scheduled(), 7u);
  EXPECT_EQ(player.dropped(), 1);
  EXPECT_EQ(test::logLinesOf(CastAudioPlayer::tag), std::vector<std::string>{"I sound is AAC 48000 Hz, 2 ch"});
}

TEST_F(Player, SetsUpAgainWhenTheRateOrChannelsChangeAndAfterAReset) {
  auto slower = toneFrames(44100, 2, 2);
  player.feed(adts(tone[0]) + adts(tone[1]));
  player.feed(adts(slower[0], 4, 2));
  player.reset();
  player.feed(adts(slower[1], 4, 2));  // the same as before the reset, yet set up anew
  // Three starts for four frames: the first two share a format, the third changes the rate, and
  // the reset forces the last.
  EXPECT_EQ(started(), (std::vector<PcmFormat>{{48000, 2}, {44100, 2}, {44100, 2}}));
  EXPECT_EQ(test::logLinesOf(CastAudioPlayer::tag),
            (std::vector<std::string>{"I sound is AAC 48000 Hz, 2 ch", "I sound is AAC 44100 Hz, 2 ch",
                                      "I sound is AAC 44100 Hz, 2 ch"}));
}

TEST_F(Player, OddHeadersAndARefusedEngineAreLoggedAndPlayNothing) {
  // Index 13 is reserved in the ADTS rate table. Channel configuration 0, in the next call, means
  // the header itself does not tell the layout.
  player.feed(adts(tone[0], 13, 2));
  player.feed(adts(tone[0], 3, 0));
  sound->refuse = "no output device";
  player.feed(adts(tone[0]));
  EXPECT_EQ(scheduled(), 0u);
  EXPECT_EQ(test::logLinesOf(CastAudioPlayer::tag),
            (std::vector<std::string>{"W odd ADTS header, giving up", "W odd ADTS header, giving up",
                                      "W audio engine: no output device"}));
}

TEST_F(Player, SevenOneSoundPlaysOnEightChannels) {
  auto frames = sevenOneFrames();
  ASSERT_GE(frames.size(), 4u);
  // The same configuration every time: one setup.
  for (int i = 0; i < 4; ++i) player.feed(adts(frames[static_cast<std::size_t>(i)], 3, 7));
  EXPECT_EQ(started(), (std::vector<PcmFormat>{{48000, 8}}));
  EXPECT_EQ(test::logLinesOf(CastAudioPlayer::tag), std::vector<std::string>{"I sound is AAC 48000 Hz, 8 ch"});
  ASSERT_EQ(scheduled(), 4u);
  // The fourth buffer is checked because the first ones out of an AAC encoder and decoder can be
  // near silence while the codec starts up.
  const auto& pcm = sound->scheduled[3];
  ASSERT_EQ(pcm.planes.size(), 8u);
  // The eighth channel carries sound too: the decoder gave all of them.
  float peak = 0;
  for (int i = 0; i < pcm.frameLength; ++i)
    peak = std::max(peak, std::fabs(pcm.planes[7][static_cast<std::size_t>(i)]));
  EXPECT_GT(peak, 0.01f);
}

TEST(PlayerSound, ATonePlaysThroughTheDiskDriver) {
  TempFolder dir;
  const auto file = dir.path() / "out.raw";
  ::setenv("SDL_AUDIODRIVER", "disk", 1);
  ::setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
  auto frames = toneFrames(48000, 2, 40, 1000);
  {
    // The scope destroys the player before the file is read. The 40 frames hold 40960 samples,
    // about 0.85 s of sound.
    CastAudioPlayer player;  // the machine's output, through SDL2
    for (auto& f : frames) {
      // The disk driver plays in real time: feed as the six buffers drain.
      for (int i = 0; i < 2000 && player.queued() >= CastAudioPlayer::maxQueued; ++i) std::this_thread::sleep_for(1ms);
      player.feed(adts(f));
    }
    for (int i = 0; i < 2000 && player.queued() > 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(player.dropped(), 0);
    player.stop();
  }
  ::unsetenv("SDL_AUDIODRIVER");
  auto raw = readWholeFile(file);
  ASSERT_TRUE(raw);
  const auto* samples = reinterpret_cast<const float*>(raw->data());
  // The file holds interleaved stereo floats, 8 bytes per sample pair, so the left channel is at
  // the even indexes.
  const std::size_t count = raw->size() / sizeof(float) / 2;
  ASSERT_GT(count, 48000u / 2);
  // Count rising zero crossings of the left channel over the loud part: about 1000 a second.
  std::size_t first = 0;
  while (first < count && std::fabs(samples[first * 2]) < 0.05f) ++first;
  std::size_t last = count;
  while (last > first && std::fabs(samples[(last - 1) * 2]) < 0.05f) --last;
  ASSERT_GT(last - first, 24000u);
  int crossings = 0;
  for (std::size_t i = first + 1; i < last; ++i) {
    if (samples[(i - 1) * 2] < 0 && samples[i * 2] >= 0) ++crossings;
  }
  // With the full 40960 samples about 853 crossings are expected, and 853 / 0.853 s gives 1000.
  // The tolerance of 20 Hz leaves room for the cut periods at both ends.
  const double hz = crossings / (static_cast<double>(last - first) / 48000);
  EXPECT_NEAR(hz, 1000, 20);
}
