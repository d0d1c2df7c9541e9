/*
 * Checks how write credits are spent and refilled, with every instant passed in as an argument, so
 * no clock is involved.
 */
#include <gtest/gtest.h>

#include "Platform/Bluetooth/WritePacer.h"

using namespace tavro;
using namespace std::chrono_literals;

namespace {

const Instant T0 = Instant{} + 10s;

}  // namespace

TEST(WritePacer, OpensWithAFullWindowAndRefillsAtConnectionEvents) {
  WritePacer pacer(LinkModel{15ms, 6, 12});
  pacer.start(T0);
  int taken = 0;
  while (pacer.take(T0)) ++taken;
  EXPECT_EQ(taken, 12);
  EXPECT_EQ(pacer.nextRefill(T0), T0 + 15ms);

  struct Case {
    Duration at;
    int available;
  };
  // Credits come back whole at each event, never beyond the window.
  for (auto [at, available] : {Case{14ms, 0}, Case{15ms, 6}, Case{29ms, 6}, Case{30ms, 12}, Case{500ms, 12}}) {
    // A fresh pacer for each instant, emptied at T0: six credits return at 15 ms and six more at
    // 30 ms.
    WritePacer p(LinkModel{15ms, 6, 12});
    p.start(T0);
    while (p.take(T0)) {
    }
    EXPECT_EQ(p.available(T0 + at), available) << toMs(at) << " ms";
  }
}

TEST(WritePacer, TakesTheLinkModelWithinItsBounds) {
  WritePacer pacer(LinkModel{1ms, 0, 0});
  EXPECT_EQ(pacer.model(), (LinkModel{LinkModel::MIN_INTERVAL, 1, 1}));
  pacer.start(T0);
  EXPECT_TRUE(pacer.take(T0));
  EXPECT_FALSE(pacer.take(T0));
  // Events stay on the grid that began at T0: after 20 ms the next is at 30, not 35.
  EXPECT_EQ(pacer.nextRefill(T0 + 20ms), T0 + 30ms);
  EXPECT_TRUE(pacer.take(T0 + 15ms));
}
