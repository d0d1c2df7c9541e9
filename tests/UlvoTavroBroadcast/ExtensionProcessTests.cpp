/*
 * Runs the broadcast extension as a separate process and checks what reaches two fake glasses
 * ports and how the broadcast ends. Test and extension talk through the shared defaults plus
 * Darwin notes: values are written first, then a note announces them. Each broadcast that is
 * started goes through handOver() before anything is expected of it, and is then ended and judged
 * by its end record and the shared reason.
 */
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdlib>
#include <random>

#include "BroadcastFixtures.h"
#include "Cast/DarwinNotify.h"
#include "Platform/Broadcast/BroadcastService.h"
#include "TestHome.h"

using namespace tavro;
using namespace std::chrono_literals;

namespace {

// The extension runs as its own process against fake glasses on the cast ports of an address of
// the loopback range of its own (127.x.y.z), so the real ports can be used without meeting
// another test's listeners.
class ExtensionProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ULVO_HOME", home.path().c_str(), 1);
    ::setenv("ULVO_BROADCAST_EXTENSION", UlvoTavroBroadcast_PATH, 1);
    std::random_device rd;
    // Both ports must bind on the same address, so a half-successful pair is dropped and another
    // address drawn, up to 20 times. As `video` is set only together with `audio`, testing it
    // alone covers both. The octets span 1-250, 0-249 and 2-251, which keeps clear of 127.0.x.x.
    for (int attempt = 0; attempt < 20 && !video; ++attempt) {
      address = "127." + std::to_string(1 + rd() % 250) + "." + std::to_string(rd() % 250) + "." +
                std::to_string(2 + rd() % 250);
      auto v = std::make_unique<test::GlassesPort>(
          test::GlassesPort::Options{.address = address, .port = CastShared::videoPort});
      auto a = std::make_unique<test::GlassesPort>(
          test::GlassesPort::Options{.address = address, .port = CastShared::audioPort});
      if (v->bound() && a->bound()) {
        video = std::move(v);
        audio = std::move(a);
      }
    }
    ASSERT_TRUE(video);
  }
  void TearDown() override { ::unsetenv("ULVO_HOME"); }

  std::string state() { return CastShared::defaults().string(CastShared::Key::state).value_or(""); }
  // Host and time go in before the note, so they are already there when the extension reacts to
  // it. Waiting for "waiting" first makes sure the extension is ready for the address.
  void handOver() {
    ASSERT_TRUE(test::eventually([&] { return state() == "waiting"; }));
    CastShared::defaults().set(CastShared::Key::host, address);
    CastShared::defaults().set(CastShared::Key::hostAt, CastShared::now());
    DarwinNotify::post(CastShared::Note::host);
    ASSERT_TRUE(test::eventually([&] { return state() == "sending"; }));
  }

  test::ScopedAppHome home;
  std::string address;
  std::unique_ptr<test::GlassesPort> video, audio;
};

// The parser cuts the raw byte stream into packets, since socket reads carry no frame boundaries.
// Neither parser nor decoder is flushed at the end, so the result is a lower bound.
int decodedFrames(const Bytes& stream) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  avcodec_open2(ctx, codec, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int frames = 0;
  const std::uint8_t* data = stream.data();
  int left = static_cast<int>(stream.size());
  while (left > 0) {
    int used = av_parser_parse2(parser, ctx, &pkt->data, &pkt->size, data, left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    data += used;
    left -= used;
    // The parser can consume input without completing a packet; sending an empty one would switch
    // the decoder to draining.
    if (pkt->size > 0 && avcodec_send_packet(ctx, pkt) >= 0) {
      while (avcodec_receive_frame(ctx, frame) == 0) ++frames;
    }
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  av_parser_close(parser);
  return frames;
}

}  // namespace

TEST_F(ExtensionProcessTest, StreamsToTheGlassesAndEndsWithTheAppsStopReason) {
  auto broadcast = BroadcastService::start({"--screen", "synthetic:480x272", "--fps", "30", "--audio", "tone"});
  ASSERT_TRUE(broadcast);
  handOver();
  ASSERT_TRUE(test::eventually([&] { return video->size() > 100'000 && audio->size() > 2000; }));
  EXPECT_GT(decodedFrames(video->bytes()), 5);
  Bytes sound = audio->bytes();
  // An ADTS header opens with twelve set bits; F1 adds MPEG-4, layer 0 and no CRC.
  EXPECT_EQ(sound[0], 0xFF);
  EXPECT_EQ(sound[1], 0xF1);
  auto types = test::nalTypes(video->bytes());
  EXPECT_GT(std::count(types.begin(), types.end(), 6), 0);  // sync marks once sound flows

  // The reason must be stored before the note is posted, as the extension puts it into its closing
  // message.
  CastShared::defaults().set(CastShared::Key::stopWhy, "done testing");
  DarwinNotify::post(CastShared::Note::stop);
  auto end = broadcast->waitEnd(10s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->error, "Stopped from Ulvo Tavro (done testing).");
  EXPECT_EQ(CastShared::defaults().string(CastShared::Key::why), "Stopped from Ulvo Tavro (done testing).");
  EXPECT_EQ(state(), "ended");
}

TEST_F(ExtensionProcessTest, PickerStartsOnlyWhenConfirmedAndTheSystemCanFinish) {
  auto dismissed = BroadcastService::showPicker(CastShared::extensionId, {"--screen", "synthetic:320x240"});
  EXPECT_EQ(dismissed.preferredExtension(), CastShared::extensionId);
  dismissed.dismiss();
  EXPECT_FALSE(dismissed.isOpen());
  EXPECT_EQ(dismissed.confirm(), nullptr);

  auto sheet =
      BroadcastService::showPicker(CastShared::extensionId, {"--screen", "synthetic:320x240", "--audio", "none"});
  auto broadcast = sheet.confirm();
  ASSERT_TRUE(broadcast);
  handOver();
  broadcast->pause();
  broadcast->resume();
  broadcast->finish();
  auto end = broadcast->waitEnd(10s);
  ASSERT_TRUE(end);
  // A finish from the system is no error, unlike the app's stop, yet a reason is still left in the
  // defaults.
  EXPECT_EQ(end->error, std::nullopt);
  EXPECT_EQ(CastShared::defaults().string(CastShared::Key::why), "the broadcast was stopped");
}
