/*
 * Runs the audio classes against inputs whose exact results can be worked out by hand. Encoded
 * silence is pulled through the Opus converter, WAV files are written, altered byte by byte and
 * read back, and a sine tone is resampled buffer by buffer. The microphone tests share one order
 * of calls: make an engine, install a tap, start, let time pass, stop, then inspect what the tap
 * collected. The scripted microphone runs on a virtual clock, so its buffer counts are exact,
 * while the SDL one runs in real time and waits on a condition variable.
 */
#include <SDL.h>
#include <gtest/gtest.h>
#include <opus.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <thread>

#include "Platform/Audio/AudioResampler.h"
#include "Platform/Audio/OpusConverter.h"
#include "Platform/Audio/ScriptedMicrophone.h"
#include "Platform/Audio/SdlMicrophone.h"
#include "Platform/Audio/WavFile.h"
#include "Platform/Storage/Files.h"
#include "TestClock.h"

using namespace tavro;
using namespace std::chrono_literals;

namespace {

// Hands out the queued packets, then says it has none.
struct Packets final : OpusConverter::PacketSource {
  std::vector<std::vector<std::uint8_t>> queue;
  std::size_t next = 0;
  // Counts every call, including one that finds the queue empty, so a test can tell how far the
  // converter read ahead.
  int asked = 0;
  OpusConverter::Status nextPacket(std::span<const std::uint8_t>& packet) override {
    ++asked;
    if (next >= queue.size()) {
      packet = {};
      // An arbitrary status that a test can recognise when fill() passes it on.
      return 42;
    }
    // The span points into `queue` itself, so the queue must stay unchanged while the converter
    // may still read the packet.
    packet = queue[next++];
    return OpusConverter::OK;
  }
};

std::vector<std::uint8_t> encodeSilence(int frameSamples) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &err);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(24000));
  std::vector<opus_int16> pcm(static_cast<std::size_t>(frameSamples), 0);
  std::vector<std::uint8_t> packet(1500);
  const int n = opus_encode(enc, pcm.data(), frameSamples, packet.data(), 1500);
  opus_encoder_destroy(enc);
  // opus_encode returns a negative code on failure; cast to size_t that would be an enormous size,
  // so a failure becomes an empty packet instead.
  packet.resize(static_cast<std::size_t>(std::max(n, 0)));
  return packet;
}

}  // namespace

TEST(OpusConverterTest, LibopusPullsPacketsUntilTheBufferIsFullAndKeepsTheRest) {
  OpusConverter::Status status = -1;
  auto conv = libopusConverters()(OpusStreamFormat{16000, 320, 1}, PcmFormat{16000, 1}, status);
  ASSERT_TRUE(conv);
  EXPECT_EQ(status, OpusConverter::OK);

  Packets source;
  for (int i = 0; i < 3; ++i) source.queue.push_back(encodeSilence(960));  // 60 ms each
  std::vector<std::int16_t> out(1000);
  // Goes in as the room in `out` and comes back as the frames written, so it is set again before
  // each fill.
  std::uint32_t frames = 1000;
  EXPECT_EQ(conv->fill(source, out.data(), frames), OpusConverter::OK);
  EXPECT_EQ(frames, 1000u);
  // The first packet gives 960 frames and the second the missing 40; its other 920 are kept for
  // the next call.
  EXPECT_EQ(source.asked, 2);

  frames = 1000;
  EXPECT_EQ(conv->fill(source, out.data(), frames), OpusConverter::OK);
  EXPECT_EQ(frames, 1000u);
  // The 920 kept frames and 80 from the third packet make 1000, which leaves 880.
  EXPECT_EQ(source.asked, 3);

  frames = 1000;
  EXPECT_EQ(conv->fill(source, out.data(), frames), 42) << "the source ran dry: its status ends the fill";
  EXPECT_EQ(frames, 880u) << "2880 decoded in all, 2000 handed out before";
}

