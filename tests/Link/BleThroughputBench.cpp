// Payload throughput of the central over the simulated radio, with messages of 16 KiB, as a share
// of the attribute bytes per second the link model carries (MTU − 3 bytes a packet). The packet
// header costs 4 bytes of every packet and a message's last packet is only partly filled, so the
// framing alone allows about 97 %; the pump must not waste link time beyond that.
//
// "virtual" runs on the virtual clock: the share counts connection events exactly. "real" runs
// the same transfer on the machine's clock, where every readiness event must be handled before the
// next connection event for no slot to go unused.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

#include "Link/BleCentral.h"
#include "Link/Wire.h"
#include "LinkEvents.h"
#include "Platform/Bluetooth/SimCentralManager.h"
#include "Platform/Bluetooth/SimRadio.h"
#include "Platform/Storage/UserDefaults.h"
#include "TestClock.h"
#include "TestHome.h"
#include "Tools/GlassesSim/GlassesSim.h"

using namespace tavro;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t MESSAGE = 16 * 1024;

struct Transfer {
  double linkSeconds = 0;
  std::uint64_t payload = 0;
};

// Moves `total` bytes from the phone to the glasses; `wait` lets time pass until the glasses
// report progress (advancing the virtual clock, or waiting on the real one).
template <class Wait>
Transfer transfer(BleCentral& central, GlassesSim& glasses, std::size_t total, Clock& clock, Wait&& wait) {
  const Bytes message(MESSAGE, 0xA5);
  const std::int64_t keep = 2 * static_cast<std::int64_t>(MESSAGE);  // at most three messages queued
  const Instant start = clock.now();
  std::size_t sent = 0;
  while (glasses.receivedBytes() < total) {
    while (sent < total && central.backlog() < keep && central.send(Wire::ANSWER, message)) sent += MESSAGE;
    wait();
  }
  return {std::chrono::duration<double>(clock.now() - start).count(), glasses.receivedBytes()};
}

GlassesSimOptions options(int mtu, LinkModel link) {
  GlassesSimOptions o;
  o.mtu = mtu;
  o.link = link;
  o.echo = false;
  o.record = false;
  return o;
}

void report(benchmark::State& state, const Transfer& t, int mtu, const LinkModel& link) {
  state.SetIterationTime(t.linkSeconds);
  const double payloadRate = static_cast<double>(t.payload) / t.linkSeconds;
  const double capacity = link.attributeBytesPerSecond(mtu);
  state.counters["payload_Bps"] = payloadRate;
  state.counters["capacity_Bps"] = capacity;
  state.counters["share_pct"] = 100.0 * payloadRate / capacity;
}

void BM_LinkShareVirtualClock(benchmark::State& state) {
  const int mtu = static_cast<int>(state.range(0));
  const LinkModel link;  // 6 packets every 15 ms
  for (auto _ : state) {
    test::ScopedVirtualClock clock;
    test::ScopedAppHome home;
    auto radio = SimRadio::make();
    GlassesSim glasses(radio->connect(), options(mtu, link));
    radio->remember(glasses.identifier());
    UserDefaults::standard().set(BleCentral::pinKey, glasses.identifier().upper());
    BleCentral central(SimCentralManager::factory([radio] { return radio->connect(); }));
    central.start();
    clock->advance(1s);
    if (!central.ready()) state.SkipWithError("no link");
    auto t = transfer(central, glasses, 4u << 20, *clock, [&] { clock->advance(link.interval); });
    report(state, t, mtu, link);
  }
}

void BM_LinkShareRealClock(benchmark::State& state) {
  const int mtu = static_cast<int>(state.range(0));
  const LinkModel link{15ms, 64, 128};  // a faster link keeps the run short
  for (auto _ : state) {
    test::ScopedAppHome home;
    auto radio = SimRadio::make();
    GlassesSim glasses(radio->connect(), options(mtu, link));
    std::mutex lock;
    std::condition_variable moved;
    glasses.setOnMessage([&](const Framer::Message&) { moved.notify_all(); });
    radio->remember(glasses.identifier());
    UserDefaults::standard().set(BleCentral::pinKey, glasses.identifier().upper());
    auto events = std::make_shared<test::LinkEvents>();
    BleCentral central(SimCentralManager::factory([radio] { return radio->connect(); }));
    central.setListener(events);
    central.start();
    if (!events->waitForLine("up Ulvo " + std::to_string(mtu), 5000ms)) state.SkipWithError("no link");
    auto t = transfer(central, glasses, 2u << 20, Clock::shared(), [&] {
      std::unique_lock guard(lock);
      moved.wait_for(guard, 1ms);
    });
    report(state, t, mtu, link);
  }
}

}  // namespace

BENCHMARK(BM_LinkShareVirtualClock)->Arg(185)->Arg(247)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinkShareRealClock)->Arg(185)->Arg(247)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
