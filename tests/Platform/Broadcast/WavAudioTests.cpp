/*
 * Writes small WAV files into a temporary folder and reads them back through `makeWavAudio`, first
 * directly and then through a broadcast host on a virtual clock. The sound is a ramp in which
 * every sample tells its frame and channel, so a lost, repeated or swapped sample shows at its
 * exact place. A last test feeds in damaged or unsupported files, each of which has to give no
 * source.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <string_view>
#include <vector>

#include "Platform/Broadcast/BroadcastHost.h"
#include "Platform/Broadcast/BroadcastSources.h"
#include "Platform/Storage/Files.h"
#include "TestClock.h"

using namespace tavro;
using namespace tavro::test;

namespace fs = std::filesystem;

namespace {

constexpr int FRAMES = 2500;  // not a whole number of buffers: the loop turns mid-buffer
constexpr int BUFFER = 1024;

// The ramp in the file: frame i is (i, -1 - i), so a sample tells its frame and its channel.
std::int16_t rampAt(int frame, int channel) {
  // The left channel is never negative and the right always is: frame 3 gives 3 and -4. All 2500
  // frames fit into 16 bits.
  return static_cast<std::int16_t>(channel == 0 ? frame : -1 - frame);
}

// Low byte first, as WAV files store numbers: 1000 becomes E8 03. Bits above the lower 16 are
// dropped.
void put16(std::vector<std::uint8_t>& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  // The low half goes first, so 48000 (BB80 in hex) becomes 80 BB 00 00.
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}
void tag(std::vector<std::uint8_t>& b, std::string_view t) {
  b.insert(b.end(), t.begin(), t.end());
}

// A WAV file byte by byte: a format chunk and a data chunk of `data`, whose declared size is
// `declared` when given.
struct WavBytes {
  // The defaults describe a file that plays: format 1 is integer PCM. A test changes single fields
  // to break it.
  std::uint16_t format = 1;
  std::uint16_t channels = 2;
  std::uint32_t rate = 48000;
  std::uint16_t bits = 16;
  std::vector<std::uint8_t> data;
  std::optional<std::uint32_t> declared;

  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> b;
    tag(b, "RIFF");
    // This size counts everything after itself: 4 bytes for "WAVE", 24 for the format chunk and 8
    // for the head of the data chunk make 36, then the samples.
    put32(b, static_cast<std::uint32_t>(36 + data.size()));
    tag(b, "WAVE");
    tag(b, "fmt ");
    put32(b, 16);
    put16(b, format);
    put16(b, channels);
    put32(b, rate);
    // Bytes per second, 192000 for the defaults; the next field is the size of one frame, 4 bytes.
    put32(b, rate * channels * bits / 8);
    put16(b, static_cast<std::uint16_t>(channels * bits / 8));
    put16(b, bits);
    tag(b, "data");
    put32(b, declared.value_or(static_cast<std::uint32_t>(data.size())));
    b.insert(b.end(), data.begin(), data.end());
    return b;
  }
};

std::vector<std::uint8_t> rampData(int frames) {
  std::vector<std::uint8_t> d;
  for (int i = 0; i < frames; ++i) {
    // The cast keeps the bit pattern of negative samples: -1 is written as FF FF.
    for (int c = 0; c < 2; ++c) put16(d, static_cast<std::uint16_t>(rampAt(i, c)));
  }
  return d;
}

void save(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  // The stream is a temporary that closes at the end of the statement, so the file is complete on
  // return. An existing file is replaced, which lets one name serve many cases.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The interleaved samples of an audio buffer.
std::vector<std::int16_t> samplesOf(const SampleBuffer& s) {
  // The bytes are copied as they are, so the values are right only on a little-endian machine,
  // like the format the source declares.
  std::vector<std::int16_t> out(s.data->size() / 2);
  std::memcpy(out.data(), s.data->data(), out.size() * 2);
  return out;
}

// Checks that `got` continues the ramp from frame `from` (wrapping at the file's end).
void expectRamp(const std::vector<std::int16_t>& got, int from, const std::string& what) {
  for (std::size_t i = 0; i < got.size(); ++i) {
    const int frame = (from + static_cast<int>(i / 2)) % FRAMES;
    // Stops at the first wrong sample, but leaves only this function, not the calling test. An
    // empty `got` passes.
    ASSERT_EQ(got[i], rampAt(frame, static_cast<int>(i % 2))) << what << ", sample " << i;
  }
}

// Keeps the app audio the host hands over.
class RecordingHandler final : public BroadcastSampleHandler {
 public:
  void broadcastStarted() override {}
  void broadcastPaused() override {}
  void broadcastResumed() override {}
  void broadcastFinished() override {}
  void processSampleBuffer(const SampleBuffer& sample, SampleBufferType type) override {
    // The lock guards the list between the host's calls and the test's reads, which get a copy.
    std::lock_guard g(m_);
    if (type == SampleBufferType::audioApp) app_.push_back(sample);
  }
  std::vector<SampleBuffer> app() {
    std::lock_guard g(m_);
    return app_;
  }

 private:
  std::mutex m_;
  std::vector<SampleBuffer> app_;
};

class WavAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WavBytes ramp;
    ramp.data = rampData(FRAMES);
    save(file(), ramp.bytes());
  }
  fs::path file() const { return dir_.path() / "ramp.wav"; }

 private:
  TempFolder dir_;
};

}  // namespace

TEST_F(WavAudioTest, PlaysTheFileAsItIsInWholeBuffersAndLoopsToTheStart) {
  auto source = makeWavAudio(file(), BUFFER);
  ASSERT_TRUE(source);
  const PcmDescription f = source->format();
  EXPECT_EQ(f.sampleRate, 48000);
  EXPECT_EQ(f.formatID, PcmDescription::LINEAR_PCM);
  EXPECT_EQ(f.formatFlags, PcmDescription::FLAG_PACKED) << "signed integers, little-endian, interleaved";
  EXPECT_EQ(f.bitsPerChannel, 16u);
  EXPECT_EQ(f.channelsPerFrame, 2u);
  EXPECT_EQ(source->framesPerBuffer(), BUFFER);

  // Five buffers: the third turns at frame 2500 back to frame 0, the fifth is past the turn.
  for (int b = 0; b < 5; ++b) {
    // The buffers start at frames 0, 1024, 2048, 572 and 1596. The third takes the last 452 frames
    // of the file and then 572 from its start, without a gap or padding.
    std::optional<SampleBuffer> s = source->next();
    ASSERT_TRUE(s) << "buffer " << b;
    ASSERT_TRUE(s->format && s->data);
    EXPECT_EQ(s->format->channelsPerFrame, 2u);
    EXPECT_EQ(s->numSamples, BUFFER);
    // 1024 frames of two channels at two bytes each: 4096 bytes, also for a buffer that crosses
    // the end of the file.
    ASSERT_EQ(s->data->size(), std::size_t(BUFFER) * 2 * 2);
    expectRamp(samplesOf(*s), (b * BUFFER) % FRAMES, "buffer " + std::to_string(b));
  }
}

TEST_F(WavAudioTest, TheHostHandsItOverABufferPerBufferLengthWithRisingTimes) {
  ScopedVirtualClock clock;
  auto handler = std::make_shared<RecordingHandler>();
  {
    BroadcastHost::Sources sources;
    sources.app = makeWavAudio(file(), BUFFER);
    ASSERT_TRUE(sources.app);
    BroadcastHost host(handler, std::move(sources));
    const std::int64_t startUs = hostClockUs();
    host.start();
    // The sixth buffer is due at 128 ms and a seventh only at 149 ms.
    clock->advance(std::chrono::milliseconds(130));  // six buffers of 21.33 ms
    host.finish();
    ASSERT_TRUE(host.waitEnded(std::chrono::milliseconds(5000)));

    const std::vector<SampleBuffer> got = handler->app();
    ASSERT_EQ(got.size(), 6u);
    const std::int64_t periodUs = 1'000'000LL * BUFFER / 48000;  // 21333
    for (std::size_t i = 0; i < got.size(); ++i) {
      // `ptsUs` is optional, so it has to be checked before it is read below.
      ASSERT_TRUE(got[i].ptsUs);
      // Stamped with the time of its first frame: one buffer before it is handed over.
      EXPECT_NEAR(static_cast<double>(*got[i].ptsUs - startUs), static_cast<double>(i * periodUs), 1.0 + i) << i;
      if (i > 0) {
        EXPECT_GT(*got[i].ptsUs, *got[i - 1].ptsUs);
      }
      expectRamp(samplesOf(got[i]), static_cast<int>(i * BUFFER) % FRAMES, "buffer " + std::to_string(i));
    }
  }
}

TEST_F(WavAudioTest, AFileThatDoesNotPlayGivesNoSource) {
  // The folder itself is private to the fixture and is reached through the ramp file's path.
  const fs::path dir = file().parent_path();
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  // Starts from a valid file of 16 frames and lets `change` spoil it, so the refusal comes down to
  // that one change.
  auto with = [](auto change) {
    WavBytes w;
    w.data = rampData(16);
    change(w);
    return w.bytes();
  };
  const Case cases[] = {
      {"empty", {}},
      {"not RIFF",
       [] {
         std::vector<std::uint8_t> b(64, 0);
         std::memcpy(b.data(), "RIFX", 4);
         return b;
       }()},
      {"header cut short",
       [&] {
         auto b = with([](WavBytes&) {});
         // Cuts inside the format chunk: 12 bytes of file header, 8 of chunk header and 10 of its
         // 16 bytes remain.
         b.resize(30);
         return b;
       }()},
      {"8-bit", with([](WavBytes& w) { w.bits = 8; })},
      {"float", with([](WavBytes& w) { w.format = 3, w.bits = 32; })},
      {"no channels", with([](WavBytes& w) { w.channels = 0; })},
      {"data longer than the file", with([](WavBytes& w) { w.declared = 1'000'000; })},
      {"no data", with([](WavBytes& w) { w.data.clear(); })},
      {"less than a frame", with([](WavBytes& w) { w.data.resize(2); })},
  };
  for (const Case& c : cases) {
    // Each case overwrites the same file.
    const fs::path f = dir / "bad.wav";
    save(f, c.bytes);
    EXPECT_FALSE(makeWavAudio(f)) << c.what;
  }
  EXPECT_FALSE(makeWavAudio(dir / "missing.wav"));
  EXPECT_FALSE(makeWavAudio(dir)) << "a folder";
}
