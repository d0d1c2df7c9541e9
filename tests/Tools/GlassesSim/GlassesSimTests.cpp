#include <gtest/gtest.h>

#include "BleFixture.h"
#include "Link/Wire.h"
#include "Tools/GlassesSim/GlassesSimArgs.h"

using namespace tavro;
using namespace std::chrono_literals;

namespace {

class GlassesSimTest : public test::BleFixture {};

}  // namespace

TEST_F(GlassesSimTest, EchoesAndRecordsWhatThePhoneSends) {
  auto& g = upWithPinnedGlasses();
  EXPECT_TRUE(g.linked());
  EXPECT_TRUE(g.subscribed());
  EXPECT_EQ(g.mtu(), 185);
  central->send(Wire::SET, toBytes(R"({"brightness":3})"));
  central->send(Wire::PAD, Bytes(500, 0x5A));
  run(100ms);
  auto got = g.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].op, Wire::SET);
  EXPECT_EQ(got[1].payload, Bytes(500, 0x5A));
  EXPECT_EQ(g.receivedMessages(), 2u);
  EXPECT_EQ(g.receivedBytes(), 16u + 500u);
  auto back = events->takeMessages();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].op, Wire::PAD);
  EXPECT_EQ(back[1].payload, Bytes(500, 0x5A));
  EXPECT_EQ(g.pending(), 0u);
}

TEST_F(GlassesSimTest, WithoutEchoOrRecordItOnlyCounts) {
  GlassesSimOptions o;
  o.echo = false;
  o.record = false;
  auto& g = upWithPinnedGlasses(o);
  central->send(Wire::SET, Bytes(10, 1));
  run(100ms);
  EXPECT_EQ(g.receivedMessages(), 1u);
  EXPECT_TRUE(g.received().empty());
  EXPECT_EQ(events->messageCount(), 0u);
}

TEST_F(GlassesSimTest, SendsItsOwnMessagesWithinWhatTheQueueHolds) {
  auto& unlinked = addGlasses();
  EXPECT_FALSE(unlinked.send(Wire::SYS, toBytes("{}")));  // no phone yet
  glasses.clear();
  GlassesSimOptions o;
  o.mtu = 23;  // 16 payload bytes a packet
  auto& g = upWithPinnedGlasses(o);
  EXPECT_FALSE(g.send(Wire::LOG, Bytes(16 * 1024, 1)));  // 1024 packets: never fits
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(g.send(Wire::LOG, Bytes(16 * 1023, static_cast<std::uint8_t>(i))));
  EXPECT_GT(g.pending(), 0u);
  run(10s);
  auto got = events->takeMessages();
  ASSERT_EQ(got.size(), 3u);  // queued one after another, none cut short
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(got[static_cast<std::size_t>(i)].payload, Bytes(16 * 1023, static_cast<std::uint8_t>(i)));
  EXPECT_EQ(LinkLog::text().find("Framer"), std::string::npos);  // nothing refused, nothing orphaned
}

TEST_F(GlassesSimTest, ALostLinkForgetsHalfGatheredMessagesAndAdvertisesAgain) {
  auto& g = upWithPinnedGlasses();
  central->send(Wire::STATE, Bytes(178 * 30, 3));  // 30 packets, 6 a connection event
  run(20ms);
  radio->dropLink(g.identifier(), std::nullopt);  // the link is lost with the message half there
  clock->settle();
  EXPECT_FALSE(g.linked());
  EXPECT_TRUE(g.received().empty());
  EXPECT_GT(radio->stats(g.identifier()).packetsToPeripheral, 0);
  run(3s);  // the central retries, the glasses advertise again
  ASSERT_TRUE(central->ready());
  central->send(Wire::STATE, Bytes(200, 4));
  run(100ms);
  auto got = g.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, Bytes(200, 4));
}

TEST(GlassesSimArgsTest, ReadsTheCommandLine) {
  const char* argv[] = {"ulvo-glasses-sim",
                        "--radio",
                        "/tmp/r.sock",
                        "--name",
                        "Ulvo Lab",
                        "--address",
                        "c0:11:22:33:44:55",
                        "--mtu",
                        "247",
                        "--rssi",
                        "-70",
                        "--interval-ms",
                        "30",
                        "--packets",
                        "8",
                        "--credits",
                        "16",
                        "--no-echo",
                        "--record",
                        "/tmp/rec.bin"};
  std::string error;
  auto a = GlassesSimArgs::parse(static_cast<int>(std::size(argv)), argv, &error);
  ASSERT_TRUE(a) << error;
  EXPECT_EQ(a->radioPath, "/tmp/r.sock");
  EXPECT_EQ(a->options.name, "Ulvo Lab");
  EXPECT_EQ(a->options.localName, "Ulvo Lab");
  EXPECT_EQ(formatAddress(a->options.address), "C0:11:22:33:44:55");
  EXPECT_EQ(a->options.mtu, 247);
  EXPECT_EQ(a->options.rssi, -70);
  EXPECT_EQ(a->options.link, (LinkModel{30ms, 8, 16}));
  EXPECT_FALSE(a->options.echo);
  EXPECT_EQ(a->recordPath, "/tmp/rec.bin");
}

TEST(GlassesSimArgsTest, RefusesBadOptions) {
  const std::vector<std::vector<const char*>> cases = {
      {"--mtu", "22"},    {"--mtu", "518"},       {"--mtu", "x"}, {"--interval-ms", "14"}, {"--interval-ms", "31"},
      {"--packets", "0"}, {"--address", "C0:11"}, {"--radio"},    {"--record", ""},        {"--credits", "-1"},
      {"--wat"},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv = {"ulvo-glasses-sim"};
    argv.insert(argv.end(), c.begin(), c.end());
    std::string error;
    EXPECT_FALSE(GlassesSimArgs::parse(static_cast<int>(argv.size()), argv.data(), &error)) << c[0];
    EXPECT_FALSE(error.empty());
  }
}
