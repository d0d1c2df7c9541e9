// Home with every section (glasses card, cast and capture tiles, assistant, display and sound,
// power) over a session that is up, built again, laid out and drawn at scale 2 (780 × 1688
// pixels): the frame after a change that reaches Home's root. Target: under 8 ms on one core.
// And the app's start: from nothing to the window's first drawn frame, as the program does it
// (the launch, the scene's objects, the window), on SDL's dummy display unless one is given.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "App/UlvoTavroApp.h"
#include "HomeFixture.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Storage/Files.h"
#include "Platform/System/Application.h"
#include "Platform/UI/Drawing/RenderedImage.h"
#include "Platform/UI/Hosts/Window.h"
#include "TestHome.h"

namespace tavro {
namespace {

// The tests' own fixture, driven by hand: a session pinned to silent simulated glasses, up, with
// a status report in, Home shown at phone size.
class HomeFrame : public test::HomeFixture {
 public:
  void TestBody() override {}
  void prepare() {
    SetUp();
    upWithSilentGlasses();
    showHome(ui::PHONE_SIZE);
    report({{"battery", 82},
            {"charging", false},
            {"freeBytes", 23085449216},
            {"device", "Ulvo One"},
            {"rom", "2.3.1"},
            {"wakeWord", "Ulvo"},
            {"dsp", true},
            {"brightness", 60},
            {"volume", 40},
            {"runOn", "phone"},
            {"canPower", true}});
    host->settleAnimations();
    host->update();
  }
  void finish() { TearDown(); }
  ui::HeadlessHost& screen() { return *host; }
};

// One frame: Home's root rebuilt (a change of environment reaches every view), laid out and drawn.
// Out of line, so a profiler can count frames by it.
[[gnu::noinline]] void homeFrame(ui::HeadlessHost& host, ui::RenderedImage& image) {
  host.tree().setEnvironment([](ui::EnvironmentValues&) {});
  host.update();
  image.draw(host.tree(), ui::Appearance::light);
}

void BM_HomeRebuildLayoutDraw(benchmark::State& state) {
  HomeFrame f;
  f.prepare();
  ui::HeadlessHost& host = f.screen();
  ui::RenderedImage image(host.tree().size(), 2);
  for (auto _ : state) {
    homeFrame(host, image);
    benchmark::ClobberMemory();
  }
  state.counters["texts"] = static_cast<double>(host.findAll(ui::Query::byRole(ui::Role::text)).size());
  f.finish();
}
BENCHMARK(BM_HomeRebuildLayoutDraw)->Unit(benchmark::kMillisecond);

// One start per process: the session, the launch and the window are the process's own, so a
// second round would measure a warm start.
void BM_StartToFirstFrame(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) setenv("SDL_VIDEODRIVER", "dummy", 1);
  test::ScopedAppHome home;
  setenv("ULVO_RADIO_SOCKET", (home.path() / "radio.sock").c_str(), 1);
  // The launch looks for cast glasses: on loopback only, and with no system bus to ask.
  setenv("ULVO_LAN", "loopback", 1);
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (home.path() / "no-system-bus").string()).c_str(), 1);
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    UlvoTavroApp app;
    app.delegate().didFinishLaunching(Application::shared());
    ui::Window window(app.body());
    if (!window.isOpen()) {
      state.SkipWithError("no window");
      break;
    }
    while (window.framesDrawn() == 0 && window.runOnce(std::chrono::milliseconds(1))) {
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    window.quit();
  }
}
BENCHMARK(BM_StartToFirstFrame)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavro

BENCHMARK_MAIN();