TEST(OpusConverterTest, LibopusRefusesWhatOpusCannotBe) {
  // 44100 Hz is not a rate Opus works at, and an Opus stream carries one or two channels, not
  // three.
  for (OpusStreamFormat source : {OpusStreamFormat{44100, 882, 1}, OpusStreamFormat{16000, 320, 3}}) {
    // OPUS_BAD_ARG is -1, so starting from 0 shows that the refusal itself set the status.
    OpusConverter::Status status = 0;
    EXPECT_FALSE(libopusConverters()(source, PcmFormat{16000, 1}, status));
    EXPECT_EQ(status, OPUS_BAD_ARG);
  }
  OpusConverter::Status status = 0;
  // The stream's rate may differ from the PCM rate as long as Opus supports both.
  EXPECT_TRUE(libopusConverters()(OpusStreamFormat{48000, 960, 1}, PcmFormat{16000, 1}, status));
}

TEST(WavFileTest, RoundTripAndRefusals) {
  TempFolder dir;
  // Three stereo frames, with both ends of the 16-bit range among the samples.
  WavAudio audio{22050, 2, {1, -2, 3, -4, 32767, -32768}};
  ASSERT_TRUE(writeWav(dir.path() / "a.wav", audio));
  auto back = readWav(dir.path() / "a.wav");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sampleRate, 22050);
  EXPECT_EQ(back->channels, 2);
  EXPECT_EQ(back->samples, audio.samples);

  std::string why;
  EXPECT_FALSE(readWav(dir.path() / "missing.wav", &why));
  EXPECT_EQ(why, "cannot be read");
  ASSERT_TRUE(writeFileAtomically(dir.path() / "short.wav", toBytes("RIFF\x30\0\0\0WAVEfmt ")));
  EXPECT_FALSE(readWav(dir.path() / "short.wav", &why));
  EXPECT_EQ(why, "too short for a WAV header");
  Bytes wav = *readWholeFile(dir.path() / "a.wav");
  // Byte 40 is the low byte of the little-endian data size: six samples take 12 bytes, and the
  // header now says 255.
  wav[40] = 0xFF;  // the data chunk claims more than the file holds
  ASSERT_TRUE(writeFileAtomically(dir.path() / "cut.wav", wav));
  EXPECT_FALSE(readWav(dir.path() / "cut.wav", &why));
  EXPECT_EQ(why, "a chunk runs past the end of the file");
}

namespace {

// Eight mono samples under a header that claims `channels` and `rate`, written to `file`.
std::filesystem::path wavClaiming(const TempFolder& dir, std::uint16_t channels, std::uint32_t rate) {
  // One fixed name, so each call replaces the file of the call before.
  const auto file = dir.path() / "claim.wav";
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
  // function must return a path.
  EXPECT_TRUE(writeWav(file, WavAudio{16000, 1, std::vector<std::int16_t>(8, 100)}));
  Bytes wav = *readWholeFile(file);
  // The channel count sits at offset 22 and the rate at 24, both little-endian: 8000 is 0x1F40 and
  // is stored as 40 1F 00 00. The byte rate and block size after them keep their values for 16 kHz
  // mono, so reading must not depend on those agreeing.
  for (int i = 0; i < 2; ++i) wav[22 + i] = static_cast<std::uint8_t>(channels >> (8 * i));
  for (int i = 0; i < 4; ++i) wav[24 + i] = static_cast<std::uint8_t>(rate >> (8 * i));
  EXPECT_TRUE(writeFileAtomically(file, wav));
  return file;
}

}  // namespace

// A header may claim any rate; one outside what sound cards use is refused before any sample is
// read or resampled (a claimed 197 MHz took seconds to resample, 1 Hz would ask for gigabytes).
TEST(WavFileTest, RateOutsideTheUsableRangeIsRefusedWithItsCause) {
  TempFolder dir;
  struct Case {
    std::uint32_t rate;
    bool reads;
  };
  // The limits themselves and the values just outside them, plus extremes; 0xFFFFFFFF must also
  // appear in the message as 4294967295, not as a negative number.
  for (Case c : {Case{197'000'000, false}, Case{1, false}, Case{7'999, false}, Case{384'001, false},
                 Case{0xFFFFFFFF, false}, Case{8'000, true}, Case{384'000, true}}) {
    SCOPED_TRACE(c.rate);
    const auto file = wavClaiming(dir, 1, c.rate);
    std::string why;
    auto read = readWav(file, &why);
    auto mono = readMonoWav(file, 16000, &why);
    EXPECT_EQ(read.has_value(), c.reads);
    EXPECT_EQ(mono.has_value(), c.reads);
    if (c.reads) {
      EXPECT_EQ(read->sampleRate, static_cast<int>(c.rate));
    } else {
      EXPECT_EQ(why, "sample rate " + std::to_string(c.rate) + " Hz is outside 8000-384000 Hz");
    }
  }
}

