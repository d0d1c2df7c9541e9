// Frame time of a phone screen of 93 views, drawn at scale 2 (780 × 1688 pixels). Target: under
// 8 ms a frame on one core, so a phone-sized window stays smooth, also while the screen animates.
// The work is single-threaded; the CPU time reported is that of the one thread that builds, lays
// out and draws. The first frame is also measured with every text set afresh, as texts were set
// before they shared fits within an update (the reference); the program ends with the first
// frame's figure, the reference, their ratio and whether the first frame is under 8 ms.
//   taskset -c 3 build/release/tests/Platform/UI/tavro_ui_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Dispatch/VirtualClock.h"
#include "Platform/Storage/Files.h"
#include "Platform/UI/Drawing/ImageAssets.h"
#include "Platform/UI/Drawing/TextLayout.h"
#include "Platform/UI/Hosts/HeadlessHost.h"
#include "Platform/UI/UI.h"
#include "Tools/UiGallery/Gallery.h"

namespace tavro::ui {
namespace {

using namespace gallery::palette;
using gallery::heading;
using gallery::panel;

Element kv(const std::string& k, const std::string& v) {
  return HStack(VerticalAlignment::firstTextBaseline, 12,
                {Text(k).font(Font::system(14)).foregroundColor(dim()), Spacer(8),
                 Text(v)
                     .font(Font::system(14, FontWeight::medium))
                     .foregroundColor(ink())
                     .multilineTextAlignment(TextAlignment::trailing)})
      .padding(Edges::vertical, 7);
}

Element tile(const std::string& symbol, const std::string& label, bool active) {
  return VStack(8, {Image::system(symbol).font(Font::title2()).frame(FixedFrame{.height = 36}),
                    Text(label)
                        .font(Font::caption().weight(FontWeight::medium))
                        .lineLimit(2)
                        .minimumScaleFactor(0.8)
                        .multilineTextAlignment(TextAlignment::center)})
      .foregroundColor(active ? Color::dynamic(0xFFFFFF, 0x1A1500) : ink())
      .frame(FlexFrame{.maxWidth = infinity, .minHeight = 86})
      .background(active ? accent() : card(), RoundedRectangle(16))
      .overlay(RoundedRectangle(16).stroke(active ? Color::clear() : line(), 1));
}

Element row(const std::string& symbol, const std::string& title) {
  return HStack(VerticalAlignment::center, 12,
                {Image::system(symbol).foregroundColor(accent()).frame(FixedFrame{.width = 24}),
                 Text(title).foregroundColor(ink()), Spacer(),
                 Image::system("chevron.right")
                     .font(Font::footnote().weight(FontWeight::semibold))
                     .foregroundColor(dim())})
      .padding(16)
      .background(card(), RoundedRectangle(16))
      .overlay(RoundedRectangle(16).stroke(line(), 1));
}

// A home screen: header, status pill, a card of facts, cast and capture tiles, rows. `open` is
// the value the animated screen springs on: the card of facts grows and the pill's dot swells.
Element homeScreen(bool open = false) {
  Element header =
      ZStack(Alignment::top,
             {
                 VStack(6, {Image("gallery_mark").resizable().scaledToFit().frame(FixedFrame{.height = 64}),
                            Text("v1.0.0").font(Font::caption2()).foregroundColor(dim())})
                     .frame(FlexFrame{.maxWidth = infinity}),
                 HStack({Image::system("eyeglasses")
                             .font(Font::title3())
                             .foregroundColor(accent())
                             .frame(44, 44)
                             .background(card(), RoundedRectangle(12)),
                         Spacer(),
                         Image::system("gearshape")
                             .font(Font::title3())
                             .foregroundColor(ink())
                             .frame(44, 44)
                             .background(card(), RoundedRectangle(12))})
                     .padding(Edges::top, 6),
             })
          .padding(Edges::top, 8);
  Element pill = HStack(VerticalAlignment::center, 8,
                        {Circle().fill(accent()).frame(8, 8).scaleEffect(open ? 1.35 : 1),
                         Text("Connected to Ulvo One").font(Font::callout()).foregroundColor(ink()).lineLimit(2)})
                     .padding(Edges::horizontal, 14)
                     .padding(Edges::vertical, 9)
                     .background(Color::dynamic(0xEDEDF0, 0x1C1C1C), Capsule())
                     .padding(Edges::top, 4);
  return ScrollView(VStack(HorizontalAlignment::center, 0,
                           {
                               header,
                               pill,
                               heading("GLASSES"),
                               panel({kv("Battery", "87 %"), kv("Storage", "12.4 GB free"), kv("Firmware", "2.3.1"),
                                      kv("Name", "Ulvo One")},
                                     0)
                                   .padding(Edges::bottom, open ? 40 : 0),
                               heading("CAST"),
                               HStack(10, {tile("square.and.arrow.up", "Show glasses here", false),
                                           tile("stop.fill", "Stop", true)}),
                               heading("CAPTURE"),
                               HStack(10, {tile("circle.circle", "Photo", false), tile("circle.circle", "Video", false),
                                           tile("circle.circle", "AR photo", false),
                                           tile("circle.circle", "AR video", false)}),
                               HStack(10, {tile("square.grid.2x2", "Screenshot", false),
                                           tile("square.grid.2x2", "Recording", false),
                                           Element(Color::clear()).frame(FlexFrame{.maxWidth = infinity}),
                                           Element(Color::clear()).frame(FlexFrame{.maxWidth = infinity})})
                                   .padding(Edges::top, 10),
                               heading("CONNECTION"),
                               row("stethoscope", "Diagnostics"),
                               Spacer(40),
                           })
                        .padding(Edges::horizontal, 16))
      .background(page());
}

// The screen with one spring on a value: every change of `open` moves the views below the card.
struct AnimatedHome : View<AnimatedHome> {
  const bool* open = nullptr;
  explicit AnimatedHome(const bool& o) : open(&o) {}
  Element body() const { return homeScreen(*open).animation(Animation::spring(0.5, 0.3), *open); }
};

int countViews(Node* n) {
  int own = n->impl().role() != Role::none && n->impl().role() != Role::view ? 1 : 0;
  for (auto& c : n->children()) own += countViews(c.get());
  return own;
}

struct Fixture {
  TempFolder assets{"ui-bench"};
  std::unique_ptr<HeadlessHost> host;
  std::unique_ptr<RenderedImage> image;
  Fixture() {
    DispatchQueue::drainMain();
    gallery::writeSampleAsset(assets.path());
    ImageAssets::shared().setFolder(assets.path());
    host = std::make_unique<HeadlessHost>(homeScreen());
    host->update();
    image = std::make_unique<RenderedImage>(host->tree().size(), 2);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Drawing a settled screen: what a frame costs when only the picture changes.
void BM_DrawFrame(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    f.image->draw(f.host->tree(), Appearance::light);
    benchmark::ClobberMemory();
  }
  state.counters["views"] = countViews(f.host->root());
}
BENCHMARK(BM_DrawFrame)->Unit(benchmark::kMillisecond);

// Building the whole screen again, laying it out and drawing it: the frame after a change that
// reaches the root (a change deeper down rebuilds less). Texts that kept their words and style
// keep their measurements.
void BM_RebuildLayoutDraw(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    f.host->tree().setEnvironment([](EnvironmentValues&) {});
    f.host->update();
    f.image->draw(f.host->tree(), Appearance::dark);
    benchmark::ClobberMemory();
  }
  state.counters["views"] = countViews(f.host->root());
}
BENCHMARK(BM_RebuildLayoutDraw)->Unit(benchmark::kMillisecond);

// The first frame of a screen just pushed: every node new, every text measured afresh.
void BM_FirstFrame(benchmark::State& state) {
  auto& f = fixture();
  int views = 0;
  const std::uint64_t layoutsBefore = TextLayout::madeSoFar();
  for (auto _ : state) {
    HeadlessHost host(homeScreen());
    host.update();
    f.image->draw(host.tree(), Appearance::light);
    benchmark::ClobberMemory();
    views = countViews(host.root());
  }
  state.counters["views"] = views;
  // Text layouts set a frame.
  state.counters["layouts"] = benchmark::Counter(static_cast<double>(TextLayout::madeSoFar() - layoutsBefore),
                                                 benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FirstFrame)->Unit(benchmark::kMillisecond);

// The same first frame with every text set afresh: the reference for the first frame.
void BM_FirstFrameEveryTextAfresh(benchmark::State& state) {
  TextLayout::setSavings(false);
  BM_FirstFrame(state);
  TextLayout::setSavings(true);
}
BENCHMARK(BM_FirstFrameEveryTextAfresh)->Unit(benchmark::kMillisecond);

// A frame while the screen animates: the clock moves a sixtieth of a second, the whole screen is
// built again, laid out and drawn. The spring is turned round whenever it comes to rest, so every
// frame has views on their way.
void BM_AnimatedFrame(benchmark::State& state) {
  auto& f = fixture();
  auto clock = std::make_shared<VirtualClock>();
  auto previous = Clock::sharedPtr();
  Clock::setShared(clock);
  bool open = false;
  HeadlessHost host{AnimatedHome(open)};
  host.update();
  open = true;  // the next build sees the change
  int frames = 0;
  for (auto _ : state) {
    clock->advance(std::chrono::microseconds(16667));
    if (!host.tree().isAnimating() && frames > 0) open = !open;
    host.tree().setEnvironment([](EnvironmentValues&) {});
    host.update();
    f.image->draw(host.tree(), Appearance::light);
    benchmark::ClobberMemory();
    ++frames;
  }
  state.counters["views"] = countViews(host.root());
  state.counters["animating"] = host.tree().isAnimating() ? 1 : 0;
  Clock::setShared(previous);
}
BENCHMARK(BM_AnimatedFrame)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's median CPU time over its repetitions for the closing lines.
class Keeping final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        cpuMs[run.run_name.function_name] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> cpuMs;
};

}  // namespace
}  // namespace tavro::ui

int main(int argc, char** argv) {
  // Repetitions in a shuffled order, so that the first frame and its reference meet the same
  // conditions; the closing lines compare medians. Flags given on the command line come after
  // these and win.
  std::vector<char*> args{argv[0]};
  std::string repetitions = "--benchmark_repetitions=9", interleave = "--benchmark_enable_random_interleaving=true",
              medians = "--benchmark_report_aggregates_only=true";
  args.insert(args.end(), {repetitions.data(), interleave.data(), medians.data()});
  args.insert(args.end(), argv + 1, argv + argc);
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  tavro::ui::Keeping reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto first = reporter.cpuMs.find("BM_FirstFrame"), afresh = reporter.cpuMs.find("BM_FirstFrameEveryTextAfresh");
  if (first == reporter.cpuMs.end() || afresh == reporter.cpuMs.end()) return 0;
  constexpr double TARGET_MS = 8.0;
  std::printf("\nfirst frame %.2f ms, with every text set afresh %.2f ms (reference), ratio %.2f\n", first->second,
              afresh->second, first->second / afresh->second);
  const bool met = first->second < TARGET_MS;
  std::printf("target (first frame under %.0f ms): %s\n", TARGET_MS, met ? "met" : "NOT met");
  return met ? 0 : 1;
}
