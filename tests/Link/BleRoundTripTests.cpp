/*
 * Sends a megabyte through the central to simulated glasses and back at three MTUs, all in one
 * process on the fixture's clock, then compares both directions and checks the radio's credit and
 * size counters.
 */
#include <gtest/gtest.h>

#include "BleFixture.h"
#include "RoundTrip.h"

using namespace tavro;
using namespace std::chrono_literals;

namespace {

class BleRoundTrip : public test::BleFixture, public ::testing::WithParamInterface<int> {};

}  // namespace

TEST_P(BleRoundTrip, AMegabyteEachWayArrivesWhole) {
  const int mtu = GetParam();
  GlassesSimOptions o;
  o.mtu = mtu;
  o.link.packetsPerInterval = 64;
  o.link.credits = 128;
  auto& g = addGlasses(o);
  radio->remember(g.identifier());
  pinInDefaults(g.identifier(), "Ulvo");
  events->setLogMessages(false);
  startCentral();
  run(1s);
  ASSERT_TRUE(central->ready());
  ASSERT_EQ(central->mtu(), mtu);

  test::RoundTrip trip(mtu);
  const auto deadline = clock->now() + 10min;
  // Sending and echoing end at different times, so the loop goes on until both are complete. Each
  // pass queues what the central accepts, then runs one connection interval so that packets move
  // and credits return. If progress stops, the deadline ends the loop and the comparisons below
  // fail.
  while ((!trip.done() || events->messagesSeen() < trip.messages()) && clock->now() < deadline) {
    trip.sendWhatFits(*central);
    run(o.link.interval);
  }
  EXPECT_TRUE(trip.matches(g.received()));            // phone to glasses, byte for byte
  EXPECT_TRUE(trip.matches(events->takeMessages()));  // and back as notifications
  auto stats = radio->stats(g.identifier());
  EXPECT_EQ(stats.writesWithoutCredit, 0);
  EXPECT_EQ(stats.oversizeWrites, 0);
  EXPECT_EQ(stats.notifyWithoutCredit, 0);
  EXPECT_EQ(stats.oversizeNotifications, 0);
  EXPECT_GT(stats.creditStalls, 0);  // the pump ran out of credits and waited for the link
  EXPECT_EQ(central->backlog(), 0);
  EXPECT_EQ(centralLog().size(), 4u);  // nothing refused, nothing orphaned
}

INSTANTIATE_TEST_SUITE_P(Mtus, BleRoundTrip, ::testing::Values(23, 185, 517),
                         [](const auto& info) { return "mtu" + std::to_string(info.param); });