// A frame of 16-bit samples must fit the header's 16-bit block size, and a second of them its
// 32-bit byte rate: a header claiming more channels than that is no WAV file, and could not be
// written back.
TEST(WavFileTest, ChannelsThatNoHeaderHoldsAreRefused) {
  TempFolder dir;
  struct Case {
    std::uint16_t channels;
    std::uint32_t rate;
    bool reads;
  };
  // 32767 channels take 65534 bytes a frame, and one more makes 65536, past 16 bits. At 384000 Hz,
  // 5592 channels need 4,294,656,000 bytes a second, just under the 32-bit limit of 4,294,967,295,
  // and 5593 need 4,295,424,000.
  for (Case c : {Case{32767, 8000, true}, Case{32768, 8000, false}, Case{0xFFFF, 8000, false}, Case{5592, 384000, true},
                 Case{5593, 384000, false}}) {
    SCOPED_TRACE(std::to_string(c.channels) + " at " + std::to_string(c.rate));
    std::string why;
    auto read = readWav(wavClaiming(dir, c.channels, c.rate), &why);
    // ASSERT, since the branch below dereferences `read`.
    ASSERT_EQ(read.has_value(), c.reads) << why;
    if (c.reads) {
      EXPECT_TRUE(writeWav(dir.path() / "back.wav", *read));
    } else {
      EXPECT_EQ(why,
                std::to_string(c.channels) + " channels at " + std::to_string(c.rate) + " Hz do not fit a WAV header");
    }
  }
}

TEST(AudioResamplerTest, ConvertsRateAndChannelsAsOneStream) {
  auto r = AudioResampler::make(AudioFormat{48000, 2, {}}, 16000);
  ASSERT_TRUE(r);
  std::size_t produced = 0;
  // Ample room: 2048 frames at 48 kHz come to about 683 at 16 kHz.
  std::vector<std::int16_t> out(2048);
  for (int b = 0; b < 50; ++b) {
    AudioBuffer buf{AudioFormat{48000, 2, {}}, std::vector<float>(2048 * 2)};
    for (std::size_t f = 0; f < 2048; ++f) {
      // The phase counts frames from the start of the stream, not of the buffer, so the tone runs
      // on unbroken from one buffer to the next.
      const float v = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000 * double(b * 2048 + f) / 48000));
      buf.samples[2 * f] = buf.samples[2 * f + 1] = v;
    }
    const int n = r->convert(buf, out.data(), static_cast<std::uint32_t>(out.size()));
    // Checked before the cast below, which would turn -1 into a huge count.
    ASSERT_GE(n, 0);
    produced += static_cast<std::size_t>(n);
  }
  // 50 x 2048 frames at 48 kHz are 34133 at 16 kHz, less what the filter still holds.
  EXPECT_GT(produced, 34133u - 64);
  // 102400 / 3 is 34133.3, so one frame of rounding up is allowed.
  EXPECT_LE(produced, 34134u);

  AudioBuffer other{AudioFormat{44100, 2, {}}, std::vector<float>(64)};
  EXPECT_EQ(r->convert(other, out.data(), 2048), -1) << "a buffer in another format";
  // Rates that are zero, fractional or too large for an integer make no resampler.
  EXPECT_FALSE(AudioResampler::make(AudioFormat{0, 1, {}}, 16000));
  EXPECT_FALSE(AudioResampler::make(AudioFormat{44100.5, 1, {}}, 16000));
  EXPECT_FALSE(AudioResampler::make(AudioFormat{1e300, 1, {}}, 16000));
}

