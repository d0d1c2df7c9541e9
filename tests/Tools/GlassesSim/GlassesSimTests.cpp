/*
 * Tests the simulated glasses without the protocol on top: they echo, record and count what the
 * phone sends, and queue what they send themselves. Messages go from `central` over the simulated
 * radio to the glasses, and what comes back is read from `events` after run() has moved the
 * virtual clock. Much of it turns on the framer's bound of 1024 packets, so several tests choose
 * an MTU of 23, where a packet carries 16 payload bytes and the sizes are easy to count. The last
 * tests read the simulator's command line and need no link.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "BleFixture.h"
#include "Link/Wire.h"
#include "Tools/GlassesSim/GlassesSimArgs.h"

using namespace tavro;
using namespace std::chrono_literals;

namespace {

class GlassesSimTest : public test::BleFixture {};

// Runs `body`, ending the program when it has not returned after `limit` of real time: glasses
// whose queue never goes idle keep the virtual clock from settling, so the test would hang.
template <class F>
void finishesWithin(std::chrono::seconds limit, F body) {
  std::mutex lock;
  std::condition_variable finished;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock guard(lock);
    // The predicate is needed because the body may finish before this thread starts to wait, in
    // which case the notification alone would be missed.
    if (!finished.wait_for(guard, limit, [&] { return done; })) {
      std::fprintf(stderr, "%s: still running after %lld s\n",
                   ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                   static_cast<long long>(limit.count()));
      // The test's own thread is stuck and cannot be joined or unwound, so the process ends at
      // once without running destructors.
      std::_Exit(1);
    }
  });
  body();
  {
    std::lock_guard guard(lock);
    done = true;
  }
  finished.notify_one();
  // The thread uses the lock, the condition and the flag by reference, so it must have ended
  // before they go out of scope.
  watchdog.join();
}

// The glasses' line to the radio, through which a test also writes to them directly, as a phone
// that keeps to no queue bound of its own would.
class TappedConnection final : public RadioConnection {
 public:
  explicit TappedConnection(std::shared_ptr<RadioConnection> inner) : inner_(std::move(inner)) {}
  // Keeps a copy for writeMessage() and hands the receiver on, so normal traffic still reaches the
  // glasses. writeMessage() can therefore be used only after the glasses have set theirs.
  void setReceiver(Receiver receiver) override {
    receiver_ = receiver;
    inner_->setReceiver(std::move(receiver));
  }
  void send(RadioMessage message) override { inner_->send(std::move(message)); }
  void close() override { inner_->close(); }

  // One message cut into packets of `budget` bytes, written to the down characteristic.
  void writeMessage(std::uint8_t op, std::uint16_t seq, const Bytes& payload, std::size_t budget) {
    // For 40 bytes and a budget of 16 this makes packets of 16, 16 and 8 bytes, the first flagged
    // F_FIRST and the last F_LAST. A payload that fits into one packet gets both flags; an empty
    // one writes nothing.
    for (std::size_t at = 0; at < payload.size(); at += budget) {
      Bytes packet{op, 0};
      if (at == 0) packet[1] |= Wire::F_FIRST;
      if (at + budget >= payload.size()) packet[1] |= Wire::F_LAST;
      // Completes the four-byte header: op, flags, and the sequence number in big-endian order.
      // All packets of a message carry the same number.
      appendBE(packet, seq);
      packet.insert(packet.end(), payload.begin() + static_cast<std::ptrdiff_t>(at),
                    payload.begin() + static_cast<std::ptrdiff_t>(std::min(payload.size(), at + budget)));
      auto m = RadioMessage::of(RadioOp::written);
      m.service = Wire::service();
      m.characteristic = Wire::charDown();
      m.value = std::move(packet);
      receiver_(std::move(m));
    }
  }

 private:
  std::shared_ptr<RadioConnection> inner_;
  Receiver receiver_;
};

}  // namespace

TEST_F(GlassesSimTest, EchoesAndRecordsWhatThePhoneSends) {
  auto& g = upWithPinnedGlasses();
  EXPECT_TRUE(g.linked());
  EXPECT_TRUE(g.subscribed());
  EXPECT_EQ(g.mtu(), 185);
  central->send(Wire::SET, toBytes(R"({"brightness":3})"));
  // At an MTU of 185 a packet carries 178 payload bytes, so this takes three packets and tests
  // that they are joined again on both ways.
  central->send(Wire::PAD, Bytes(500, 0x5A));
  run(100ms);
  auto got = g.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].op, Wire::SET);
  EXPECT_EQ(got[1].payload, Bytes(500, 0x5A));
  EXPECT_EQ(g.receivedMessages(), 2u);
  // The JSON text is 16 bytes long. Payload bytes are counted, without the packet headers.
  EXPECT_EQ(g.receivedBytes(), 16u + 500u);
  auto back = events->takeMessages();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].op, Wire::PAD);
  EXPECT_EQ(back[1].payload, Bytes(500, 0x5A));
  EXPECT_EQ(g.pending(), 0u);
}

TEST_F(GlassesSimTest, WithoutEchoOrRecordItOnlyCounts) {
  // Echo and record are separate switches; with both off the counters are what remains to show
  // that the message came.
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
  // Removes the glasses that were never linked before the real ones are made. `unlinked` must not
  // be used after this.
  glasses.clear();
  GlassesSimOptions o;
  o.mtu = 23;  // 16 payload bytes a packet
  auto& g = upWithPinnedGlasses(o);
  EXPECT_FALSE(g.send(Wire::LOG, Bytes(16 * 1024 + 1, 1)));  // 1025 packets: never fits
  // Each message needs 1023 packets, so the three together exceed the 1024 that the framer holds.
  // They are still accepted, because each would fit by itself and can wait its turn.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(g.send(Wire::LOG, Bytes(16 * 1023, static_cast<std::uint8_t>(i))));
  EXPECT_GT(g.pending(), 0u);
  run(10s);
  auto got = events->takeMessages();
  ASSERT_EQ(got.size(), 3u);  // queued one after another, none cut short
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(got[static_cast<std::size_t>(i)].payload, Bytes(16 * 1023, static_cast<std::uint8_t>(i)));
  EXPECT_EQ(LinkLog::text().find("Framer"), std::string::npos);  // nothing refused, nothing orphaned
}

TEST_F(GlassesSimTest, EchoesAMessageThatTakesTheWholeQueue) {
  GlassesSimOptions o;
  o.mtu = 23;  // 16 payload bytes a packet: 16 KiB is 1024 packets, all that the framer holds
  auto& g = upWithPinnedGlasses(o);
  const Bytes big(16 * 1024, 7);
  finishesWithin(std::chrono::seconds(60), [&] {
    // A failing ASSERT leaves this lambda and not the test, so finishesWithin() still stops its
    // watchdog properly.
    ASSERT_TRUE(central->send(Wire::LOG, big));
    run(10s);
  });
  auto back = events->takeMessages();
  // A message that fills the queue exactly is the largest that can be echoed; it must wait for an
  // empty queue and not be dropped.
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].payload, big);
  EXPECT_EQ(g.pending(), 0u);
  EXPECT_EQ(LinkLog::text().find("Framer"), std::string::npos);
}

TEST_F(GlassesSimTest, DropsAnEchoThatCanNeverFitTheQueue) {
  GlassesSimOptions o;
  o.mtu = 23;
  // The glasses are built by hand here so that the tap sits between them and the radio. The
  // central's own queue would not let a message of 1025 packets through.
  auto tap = std::make_shared<TappedConnection>(radio->connect());
  glasses.push_back(std::make_unique<GlassesSim>(tap, o));
  auto& g = *glasses.back();
  radio->remember(g.identifier());
  // The pin has to be in place before the central starts, so that it looks for these glasses.
  pinInDefaults(g.identifier(), "Ulvo");
  startCentral();
  run(1s);
  ASSERT_TRUE(g.subscribed());
  // Clears the lines written while linking, because the log is compared in full below.
  LinkLog::clear();
  finishesWithin(std::chrono::seconds(60), [&] {
    tap->writeMessage(Wire::LOG, 0x0101, Bytes(16 * 1024 + 16, 9), 16);  // 1025 packets
    run(1s);
  });
  // The message itself arrived whole and counts; it is its echo that is given up, with one warning
  // and nothing left pending.
  EXPECT_EQ(g.receivedMessages(), 1u);
  EXPECT_EQ(g.pending(), 0u);
  EXPECT_EQ(test::logLinesOf("GlassesSim"),
            std::vector<std::string>{"W dropping LOG of 16400 bytes: 1025 packets, the queue holds 1024"});
  EXPECT_EQ(events->messageCount(), 0u);
  central->send(Wire::SET, Bytes(10, 1));  // the link carries on
  run(1s);
  EXPECT_EQ(events->messageCount(), 1u);
}

TEST_F(GlassesSimTest, ALostLinkForgetsHalfGatheredMessagesAndAdvertisesAgain) {
  auto& g = upWithPinnedGlasses();
  // 178 is what one packet carries at an MTU of 185, so the message needs five connection events
  // and is cut off by the drop below.
  central->send(Wire::STATE, Bytes(178 * 30, 3));  // 30 packets, 6 a connection event
  run(20ms);
  radio->dropLink(g.identifier(), std::nullopt);  // the link is lost with the message half there
  clock->settle();
  EXPECT_FALSE(g.linked());
  EXPECT_TRUE(g.received().empty());
  // Shows that some packets had reached the glasses, without which there would be nothing half
  // gathered to forget.
  EXPECT_GT(radio->stats(g.identifier()).packetsToPeripheral, 0);
  run(3s);  // the central retries, the glasses advertise again
  ASSERT_TRUE(central->ready());
  central->send(Wire::STATE, Bytes(200, 4));
  run(100ms);
  auto got = g.received();
  // One message with exactly the new payload: the packets from before the loss were neither kept
  // nor joined to it.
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
  // One --name sets both the device's name and the name in its advert.
  EXPECT_EQ(a->options.localName, "Ulvo Lab");
  EXPECT_EQ(formatAddress(a->options.address), "C0:11:22:33:44:55");
  EXPECT_EQ(a->options.mtu, 247);
  EXPECT_EQ(a->options.rssi, -70);
  // The link model takes interval, packets and credits in that order, from three separate options.
  EXPECT_EQ(a->options.link, (LinkModel{30ms, 8, 16}));
  EXPECT_FALSE(a->options.echo);
  EXPECT_EQ(a->recordPath, "/tmp/rec.bin");
}

TEST(GlassesSimArgsTest, RefusesBadOptions) {
  // Numbers just outside their range, such as 22 and 518 around the 23 to 517 of an MTU, stand
  // beside text that is no number, a short address, an option without its value, an empty path and
  // an unknown option. Each must also leave a message in `error`.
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
