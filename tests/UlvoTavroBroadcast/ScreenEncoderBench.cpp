// The screen encoder against the ffmpeg command line on the same frames: 600 frames of the
// synthetic screen (the moving pattern with its frame-number marker) at the phone's 1179 x 2556,
// from source buffer to access unit (scaling and turn included), upright (498 x 1080) and turned
// (1920 x 886). ffmpeg runs the same frames with the same preset, tune, profile, bitrate, VBV, GOP
// and thread count; the ratio is our total wall time over its.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "Cast/CastWire.h"
#include "Platform/Broadcast/BroadcastSources.h"
#include "Platform/Storage/Files.h"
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

double ffmpegSeconds(int outW, int outH, bool turned, int kbps) {
  // ffmpeg turns after scaling, as our pipeline does: scale to the turned-back size, then transpose.
  const int sw = turned ? outH : outW, sh = turned ? outW : outH;
  char cmd[2048];
  std::snprintf(cmd, sizeof cmd,
                "ffmpeg -hide_banner -nostdin -loglevel error -benchmark -stream_loop %d -f rawvideo -pix_fmt nv12 "
                "-color_range pc -s %dx%d -r %d -i '%s' -vf 'scale=%d:%d:flags=bilinear:in_range=pc:out_range=pc%s,"
                "format=nv12' -color_range pc -c:v libx264 -preset superfast -tune zerolatency -profile:v high "
                "-b:v %dk -maxrate %dk -bufsize %dk -g %d -bf 0 -x264-params forced-idr=1 -threads 0 -f null - 2>&1",
                FRAMES / DISTINCT - 1, W, H, FPS, frames().raw.c_str(), sw, sh, turned ? ",transpose=clock" : "", kbps,
                kbps * 3 / 2, kbps * 3 / 2, FPS);
  auto began = std::chrono::steady_clock::now();
  FILE* p = ::popen(cmd, "r");
  if (!p) return -1;
  char line[512];
  double rtime = -1;
  while (std::fgets(line, sizeof line, p)) {
    if (const char* at = std::strstr(line, "rtime=")) rtime = std::atof(at + 6);
  }
  int rc = ::pclose(p);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  if (rc != 0) return -1;
  return rtime > 0 ? std::max(rtime, wall) : wall;
}

void encode(benchmark::State& state, ImageOrientation orientation) {
  test::ScopedAppHome home;
  Frames& f = frames();
  std::vector<double> ms;
  double ours = 0, theirs = 0;
  int w = 0, h = 0, kbps = 0;
  for (auto _ : state) {
    ScreenEncoder e;
    std::chrono::steady_clock::time_point delivered;
    std::size_t bytes = 0;
    e.onAccessUnit = [&](Bytes b, bool, std::int64_t) {
      delivered = std::chrono::steady_clock::now();
      bytes += b.size();
    };
    ms.clear();
    auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < FRAMES; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      e.encode(f.pictures[static_cast<std::size_t>(i % DISTINCT)], 1'000'000 + i * 16'667LL, orientation);
      ms.push_back(std::chrono::duration<double, std::milli>(delivered - t0).count());
    }
    ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    w = e.width();
    h = e.height();
    kbps = e.currentKbps();
    e.stop();
    benchmark::DoNotOptimize(bytes);
    theirs = ffmpegSeconds(w, h, orientation != ImageOrientation::up, kbps);
  }
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) { return ms[static_cast<std::size_t>(p * (ms.size() - 1))]; };
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p95_ms"] = pct(0.95);
  state.counters["p99_ms"] = pct(0.99);
  state.counters["ours_s"] = ours;
  state.counters["ffmpeg_s"] = theirs;
  state.counters["ratio"] = theirs > 0 ? ours / theirs : -1;
  state.counters["cores"] = std::thread::hardware_concurrency();
  state.SetLabel(std::to_string(w) + "x" + std::to_string(h) + " " + std::to_string(kbps) + " kbps");
}

}  // namespace

BENCHMARK_CAPTURE(encode, upright, ImageOrientation::up)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(encode, turned, ImageOrientation::right)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
