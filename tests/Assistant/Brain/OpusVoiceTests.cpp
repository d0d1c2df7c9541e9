/*
 * Decodes a generated tone, damaged packets and the output of a scripted codec, then checks how
 * many samples come back, what they hold and what is logged. Each test makes its own decoder,
 * because the start-up skip and the error count belong to one stream. The 1280 in the sums is that
 * skip in 16 kHz samples, or 80 ms, so N packets of 320 samples give N * 320 - 1280. The real
 * codec covers level and timing; the scripted one covers buffer limits, refusals and calls that
 * must not reach a codec.
 */
#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "Assistant/Brain/OpusVoice.h"
#include "Platform/Audio/ScriptedOpusCodec.h"
#include "Platform/Log/LinkLog.h"
#include "TestText.h"

using namespace tavro;
using test::countOf;

namespace {

// Encodes a 440 Hz tone as the glasses do: 16 kHz mono at 24 kbit/s, one packet per frame.
std::vector<std::vector<std::uint8_t>> encodeTone(int packets, int frameSamples, double amplitude = 8000) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &err);
  EXPECT_EQ(err, OPUS_OK);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(OpusVoice::BITRATE));
  std::vector<std::vector<std::uint8_t>> out;
  std::vector<opus_int16> pcm(static_cast<std::size_t>(frameSamples));
  // Runs on across packets, so the sine has no phase jump at a packet border.
  long t = 0;
  for (int p = 0; p < packets; ++p) {
    for (auto& s : pcm) s = static_cast<opus_int16>(amplitude * std::sin(2 * std::numbers::pi * 440 * (t++) / 16000.0));
    std::vector<std::uint8_t> packet(1500);
    const int n = opus_encode(enc, pcm.data(), frameSamples, packet.data(), static_cast<opus_int32>(packet.size()));
    EXPECT_GT(n, 0);
    // A negative n is an encoder error. Clamped to 0 it leaves an empty packet, so the failed
    // expectation is reported without erasing from before the start.
    packet.erase(packet.begin() + std::max(n, 0), packet.end());
    out.push_back(std::move(packet));
  }
  opus_encoder_destroy(enc);
  return out;
}

// A packet that no Opus decoder accepts: a code-3 packet that claims zero frames.
const std::vector<std::uint8_t> CORRUPT = {0x03, 0x00};

}  // namespace

// The skip is spent in samples, not in whole packets. With 320-sample packets, four are swallowed
// (1280, 960, 640, 320, 0). With 960, the first leaves 320 owed and the second loses just those,
// giving 640.
TEST(OpusVoiceTest, StreamStartsAfterThePreSkip) {
  struct Case {
    int frameSamples;
    std::vector<std::size_t> returned;  // samples returned by each feed
    // What skip() still owes after the same feed.
    std::vector<int> skipAfter;
  };
  const Case cases[] = {
      {320, {0, 0, 0, 0, 320, 320}, {960, 640, 320, 0, 0, 0}},
      {960, {0, 640, 960}, {320, 0, 0}},
  };
  for (const Case& c : cases) {
    OpusVoice::Decoder dec;
    EXPECT_EQ(dec.sourceRate(), 16000);
    const auto packets = encodeTone(static_cast<int>(c.returned.size()), c.frameSamples);
    for (std::size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(dec.feed(packets[i]).size(), c.returned[i]) << c.frameSamples << " samples, packet " << i;
      EXPECT_EQ(dec.skip(), c.skipAfter[i]);
    }
    EXPECT_EQ(dec.errors(), 0);
  }
}

TEST(OpusVoiceTest, DecodedVoiceKeepsItsLevel) {
  OpusVoice::Decoder dec;
  double sum = 0;
  std::size_t n = 0;
  for (const auto& packet : encodeTone(100, 320, 8000)) {
    for (std::int16_t s : dec.feed(packet)) {
      sum += double(s) * s;
      ++n;
    }
  }
  // 32000 samples less the skip leave 30720. This is an ASSERT because the mean below divides by
  // n.
  ASSERT_EQ(n, 100u * 320 - 1280);
  // A sine of amplitude 8000 has an rms of 5657; a good codec at 24 kbit/s stays close.
  EXPECT_NEAR(std::sqrt(sum / static_cast<double>(n)), 8000 / std::numbers::sqrt2, 600);
}

// Neither an empty packet nor one fed after close() may reach the codec, hence the count of 0 both
// times. Closing twice must do no harm.
TEST(OpusVoiceTest, EmptyPacketAndClosedDecoderGiveNothing) {
  ScriptedOpusCodec codec;
  OpusVoice::Decoder dec(codec.maker());
  EXPECT_TRUE(dec.feed({}).empty());
  EXPECT_EQ(codec.packetsDecoded(), 0);
  dec.close();
  dec.close();
  const std::vector<std::uint8_t> packet(20, 7);
  EXPECT_TRUE(dec.feed(packet).empty());
  EXPECT_EQ(codec.packetsDecoded(), 0);
}

