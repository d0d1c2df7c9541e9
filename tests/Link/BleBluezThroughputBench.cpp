// Payload throughput of the central on BlueZ, through the stand-in BlueZ on a private bus, as a
// share of the attribute bytes per second the link model carries, beside the same figure over
// the simulated radio's own manager. Both run on the machine's clock with the same link, and the
// stand-in takes writes only as the simulated link's credits allow, so the share says how much
// of the link the BlueZ path (pacing, sockets, bus) leaves unused. The framing alone allows
// about 97 % (4 header bytes a packet, a partly filled last packet per message).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

#include "Link/BleCentral.h"
#include "Link/Wire.h"
#include "LinkEvents.h"
#include "Platform/Bluetooth/BluezCentralManager.h"
#include "Platform/Bluetooth/SimCentralManager.h"
#include "Platform/Bluetooth/SimRadio.h"
#include "Platform/Storage/UserDefaults.h"
#include "PrivateBus.h"
#include "TestHome.h"
#include "Tools/BluezStandIn/BluezStandIn.h"
#include "Tools/GlassesSim/GlassesSim.h"

using namespace tavro;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t MESSAGE = 16 * 1024;
constexpr std::size_t TOTAL = 2u << 20;
const LinkModel LINK{15ms, 64, 128};

enum class Path { simulatedRadio, bluez };

void linkShare(benchmark::State& state, Path path) {
  const int mtu = static_cast<int>(state.range(0));
  for (auto _ : state) {
    test::ScopedAppHome home;
    auto radio = SimRadio::make();
    std::unique_ptr<test::PrivateBus> bus;
    std::unique_ptr<BluezStandIn> standIn;
    GlassesSimOptions o;
    o.mtu = mtu;
    o.link = LINK;
    o.echo = false;
    o.record = false;
    GlassesSim glasses(radio->connect(), o);
    radio->remember(glasses.identifier());
    CentralManager::Factory factory = SimCentralManager::factory([radio] { return radio->connect(); });
    if (path == Path::bluez) {
      bus = std::make_unique<test::PrivateBus>();
      standIn = BluezStandIn::start(bus->address(), radio->connect());
      if (!standIn) {
        state.SkipWithError("no stand-in BlueZ");
        return;
      }
      standIn->remember(o.address, std::string("Ulvo"));
      factory = BluezCentralManager::factory(BluezOptions{bus->address(), LINK});
    }
    UserDefaults::standard().set(BleCentral::pinKey, glasses.identifier().upper());
    std::mutex lock;
    std::condition_variable moved;
    glasses.setOnMessage([&](const Framer::Message&) { moved.notify_all(); });
    auto events = std::make_shared<test::LinkEvents>();
    BleCentral central(factory);
    central.setListener(events);
    central.start();
    if (!events->waitForLine("up Ulvo " + std::to_string(mtu), 10s)) {
      state.SkipWithError("no link");
      return;
    }
    const Bytes message(MESSAGE, 0xA5);
    const auto keep = static_cast<std::int64_t>(2 * MESSAGE);  // at most three messages queued
    const auto start = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    while (glasses.receivedBytes() < TOTAL) {
      while (sent < TOTAL && central.backlog() < keep && central.send(Wire::ANSWER, message)) sent += MESSAGE;
      std::unique_lock guard(lock);
      moved.wait_for(guard, 1ms);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    const double payloadRate = static_cast<double>(glasses.receivedBytes()) / seconds;
    const double capacity = LINK.attributeBytesPerSecond(mtu);
    state.counters["payload_Bps"] = payloadRate;
    state.counters["capacity_Bps"] = capacity;
    state.counters["share_pct"] = 100.0 * payloadRate / capacity;
  }
}

}  // namespace

BENCHMARK_CAPTURE(linkShare, SimulatedRadio, Path::simulatedRadio)
    ->Arg(185)
    ->Arg(247)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(linkShare, Bluez, Path::bluez)
    ->Arg(185)
    ->Arg(247)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
