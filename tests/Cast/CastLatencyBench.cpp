// How long a picture takes from the glasses' capture to the phone's screen, in release builds:
// the simulated glasses' sender (synthetic screen with the frame-number marker, the broadcast's
// H.264 encoder, TCP on loopback) into the phone's receiver (parser, picture path, decoder,
// conversion for the screen), against a reference run of the same encoder and decoder back to
// back in one thread with no transport, parser or receiver in between. Counters: median and p95
// latency in ms, the time to the first picture, and the ratio of the medians.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "Cast/CastReceiver.h"
#include "CastNetSupport.h"
#include "CastStreams.h"
#include "LoopbackListener.h"
#include "Platform/Broadcast/BroadcastSources.h"
#include "Platform/Video/H264Compression.h"
#include "Platform/Video/H264Decompression.h"
#include "Platform/Video/VideoFormat.h"
#include "Tools/GlassesSim/GlassesCast.h"

using namespace tavro;
using namespace std::chrono_literals;

namespace {

constexpr int W = 1280, H = 720, FPS = 30, PICTURES = 240;

double percentile(const std::vector<double>& v, double p) {
  return GlassesCastReport::percentile(v, p);
}

class TimingSink final : public VideoSink {
 public:
  void show(DecodedPicture p) override {
    const std::int64_t at = hostClockUs();
    auto n = test::frameNumberOf(p);
    std::lock_guard lock(mutex);
    if (n) shown.emplace_back(*n, at);
  }
  void clear() override {}
  std::mutex mutex;
  std::vector<std::pair<int, std::int64_t>> shown;
};

double referenceMedianMs = 0;

// The encoder and decoder alone: capture, encode, decode and convert, one picture at a time.
void BM_BareCodec(benchmark::State& state) {
  std::vector<double> ms;
  for (auto _ : state) {
    H264Compression::Settings s{W, H, FPS, 6'000'000, 0};
    auto enc = H264Compression::create(s);
    SyntheticScreen screen(W, H);
    auto pic = enc->makeInputBuffer();
    std::unique_ptr<H264Decompression> dec;
    PictureToBgra bgra;
    std::vector<std::uint8_t> pixels;
    int stride = 0;
    for (int i = 0; i < PICTURES; ++i) {
      const std::int64_t t0 = hostClockUs();
      screen.draw(i, *pic);
      enc->encodeFrame(*pic, t0, false, [&](int status, std::optional<H264Compression::Sample> sample) {
        if (status != 0 || !sample) return;
        if (!dec)
          dec = H264Decompression::create(
              VideoFormatDescription::makeAvcC(sample->parameterSets[0], sample->parameterSets[1], 4));
        dec->decode(sample->data.data(), sample->data.size(), [&](const PictureView& v) {
          bgra.convert(v, pixels, stride);
          ms.push_back(static_cast<double>(hostClockUs() - t0) / 1000.0);
        });
      });
    }
  }
  referenceMedianMs = percentile(ms, 0.5);
  state.counters["median_ms"] = referenceMedianMs;
  state.counters["p95_ms"] = percentile(ms, 0.95);
}
BENCHMARK(BM_BareCodec)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GlassesToPhone(benchmark::State& state) {
  test::ScopedLoopbackLan lan;
  std::vector<double> ms;
  double firstMs = 0;
  for (auto _ : state) {
    GlassesCastOptions o;
    o.width = W;
    o.height = H;
    o.fps = FPS;
    o.videoPort = test::LoopbackListener::closedPort();
    o.audioPort = test::LoopbackListener::closedPort();
    auto sink = std::make_shared<TimingSink>();
    CastReceiver::Options ro;
    ro.videoPort = o.videoPort;
    ro.audioPort = o.audioPort;
    ro.sink = sink;
    ro.audioOutput = [] {
      return std::unique_ptr<AudioOutput>(new ManualAudioOutput(std::make_shared<ManualAudioOutput::Record>()));
    };
    auto rx = CastReceiver::make(ro);
    rx->start("127.0.0.1");
    std::this_thread::sleep_for(50ms);
    std::optional<long long> t0;
    GlassesCast glasses(o, [&](const std::string& line) {
      long long at = 0;
      if (std::sscanf(line.c_str(), "cast: sending to 127.0.0.1 (%*dx%*d, %*d fps, frame 0 at %lld us)", &at) == 1)
        t0 = at;
    });
    const std::int64_t asked = hostClockUs();
    glasses.send("127.0.0.1");
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard lock(sink->mutex);
        if (sink->shown.size() >= static_cast<std::size_t>(PICTURES)) break;
      }
      std::this_thread::sleep_for(5ms);
    }
    glasses.stop();
    rx->stop();
    std::lock_guard lock(sink->mutex);
    if (!t0 || sink->shown.empty()) {
      state.SkipWithError("no pictures arrived");
      return;
    }
    firstMs = static_cast<double>(sink->shown.front().second - asked) / 1000.0;
    for (auto [frame, at] : sink->shown) ms.push_back((static_cast<double>(at) - (*t0 + frame * (1e6 / FPS))) / 1000.0);
  }
  state.counters["median_ms"] = percentile(ms, 0.5);
  state.counters["p95_ms"] = percentile(ms, 0.95);
  state.counters["first_picture_ms"] = firstMs;
  if (referenceMedianMs > 0) state.counters["vs_bare_codec"] = percentile(ms, 0.5) / referenceMedianMs;
}
BENCHMARK(BM_GlassesToPhone)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
