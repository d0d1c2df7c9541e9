// The screen encoder against the ffmpeg command line on the same frames: 600 frames of the
// synthetic screen (the moving pattern with its frame-number marker) at the phone's 1179 x 2556,
// from source buffer to access unit (scaling and turn included), upright (498 x 1080) and turned
// (1920 x 886). ffmpeg runs the same frames with the same preset, tune, profile, bitrate, VBV, GOP
// and thread count; the ratio is our total wall time over its, as the median of alternating rounds
// (TAVRO_BENCH_ROUNDS, 5 unless set).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include "Cast/CastWire.h"
#include "Platform/Broadcast/BroadcastSources.h"
#include "Platform/Storage/Files.h"
#include "Platform/Video/H264Compression.h"
#include "Platform/Video/PixelTransfer.h"
#include "TestHome.h"
#include "UlvoTavroBroadcast/ScreenEncoder.h"

using namespace tavro;

namespace {

constexpr int W = 1179, H = 2556, DISTINCT = 60, FRAMES = 600, FPS = 60;

struct Frames {
  std::vector<std::shared_ptr<PixelBuffer>> pictures;
  TempFolder folder{"screen-bench"};
  std::string raw;
};

Frames& frames() {
  static Frames* f = [] {
    auto* made = new Frames();
    Frames& out = *made;
    SyntheticScreen screen(W, H);
    out.raw = (out.folder.path() / "screen.nv12").string();
    std::ofstream file(out.raw, std::ios::binary);
    for (int i = 0; i < DISTINCT; ++i) {
      auto p = PixelBuffer::make(W, H);
      screen.draw(i, *p);
      file.write(reinterpret_cast<const char*>(p->luma.data()), static_cast<std::streamsize>(p->luma.size()));
      file.write(reinterpret_cast<const char*>(p->chroma.data()), static_cast<std::streamsize>(p->chroma.size()));
      out.pictures.push_back(std::move(p));
    }
    return made;
  }();
  return *f;
}

// The machine is shared, so its load drifts: ours and ffmpeg take turns within each round (which
// goes first alternates), a warm-up round is left out, and the figures are medians over the rounds.
int rounds() {
  const char* env = std::getenv("TAVRO_BENCH_ROUNDS");
  const int n = env ? std::atoi(env) : 0;
  return n > 0 ? n : 5;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ffmpeg's own time for the run (`-benchmark`'s rtime: from opening the encoder to the last
// packet, without the start of the process and the probing of the input), or the wall time around
// the command without it. The rtime line is logged at the info level.
// Also the bitrate x264 reports at the end of ffmpeg's run ("kb/s:"), to show both sides did
// the same work.
double ffmpegSeconds(int outW, int outH, bool turned, int kbps, int frameCount, double* kbpsOut = nullptr) {
  // ffmpeg turns after scaling, as our pipeline does: scale to the turned-back size, then transpose.
  const int sw = turned ? outH : outW, sh = turned ? outW : outH;
  char cmd[2048];
  std::snprintf(cmd, sizeof cmd,
                "ffmpeg -hide_banner -nostdin -nostats -loglevel info -benchmark -stream_loop %d -f rawvideo -pix_fmt nv12 "
                "-color_range pc -s %dx%d -r %d -i '%s' -vf 'scale=%d:%d:flags=bilinear:in_range=pc:out_range=pc%s,"
                "format=nv12' -color_range pc -c:v libx264 -preset superfast -tune zerolatency -profile:v high "
                "-b:v %dk -maxrate %dk -bufsize %dk -g %d -bf 0 -forced-idr 1 -threads 0 -f null - 2>&1",
                frameCount / DISTINCT - 1, W, H, FPS, frames().raw.c_str(), sw, sh, turned ? ",transpose=clock" : "",
                kbps, kbps * 3 / 2, kbps * 3 / 2, FPS);
  auto began = std::chrono::steady_clock::now();
  FILE* p = ::popen(cmd, "r");
  if (!p) return -1;
  char line[512];
  double rtime = -1;
  while (std::fgets(line, sizeof line, p)) {
    if (const char* at = std::strstr(line, "rtime=")) rtime = std::atof(at + 6);
    if (const char* at = std::strstr(line, "] kb/s:"); at && kbpsOut) *kbpsOut = std::atof(at + 7);
  }
  int rc = ::pclose(p);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  if (rc != 0) return -1;
  return rtime > 0 ? rtime : wall;
}

struct OurRun {
  double seconds = 0;
  std::vector<double> ms;  // source buffer to access unit, per frame
  std::uint64_t digest = 0xcbf29ce484222325ull;
  std::size_t bytes = 0;
  int width = 0, height = 0, kbps = 0;
};

OurRun runOurs(ImageOrientation orientation, int frameCount) {
  Frames& f = frames();
  OurRun run;
  ScreenEncoder e;
  std::chrono::steady_clock::time_point delivered;
  e.onAccessUnit = [&](Bytes b, bool, std::int64_t) {
    delivered = std::chrono::steady_clock::now();
    // FNV-1a over every access unit: a speed-up must not change a single byte of the output.
    run.bytes += b.size();
    for (std::uint8_t c : b) run.digest = (run.digest ^ c) * 0x100000001b3ull;
  };
  run.ms.reserve(static_cast<std::size_t>(frameCount));
  auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < frameCount; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    e.encode(f.pictures[static_cast<std::size_t>(i % DISTINCT)], 1'000'000 + i * 16'667LL, orientation);
    run.ms.push_back(std::chrono::duration<double, std::milli>(delivered - t0).count());
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  run.width = e.width();
  run.height = e.height();
  run.kbps = e.currentKbps();
  e.stop();
  return run;
}

void encode(benchmark::State& state, ImageOrientation orientation) {
  test::ScopedAppHome home;
  const bool turned = orientation != ImageOrientation::up;
  std::vector<double> ms, ours, theirs, ratios;
  double theirKbps = 0;
  OurRun last;
  bool sameOutput = true;
  for (auto _ : state) {
    // Warm-up: caches, the page cache of the raw file, the CPU's clocks.
    last = runOurs(orientation, FRAMES / 5);
    ffmpegSeconds(last.width, last.height, turned, last.kbps, FRAMES / 5);
    std::optional<std::uint64_t> digest;
    for (int r = 0; r < rounds(); ++r) {
      double theirsNow = 0;
      if (r % 2) theirsNow = ffmpegSeconds(last.width, last.height, turned, last.kbps, FRAMES, &theirKbps);
      OurRun run = runOurs(orientation, FRAMES);
      if (r % 2 == 0) theirsNow = ffmpegSeconds(run.width, run.height, turned, run.kbps, FRAMES, &theirKbps);
      if (digest && *digest != run.digest) sameOutput = false;
      digest = run.digest;
      ms.insert(ms.end(), run.ms.begin(), run.ms.end());
      ours.push_back(run.seconds);
      theirs.push_back(theirsNow);
      ratios.push_back(theirsNow > 0 ? run.seconds / theirsNow : -1);
      last = std::move(run);
    }
    benchmark::DoNotOptimize(last.digest);
  }
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) { return ms[static_cast<std::size_t>(p * static_cast<double>(ms.size() - 1))]; };
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p95_ms"] = pct(0.95);
  state.counters["p99_ms"] = pct(0.99);
  state.counters["ours_s"] = median(ours);
  state.counters["ffmpeg_s"] = median(theirs);
  // The median of the rounds' own ratios: each pairs two runs made under the same load.
  state.counters["ratio"] = median(ratios);
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["rounds"] = static_cast<double>(ratios.size());
  state.counters["cores"] = std::thread::hardware_concurrency();
  // Bits out over the frames' presentation time, ours and x264's own figure from ffmpeg.
  state.counters["ours_kbps"] = static_cast<double>(last.bytes) * 8 / 1000 / (FRAMES / static_cast<double>(FPS));
  state.counters["ffmpeg_kbps"] = theirKbps;
  char digest[17];
  std::snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(last.digest));
  state.SetLabel(std::to_string(last.width) + "x" + std::to_string(last.height) + " " + std::to_string(last.kbps) +
                 " kbps, output " + digest + (sameOutput ? "" : " (differs between rounds)"));
}

// The stages apart, per picture: the scale of the source onto the encoded size (upright) or its
// turned-back size (turned), the quarter turn of that picture, and x264 alone on a turned picture.
void scale(benchmark::State& state, int outW, int outH) {
  Frames& f = frames();
  auto transfer = PixelTransfer::create(std::make_shared<StripeWorkers>(static_cast<int>(state.range(0))));
  auto out = PixelBuffer::make(outW, outH);
  int i = 0;
  for (auto _ : state) {
    transfer->transfer(*f.pictures[static_cast<std::size_t>(i++ % DISTINCT)], *out);
    benchmark::DoNotOptimize(out->luma.data());
  }
}

void turn(benchmark::State& state) {
  auto rotation = PixelRotation::create(1, std::make_shared<StripeWorkers>(static_cast<int>(state.range(0))));
  auto in = PixelBuffer::make(886, 1920);
  auto out = PixelBuffer::make(1920, 886);
  for (auto _ : state) {
    rotation->rotate(*in, *out);
    benchmark::DoNotOptimize(out->luma.data());
  }
}

// The scale and the turn as the encoder runs them, fused stripe by stripe.
void scaleAndTurn(benchmark::State& state) {
  Frames& f = frames();
  auto workers = std::make_shared<StripeWorkers>(static_cast<int>(state.range(0)));
  auto transfer = PixelTransfer::create(workers);
  auto rotation = PixelRotation::create(1, workers);
  auto out = PixelBuffer::make(1920, 886);
  int i = 0;
  for (auto _ : state) {
    transfer->transfer(*f.pictures[static_cast<std::size_t>(i++ % DISTINCT)], *rotation, *out);
    benchmark::DoNotOptimize(out->luma.data());
  }
}

// x264 alone on pictures already scaled (and turned), at the encoder's size and bitrate.
void x264Only(benchmark::State& state, bool turned) {
  Frames& f = frames();
  const int w = turned ? 1920 : 498, h = turned ? 886 : 1080;
  auto transfer = PixelTransfer::create();
  auto rotation = PixelRotation::create(1);
  std::vector<std::shared_ptr<PixelBuffer>> ready;
  for (const auto& p : f.pictures) {
    auto out = PixelBuffer::make(w, h);
    if (turned)
      transfer->transfer(*p, *rotation, *out);
    else
      transfer->transfer(*p, *out);
    ready.push_back(std::move(out));
  }
  auto session = H264Compression::create({w, h, FPS, CastWire::bitrateKbps(w, h, FPS, 40000) * 1000, 0});
  std::size_t bytes = 0;
  std::int64_t pts = 1'000'000;
  int i = 0;
  for (auto _ : state) {
    session->encodeFrame(*ready[static_cast<std::size_t>(i++ % DISTINCT)], pts += 16'667, false,
                         [&](int, std::optional<H264Compression::Sample> s) { bytes += s ? s->data.size() : 0; });
  }
  benchmark::DoNotOptimize(bytes);
}

}  // namespace

// Argument: stripes.
BENCHMARK_CAPTURE(scale, upright, 498, 1080)->Arg(1)->Arg(StripeWorkers::suggested())->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(scale, turned, 886, 1920)->Arg(1)->Arg(StripeWorkers::suggested())->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(turn)->Arg(1)->Arg(StripeWorkers::suggested())->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(scaleAndTurn)->Arg(1)->Arg(StripeWorkers::suggested())->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(x264Only, upright, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(600);
BENCHMARK_CAPTURE(x264Only, turned, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(600);
BENCHMARK_CAPTURE(encode, upright, ImageOrientation::up)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(encode, turned, ImageOrientation::right)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