TEST(ScriptedMicrophoneTest, PacedDeviceHearsSilenceThenItsSound) {
  test::ScopedVirtualClock clock;
  ScriptedMicrophone::Script script;
  script.leadingSilenceFrames = 3000;
  script.sound.assign(2000, 0.5f);
  ScriptedMicrophone mic(script);
  auto engine = mic.makeEngine();
  EXPECT_EQ(engine->inputFormat().sampleRate, 16000);
  std::mutex m;
  std::vector<AudioBuffer> buffers;
  // The tap and the test body share `buffers`, so both take the lock.
  engine->installTap(1000, [&](AudioBuffer b) {
    std::lock_guard lock(m);
    buffers.push_back(std::move(b));
  });
  ASSERT_EQ(engine->start(), std::nullopt);
  EXPECT_TRUE(mic.engineRunning());
  clock->advance(500ms);  // 1000 frames every 62.5 ms: 8 buffers
  engine->stop();
  // Time goes on after stop(), so a buffer delivered late would make the count below more than 8.
  clock->advance(500ms);
  std::lock_guard lock(m);
  ASSERT_EQ(buffers.size(), 8u);
  std::vector<float> heard;
  // Joined into one run of 8000 samples: 3000 of leading silence, 2000 of sound, then 3000 of
  // silence once the sound has ended.
  for (const auto& b : buffers) heard.insert(heard.end(), b.samples.begin(), b.samples.end());
  EXPECT_EQ(std::count(heard.begin(), heard.begin() + 3000, 0.0f), 3000);
  EXPECT_EQ(std::count(heard.begin() + 3000, heard.begin() + 5000, 0.5f), 2000);
  EXPECT_EQ(std::count(heard.begin() + 5000, heard.end(), 0.0f), 3000);
  EXPECT_FALSE(mic.engineRunning());
}

TEST(ScriptedMicrophoneTest, PlaysAWavFileInItsOwnFormat) {
  test::ScopedVirtualClock clock;
  TempFolder dir;
  // 800 samples are 400 stereo frames, and 16384 / 32768 is the 0.5 expected below.
  ASSERT_TRUE(writeWav(dir.path() / "room.wav", WavAudio{8000, 2, std::vector<std::int16_t>(800, 16384)}));
  ScriptedMicrophone mic;
  ASSERT_TRUE(mic.playWav(dir.path() / "room.wav"));
  // A file that fails to load leaves the earlier sound in place, as the format checked next shows.
  EXPECT_FALSE(mic.playWav(dir.path() / "nothing.wav"));
  auto engine = mic.makeEngine();
  EXPECT_EQ(engine->inputFormat().sampleRate, 8000);
  EXPECT_EQ(engine->inputFormat().channels, 2);
  std::vector<float> first;
  engine->installTap(100, [&](AudioBuffer b) {
    if (first.empty()) first = b.samples;
  });
  ASSERT_EQ(engine->start(), std::nullopt);
  // 100 frames at 8 kHz last 12.5 ms, so 20 ms covers the first buffer, which holds 200 samples
  // over two channels.
  clock->advance(20ms);
  engine->stop();
  ASSERT_EQ(first.size(), 200u);
  EXPECT_EQ(first[0], 0.5f);
}

// SDL's own capture path, on its "dummy" driver, which needs no sound device.
TEST(SdlMicrophoneTest, DummyDriverCapturesBuffersOfTheAskedSize) {
  // SDL looks at this hint when its audio starts, so it is set before the microphone is made.
  SDL_SetHint(SDL_HINT_AUDIODRIVER, "dummy");
  SdlMicrophone mic;
  EXPECT_EQ(mic.recordPermission(), RecordPermission::granted);
  ASSERT_EQ(mic.configureSession(), std::nullopt) << SDL_GetError();
  EXPECT_EQ(mic.activateSession(), std::nullopt);
  auto engine = mic.makeEngine();
  const AudioFormat format = engine->inputFormat();
  ASSERT_TRUE(format.usable()) << format.description();

  std::mutex m;
  std::condition_variable cv;
  std::vector<AudioBuffer> buffers;
  engine->installTap(2048, [&](AudioBuffer b) {
    std::lock_guard lock(m);
    buffers.push_back(std::move(b));
    cv.notify_all();
  });
  ASSERT_EQ(engine->start(), std::nullopt);
  {
    // The lock is released at the end of this block, before stop(), so a tap callback that needs
    // the mutex can finish while the engine stops.
    std::unique_lock lock(m);
    // Capture runs in real time here; the 5 s are only a limit, and the wait ends as soon as two
    // buffers are in.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return buffers.size() >= 2; }));
  }
  engine->stop();
  std::lock_guard lock(m);
  EXPECT_EQ(buffers[0].frames(), 2048u);
  EXPECT_EQ(buffers[0].format.sampleRate, format.sampleRate);
  EXPECT_EQ(std::count(buffers[0].samples.begin(), buffers[0].samples.end(), 0.0f),
            static_cast<long>(buffers[0].samples.size()))
      << "the dummy driver hears digital silence";
}