// A packet that decodes to more than one fetch can hold must come out whole from a single feed,
// and must not be decoded again to get the rest. The sizes include 4096 and one sample over twice
// that.
TEST(OpusVoiceTest, OutputThatFillsTheBufferIsFetchedByFurtherCalls) {
  for (std::size_t decoded : {std::size_t(4096), std::size_t(5000), std::size_t(8193)}) {
    ScriptedOpusCodec codec;
    int next = 0;
    codec.setDecode([&](std::span<const std::uint8_t> packet, std::vector<std::int16_t>& pcm) {
      const std::size_t n = packet[0] == 1 ? decoded : 320;
      // Numbers the samples across packets, so that a value shows its place in the stream and a
      // lost or repeated block is noticed. The wrap at 30000 keeps it within 16 bits.
      for (std::size_t i = 0; i < n; ++i) pcm.push_back(static_cast<std::int16_t>(next++ % 30000));
      return OpusConverter::OK;
    });
    OpusVoice::Decoder dec(codec.maker());
    const std::vector<std::uint8_t> big = {1}, small = {2};
    std::vector<std::int16_t> out = dec.feed(big);
    ASSERT_EQ(out.size(), decoded - 1280) << decoded;
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], static_cast<std::int16_t>((i + 1280) % 30000));
    // Nothing of the large packet is left over for the next one.
    out = dec.feed(small);
    ASSERT_EQ(out.size(), 320u);
    // With 4096 samples in the large packet (0 to 4095), the small one has to begin at 4096. A
    // lower value would be a leftover.
    EXPECT_EQ(out.front(), static_cast<std::int16_t>(decoded % 30000));
    EXPECT_EQ(codec.packetsDecoded(), 2);
    EXPECT_EQ(dec.errors(), 0);
  }
}

TEST(OpusVoiceTest, FallsBackToA48kStreamAndStillGives16k) {
  LinkLog::clear();
  const OpusConverterMaker libopus = libopusConverters();
  std::vector<int> asked;
  // Refuses 16 kHz and passes other rates to the real maker, so the decoder is forced to its
  // second choice while real packets still decode.
  OpusConverterMaker no16k = [&](const OpusStreamFormat& source, const PcmFormat& output,
                                 OpusConverter::Status& status) -> std::unique_ptr<OpusConverter> {
    asked.push_back(source.sampleRate);
    // 20 ms in the source's own rate: 320 samples at 16 kHz, 960 at 48 kHz.
    EXPECT_EQ(source.framesPerPacket, source.sampleRate / 50);
    if (source.sampleRate == 16000) {
      status = -50;
      return nullptr;
    }
    return libopus(source, output, status);
  };
  OpusVoice::Decoder dec(no16k);
  EXPECT_EQ(asked, (std::vector<int>{16000, 48000}));
  EXPECT_EQ(dec.sourceRate(), 48000);
  EXPECT_NE(LinkLog::text().find("I UlvoLink/Opus: decoder: Opus @48000 Hz -> PCM16 16000 Hz mono"), std::string::npos);
  const auto packets = encodeTone(5, 320);
  // These four cover the first 80 ms, where the skip falls, so their sizes are not compared.
  for (int i = 0; i < 4; ++i) dec.feed(packets[static_cast<std::size_t>(i)]);
  EXPECT_EQ(dec.feed(packets[4]).size(), 320u) << "20 ms at 16 kHz";
}

// The error carries the status of the last rate tried, not the -50 of the first.
TEST(OpusVoiceTest, NoConverterAtEitherRateIsAnError) {
  ScriptedOpusCodec codec;
  codec.refuseRate(16000, -50);
  codec.refuseRate(48000, 1718449215);
  try {
    OpusVoice::Decoder dec(codec.maker());
    FAIL() << "made a decoder";
  } catch (const OpusVoice::DecoderError& e) {
    EXPECT_EQ(e.status(), 1718449215);
    EXPECT_STREQ(e.what(), "no Opus decoder (AudioConverterNew 1718449215)");
  }
  EXPECT_EQ(codec.ratesAsked(), (std::vector<int>{16000, 48000}));
}

// The log gets the first failure and then each hundredth, so 200 bad packets leave three lines
// while errors() counts them all.
TEST(OpusVoiceTest, CorruptPacketsAreCountedAndSometimesLogged) {
  LinkLog::clear();
  OpusVoice::Decoder dec;
  const auto good = encodeTone(10, 320);
  for (int i = 1; i <= 200; ++i) EXPECT_TRUE(dec.feed(CORRUPT).empty());
  EXPECT_EQ(dec.errors(), 200);
  const std::string log = LinkLog::text();
  EXPECT_EQ(countOf(log, "decode failed"), 3);
  for (const char* line :
       {"E UlvoLink/Opus: decode failed (-4), 1 so far", "E UlvoLink/Opus: decode failed (-4), 100 so far",
        "E UlvoLink/Opus: decode failed (-4), 200 so far"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  // Decoding goes on with the next good packets, and the pre-skip is still owed.
  std::size_t total = 0;
  // Bad packets give no samples and so pay off none of the skip: 3200 - 1280 = 1920 remain.
  for (const auto& packet : good) total += dec.feed(packet).size();
  EXPECT_EQ(total, 10u * 320 - 1280);
}
