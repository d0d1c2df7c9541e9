/*
 * Checks how messages are cut into numbered packets, queued, and joined again on the other side.
 * Outgoing tests call offer() and then poll() or the queue counters; incoming ones feed accept()
 * with packets built by hand, and the round trip joins both halves. A packet is the type, the
 * flags, a two-byte sequence number and then the body. Shedding, refusals and dropped chunks are
 * also checked through their log lines, so the log has to be empty when a test starts.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <thread>

#include "Link/Framer.h"
#include "Link/Wire.h"
#include "LogLines.h"
#include "Platform/Log/LinkLog.h"

using namespace tavro;

namespace {

// The bytes step by 7 and repeat only after 256, so chunks that are lost or swapped show up when
// the joined bytes are compared.
Bytes payload(std::size_t n, std::uint8_t seed = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// Builds a packet without the Framer, so accept() can be given sequences that offer() would not
// produce. Flag 1 marks the first packet and 2 the last; 3 is a whole message in one packet and 0
// a middle one.
Bytes packet(std::uint8_t op, std::uint8_t flags, std::uint16_t seq, const Bytes& body = {}) {
  Bytes p;
  p.reserve(4 + body.size());
  p.push_back(op);
  p.push_back(flags);
  appendBE(p, seq);
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

int logCount(const std::string& needle) {
  return test::countInLog(needle);
}

// Reads the number high byte first, so the bytes 2 and 1 give 513. The packet must hold at least
// its four header bytes.
std::uint16_t seqOf(const Bytes& p) {
  return static_cast<std::uint16_t>(p[2] << 8 | p[3]);
}

class FramerTest : public ::testing::Test {
 protected:
  // The log is shared by the whole process, so lines left by an earlier test would spoil the
  // counts.
  void SetUp() override { LinkLog::clear(); }
  Framer f;
};

}  // namespace

// At MTU 23 a packet carries 16 bytes of body, so 40 bytes become 16 + 16 + 8. All three packets
// share one sequence number, which counts messages and not packets.
TEST_F(FramerTest, CutsAMessageIntoPacketsOfTheBudget) {
  Bytes p = payload(40);
  f.offer(Wire::STATE, p, 23);
  std::vector<Bytes> pkts;
  while (auto x = f.poll()) pkts.push_back(*x);
  ASSERT_EQ(pkts.size(), 3u);
  const std::uint8_t flags[] = {1, 0, 2};
  const std::size_t sizes[] = {16, 16, 8};
  Bytes joined;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pkts[i][0], Wire::STATE);
    EXPECT_EQ(pkts[i][1], flags[i]);
    EXPECT_EQ(seqOf(pkts[i]), 1);
    EXPECT_EQ(pkts[i].size() - 4, sizes[i]);
    joined.insert(joined.end(), pkts[i].begin() + 4, pkts[i].end());
  }
  EXPECT_EQ(joined, p);
}

TEST_F(FramerTest, PacketCountsAtTheBudgetEdges) {
  // budget 178 at MTU 185
  const std::pair<std::size_t, std::size_t> cases[] = {{0, 1}, {1, 1}, {178, 1}, {179, 2}, {356, 2}, {357, 3}};
  for (auto [n, want] : cases) {
    // A new Framer for each case keeps the sequence number at 1 and the packet count to this
    // message alone.
    Framer fr;
    fr.offer(Wire::HELLO, payload(n), 185);
    EXPECT_EQ(fr.queuedPackets(), want) << n;
    auto last = fr.peek();
    if (n == 0) {
      // An empty message still needs one packet, header only, marked as both first and last.
      EXPECT_EQ(*last, packet(Wire::HELLO, 3, 1));
      EXPECT_EQ(fr.queuedBytes(), 4);
    }
  }
}

TEST_F(FramerTest, SequenceStartsAtOneWrapsAndSurvivesReset) {
  f.offer(Wire::PING, {}, 185);
  EXPECT_EQ(seqOf(*f.poll()), 1);
  // Polling after each offer keeps the queue empty, so neither shedding nor the hard cap can
  // interfere with the count. After 65535 the 16-bit number goes to 0, which is used like any
  // other.
  for (int i = 2; i <= 65535; ++i) f.offer(Wire::PING, {}, 185), (void)f.poll();
  f.offer(Wire::PING, {}, 185);
  EXPECT_EQ(seqOf(*f.poll()), 0);
  for (int i = 1; i <= 5; ++i) f.offer(Wire::PING, {}, 185), (void)f.poll();
  // A reset between links keeps the count: the next message is the sixth after the wrap.
  f.reset();
  f.offer(Wire::PING, {}, 185);
  EXPECT_EQ(seqOf(*f.poll()), 6);
}

TEST_F(FramerTest, ShedsTheOldestSheddablePacketFrom512On) {
  f.offer(Wire::STATE, {}, 185);
  f.offer(Wire::AUDIO, payload(10), 185);  // the only sheddable packet, second in the queue
  for (int i = 0; i < 510; ++i) f.offer(Wire::STATE, {}, 185);
  ASSERT_EQ(f.queuedPackets(), 512u);
  std::int64_t before = f.queuedBytes();
  f.offer(Wire::FINAL, {}, 185);
  EXPECT_EQ(f.queuedPackets(), 512u);
  EXPECT_EQ(f.droppedAudio(), 1);
  // The shed packet took 14 bytes, 4 of header and 10 of audio; the new one adds a bare header of
  // 4.
  EXPECT_EQ(f.queuedBytes(), before - 14 + 4);
  EXPECT_EQ(logCount("W Framer: shedding audio to stay live (1 dropped)"), 1);
  // The audio packet is gone; the first STATE is still at the head.
  EXPECT_EQ((*f.poll())[0], Wire::STATE);
  // Audio was second in the queue, so this poll would have returned it had it not been shed.
  EXPECT_NE((*f.poll())[0], Wire::AUDIO);
}

TEST_F(FramerTest, ShedsTheOldestOfSeveralSheddablePackets) {
  f.offer(Wire::AUDIO, payload(10), 185);  // oldest
  f.offer(Wire::STATE, {}, 185);
  f.offer(Wire::SAY, payload(20), 185);
  f.offer(Wire::AUDIO, payload(30), 185);  // newest
  for (int i = 0; i < 508; ++i) f.offer(Wire::STATE, {}, 185);
  ASSERT_EQ(f.queuedPackets(), 512u);
  // Each of the two offers finds 512 packets waiting and sheds one. Age decides, not type: the
  // audio of 10 bytes goes first, then the SAY of 20.
  f.offer(Wire::FINAL, {}, 185);
  f.offer(Wire::FINAL, {}, 185);
  EXPECT_EQ(f.droppedAudio(), 2);
  std::vector<std::size_t> sheddableLeft;
  while (auto p = f.poll()) {
    if (Wire::isSheddable((*p)[0])) sheddableLeft.push_back(p->size() - 4);
  }
  EXPECT_EQ(sheddableLeft, std::vector<std::size_t>{30}) << "the two oldest went first";
}

TEST_F(FramerTest, RefusesAtTheHardCapNamingTheType) {
  // FINAL is not sheddable, so nothing makes room beyond 512 and the queue grows to its hard cap.
  for (int i = 0; i < 1024; ++i) f.offer(Wire::FINAL, {}, 185);
  ASSERT_EQ(f.queuedPackets(), 1024u);
  std::int64_t bytes = f.queuedBytes();
  f.offer(Wire::STATE, {}, 185);
  EXPECT_EQ(f.queuedPackets(), 1024u);
  EXPECT_EQ(f.queuedBytes(), bytes);
  EXPECT_EQ(logCount("W Framer: queue full (1024) — refusing STATE"), 1);
  // Each packet of a longer message is refused on its own.
  f.offer(Wire::ANSWER, payload(16 * 3), 23);
  // 48 bytes at 16 a packet are three packets, hence three refusals.
  EXPECT_EQ(logCount("queue full (1024) — refusing ANSWER"), 3);
}

TEST_F(FramerTest, ShedWarningEveryFiftyShedsOnly) {
  for (int i = 0; i < 511; ++i) f.offer(Wire::STATE, {}, 185);
  // The first audio packet brings the queue to 512 and sheds nothing; the other 101 each shed one.
  // Warnings come at the 1st, 51st and 101st shed.
  for (int i = 0; i < 102; ++i) f.offer(Wire::AUDIO, {}, 185);  // each one sheds the previous one
  EXPECT_EQ(f.droppedAudio(), 101);
  EXPECT_EQ(logCount("shedding audio to stay live ("), 3);
  EXPECT_EQ(logCount("(1 dropped)"), 1);
  EXPECT_EQ(logCount("(51 dropped)"), 1);
  EXPECT_EQ(logCount("(101 dropped)"), 1);
}

TEST_F(FramerTest, ReassemblyCases) {
  // Three bytes are less than a header, so the packet is dropped without a log line.
  EXPECT_FALSE(f.accept(Bytes{1, 3, 0}));
  EXPECT_EQ(LinkLog::text(), "");

  // A single-packet message passes while an unfinished one with its number waits.
  EXPECT_FALSE(f.accept(packet(Wire::LOG, 1, 7, toBytes("ab"))));
  // A message complete in one packet does not touch the unfinished ones, so the LOG with the same
  // number 7 can still be finished.
  auto single = f.accept(packet(Wire::SYS, 3, 7, toBytes("{}")));
  ASSERT_TRUE(single);
  EXPECT_EQ(single->op, Wire::SYS);
  auto finished = f.accept(packet(Wire::LOG, 2, 7, toBytes("cd")));
  ASSERT_TRUE(finished);
  EXPECT_EQ(toText(finished->payload), "abcd");

  // Orphans are dropped with a warning.
  EXPECT_FALSE(f.accept(packet(Wire::AUDIO, 0, 513, toBytes("x"))));
  // 513 has different high and low bytes; read the wrong way round it would be logged as 258.
  EXPECT_FALSE(f.accept(packet(Wire::AUDIO, 2, 513, toBytes("x"))));
  EXPECT_EQ(logCount("W Framer: orphan chunk seq=513 AUDIO"), 2);

  // A second first packet starts the message again.
  f.accept(packet(Wire::CFG, 1, 9, toBytes("old")));
  f.accept(packet(Wire::CFG, 1, 9, toBytes("new")));
  EXPECT_EQ(toText(f.accept(packet(Wire::CFG, 2, 9, toBytes("!")))->payload), "new!");

  // Interleaved messages are both whole; the type comes from the last packet.
  f.accept(packet(Wire::HELLO, 1, 20, toBytes("A1")));
  f.accept(packet(Wire::SYS, 1, 21, toBytes("B1")));
  auto a = f.accept(packet(Wire::CAM_ACK, 2, 20, toBytes("A2")));
  auto b = f.accept(packet(Wire::SYS, 2, 21, toBytes("B2")));
  // Parts are matched by number alone: this message began as HELLO and is delivered as CAM_ACK.
  EXPECT_EQ(a->op, Wire::CAM_ACK);
  EXPECT_EQ(toText(a->payload), "A1A2");
  EXPECT_EQ(toText(b->payload), "B1B2");
}

TEST_F(FramerTest, ResetForgetsQueueAndPartials) {
  f.offer(Wire::STATE, payload(100), 23);
  f.accept(packet(Wire::LOG, 1, 3, toBytes("a")));
  f.reset();
  EXPECT_FALSE(f.poll());
  EXPECT_EQ(f.queuedBytes(), 0);
  EXPECT_TRUE(f.isEmpty());
  // The first part was forgotten by the reset, so a continuation from before it is an orphan and
  // cannot be joined to a message of the next link.
  EXPECT_FALSE(f.accept(packet(Wire::LOG, 0, 3, toBytes("b"))));
  EXPECT_EQ(logCount("orphan chunk seq=3 LOG"), 1);
}

TEST_F(FramerTest, RoundTripAtEveryMtu) {
  std::mt19937 rng(7);
  for (int mtu : {23, 185, 247, 517}) {
    Framer out, in;
    // Sizes up to what the queue holds in one offer at MTU 23 (under 1024 packets).
    for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 500u, 4096u, 16000u}) {
      Bytes p = payload(n, static_cast<std::uint8_t>(rng()));
      // The 16000 bytes make 1000 packets at MTU 23. That is past the shedding threshold of 512,
      // so the message only arrives whole because ANSWER is not sheddable.
      out.offer(Wire::ANSWER, p, mtu);
      std::optional<Framer::Message> got;
      while (auto pkt = out.poll()) {
        EXPECT_LE(pkt->size(), static_cast<std::size_t>(Wire::budget(mtu) + 4));
        auto m = in.accept(*pkt);
        if (m) {
          // Only the last packet may deliver the message, and only once.
          EXPECT_FALSE(got);
          got = m;
        }
      }
      ASSERT_TRUE(got) << mtu << " " << n;
      EXPECT_EQ(got->payload, p);
    }
  }
}

// Reassembly is bounded: outside input cannot make the phone gather without end.
TEST_F(FramerTest, OversizedMessageIsDroppedAndItsRestSwallowed) {
  Bytes chunk(500, 0x41);
  f.accept(packet(Wire::LOG, 1, 5, chunk));
  std::size_t gathered = 500;
  // Ends at 1049000 bytes, after 2098 chunks; the last of them is the first to cross the bound of
  // 1048576.
  while (gathered <= Framer::maxMessageBytes) {
    EXPECT_FALSE(f.accept(packet(Wire::LOG, 0, 5, chunk)));
    gathered += 500;
  }
  EXPECT_EQ(logCount("W Framer: message seq=5 LOG over 1048576 bytes — dropped"), 1);
  // The rest of a dropped message is swallowed quietly, so one oversized message costs one warning
  // and not one for every chunk still to come.
  for (int i = 0; i < 10; ++i) f.accept(packet(Wire::LOG, 0, 5, chunk));
  EXPECT_FALSE(f.accept(packet(Wire::LOG, 2, 5, chunk)));
  EXPECT_EQ(logCount("orphan"), 0);
  EXPECT_EQ(f.unfinishedMessages(), 0u);
  // A message just under the bound still arrives.
  Framer g;
  // The two parts add up to exactly maxMessageBytes, so the bound itself is still accepted.
  Bytes big(Framer::maxMessageBytes - 100, 0x42);
  g.accept(packet(Wire::LOG, 1, 6, big));
  auto done = g.accept(packet(Wire::LOG, 2, 6, Bytes(100, 0x43)));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->payload.size(), Framer::maxMessageBytes);
}

TEST_F(FramerTest, TooManyUnfinishedMessagesDropsTheOldest) {
  for (std::uint16_t s = 0; s < Framer::maxUnfinished; ++s) f.accept(packet(Wire::AUDIO, 1, s, toBytes("x")));
  EXPECT_EQ(f.unfinishedMessages(), Framer::maxUnfinished);
  // The 65th unfinished message pushes out number 0, the oldest. Its last packet is then an
  // orphan, while 1 and 1000 can still be finished.
  f.accept(packet(Wire::AUDIO, 1, 1000, toBytes("y")));
  EXPECT_EQ(f.unfinishedMessages(), Framer::maxUnfinished);
  EXPECT_EQ(logCount("W Framer: dropping unfinished message seq=0 AUDIO (64 unfinished)"), 1);
  EXPECT_FALSE(f.accept(packet(Wire::AUDIO, 2, 0, toBytes("z"))));
  EXPECT_EQ(logCount("orphan chunk seq=0 AUDIO"), 1);
  EXPECT_TRUE(f.accept(packet(Wire::AUDIO, 2, 1, toBytes("z"))));
  EXPECT_TRUE(f.accept(packet(Wire::AUDIO, 2, 1000, toBytes("z"))));
  // Replacing a first packet of a waiting number does not count as a new message.
  Framer g;
  for (std::uint16_t s = 0; s < Framer::maxUnfinished; ++s) g.accept(packet(Wire::AUDIO, 1, s, {}));
  LinkLog::clear();
  g.accept(packet(Wire::AUDIO, 1, 3, {}));
  EXPECT_EQ(logCount("dropping unfinished"), 0);
}

TEST_F(FramerTest, ConcurrentSendersKeepEachMessageContiguousAndOrdered) {
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      // The 200 messages make 600 packets, above the shedding threshold but below the cap of 1024,
      // so none is lost as long as these types are not sheddable.
      for (int i = 0; i < 50; ++i) f.offer(static_cast<std::uint8_t>(Wire::PARTIAL + t), payload(40), 23);
    });
  }
  for (auto& s : senders) s.join();
  std::uint16_t lastSeq = 0;
  int messages = 0;
  while (auto p = f.poll()) {
    if ((*p)[1] & Wire::F_FIRST) {
      // Numbers must rise by one in queue order, and every later packet must carry the number of
      // the last first packet. Two senders mixed together would break one of these checks.
      EXPECT_EQ(seqOf(*p), static_cast<std::uint16_t>(lastSeq + 1));
      lastSeq = seqOf(*p);
      ++messages;
    } else {
      EXPECT_EQ(seqOf(*p), lastSeq);
    }
  }
  EXPECT_EQ(messages, 200);
}
