// Framing cost of carrying 1 MB: the sender's offer, the writer's poll and the receiver's accept,
// in messages the queue can hold (polled between offers). Printed as bytes per second.
#include <benchmark/benchmark.h>

#include "Link/Framer.h"
#include "Link/Wire.h"

using namespace tavro;

static void BM_FramerOneMegabyte(benchmark::State& state) {
  const int mtu = static_cast<int>(state.range(0));
  const std::size_t messageBytes = static_cast<std::size_t>(state.range(1));
  const std::size_t total = 1u << 20;
  Bytes message(messageBytes);
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 31);
  Framer sender, receiver;
  std::size_t delivered = 0;
  for (auto _ : state) {
    for (std::size_t sent = 0; sent < total; sent += messageBytes) {
      sender.offer(Wire::ANSWER, message, mtu);
      while (auto pkt = sender.poll()) {
        if (auto m = receiver.accept(*pkt)) delivered += m->payload.size();
      }
    }
  }
  benchmark::DoNotOptimize(delivered);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(total));
  state.counters["packets_per_msg"] = static_cast<double>((messageBytes + Wire::budget(mtu) - 1) / Wire::budget(mtu));
}
BENCHMARK(BM_FramerOneMegabyte)->Args({185, 16384})->Args({247, 16384})->Args({185, 160000})->Args({247, 200000});

BENCHMARK_MAIN();
