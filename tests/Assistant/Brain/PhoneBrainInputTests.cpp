/*
 * Feeds the assistant packets, samples and signals by hand and reads the effect from its state,
 * its log and the outbox. A brain made with makeBrain(false) leaves queued work where it is, so
 * queue lengths can be checked, and the tests call process() and maybePartial() themselves. Time
 * moves only when a test advances the shared clock, which lets the limits be tried to the
 * millisecond. Where two threads must meet in a given order, gates hold one of them back.
 */
#include <atomic>
#include <thread>

#include "BrainFixture.h"
#include "Platform/Audio/OpusPacketEncoder.h"

using namespace tavro;
using namespace tavro::test;

namespace {

// AUDIO payloads as the glasses send them: a 4-byte header and one 20 ms Opus packet of a tone.
std::vector<Bytes> audioPayloads(int packets) {
  // One encoder makes all the packets, because Opus carries state from one packet to the next and
  // the decoder expects a continuous stream.
  OpusPacketEncoder encoder(16000, 24000);
  std::vector<Bytes> out;
  for (int p = 0; p < packets; ++p) {
    std::vector<std::int16_t> frame(320);
    for (int i = 0; i < 320; ++i) {
      // The phase counts samples over the whole stream: packet 1 begins at sample 320, so the tone
      // runs on without a jump between packets.
      frame[static_cast<std::size_t>(i)] =
          static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 300 * (p * 320 + i) / 16000.0));
    }
    // The last header byte is the packet's number modulo 256; the 250 packets used below end at
    // 249, before it wraps.
    Bytes payload{0, 0, 0, static_cast<std::uint8_t>(p)};
    const std::vector<std::uint8_t> packet = encoder.encode(frame);
    payload.insert(payload.end(), packet.begin(), packet.end());
    out.push_back(std::move(payload));
  }
  return out;
}

// The shared clock of a test with one hold in it: the first wall-clock reading of the thread it is
// armed for waits at the gate. Everything else goes to the clock it wraps.
class HeldWallClock final : public Clock {
 public:
  explicit HeldWallClock(std::shared_ptr<Clock> inner) : inner_(std::move(inner)) {}
  // The gate is shut before the thread is armed. The other way round, the thread could reach a
  // gate still open and run straight through.
  void holdNextReadingOf(std::thread::id thread) {
    gate.shut();
    std::lock_guard g(m_);
    held_ = thread;
  }
  Instant now() const override { return inner_->now(); }
  // Decides under the lock but waits outside it, since the test's own thread reads this clock
  // while the other is held and would block on the mutex. Clearing `held_` makes the hold good for
  // one reading.
  WallTime wallNow() const override {
    bool hold = false;
    {
      std::lock_guard g(m_);
      if (held_ && *held_ == std::this_thread::get_id()) hold = true, held_.reset();
    }
    if (hold) gate.pass();
    return inner_->wallNow();
  }
  void sleepFor(Duration d) override { inner_->sleepFor(d); }
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                 const std::function<bool()>& ready) override {
    return inner_->waitUntil(lock, cv, deadline, ready);
  }
  TimerId addTimer(Instant due, std::function<void()> fire) override { return inner_->addTimer(due, std::move(fire)); }
  void cancelTimer(TimerId id) override { inner_->cancelTimer(id); }

  // Mutable because the wait happens inside the const wallNow(). The test watches this gate for
  // the arrival and opens it.
  mutable Gate gate;

 private:
  std::shared_ptr<Clock> inner_;
  mutable std::mutex m_;
  mutable std::optional<std::thread::id> held_;
};

}  // namespace

TEST_F(BrainTest, AudioIsDecodedPastItsHeaderCountedAndFed) {
  std::atomic<int> decoders{0};
  PhoneBrain::Parts p = parts();
  // Counts the decoders made but hands on to the real libopus, so the sample counts below come
  // from true decoding.
  p.opus = [&decoders](const OpusStreamFormat& source, const PcmFormat& output, OpusConverter::Status& status) {
    ++decoders;
    return libopusConverters()(source, output, status);
  };
  brain = PhoneBrain::make(outbox.sender(), p);

  brain->onAudio(Bytes{1, 2, 3, 4});
  brain->onAudio(Bytes{});
  EXPECT_EQ(decoders, 0) << "a payload of 4 bytes or fewer carries no packet";
  EXPECT_EQ(brain->peek().rxPackets, 0);

  for (const Bytes& payload : audioPayloads(250)) brain->onAudio(payload);
  // One decoder serves the whole stream; a new one for each packet would lose the state between
  // packets and take off the pre-skip each time.
  EXPECT_EQ(decoders, 1);
  // 250 packets of 320 samples, less the stream's 1280-sample pre-skip; the note comes before
  // the 250th packet's samples join the utterance.
  EXPECT_EQ(brainLog(), (Lines{"I audio in: 250 packets -> 78720 samples (4.9 s), segment holds 78400"}));
  // 250 × 320 = 80000, less 1280 is 78720, or 4.92 s. The log line saw the segment one packet
  // earlier, at 78720 - 320 = 78400.
  EXPECT_EQ(brain->held(), 78720);
}

TEST_F(BrainTest, AnUnmakeableDecoderIsTriedAgainWithTheNextPacket) {
  std::atomic<int> tries{0};
  PhoneBrain::Parts p = parts();
  p.opus = [&tries](const OpusStreamFormat&, const PcmFormat&, OpusConverter::Status& status) {
    ++tries;
    status = -1;
    return std::unique_ptr<OpusConverter>();
  };
  brain = PhoneBrain::make(outbox.sender(), p);
  const std::vector<Bytes> payloads = audioPayloads(2);
  brain->onAudio(payloads[0]);
  brain->onAudio(payloads[1]);
  const Lines log = brainLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].rfind("E no Opus decoder: ", 0), 0u) << log[0];
  // Two packets times two sample rates. A failure is not remembered, and a packet that was not
  // decoded is not counted as received.
  EXPECT_EQ(tries, 4) << "a 16 kHz and a 48 kHz stream for each packet";
  EXPECT_EQ(brain->peek().rxPackets, 0);
}

TEST_F(BrainTest, TheWearerStoppingCutsOnceAndTheGlassesSpeakingCutsOnce) {
  makeBrain(false);
  struct Step {
    const char* what;
    std::function<void()> action;
    std::int64_t queued;  // segments waiting afterwards
  };
  // The steps share one brain, and each builds on what the last left behind. The second "speech
  // off" queues nothing, as no "speech on" came before it, so its second of voice stays in the
  // segmenter until the glasses speak and is cut then: 1 becomes 2. The 0.3 s fed later is too
  // short to become an utterance, so the count stays at 2.
  const Step steps[] = {
      {"speech on", [&] { brain->onSpeech(true); }, 0},
      {"voice", [&] { brain->feedPcm(voice(1)); }, 0},
      {"speech on again", [&] { brain->onSpeech(true); }, 0},
      {"speech off", [&] { brain->onSpeech(false); }, 1},
      {"voice", [&] { brain->feedPcm(voice(1)); }, 1},
      {"speech off again", [&] { brain->onSpeech(false); }, 1},
      {"glasses speak", [&] { brain->onGlassesTalking(true); }, 2},
      {"glasses still speak", [&] { brain->onGlassesTalking(true); }, 2},
      {"too short to keep", [&] { brain->feedPcm(voice(0.3)); }, 2},
      {"speech on, off", [&] { brain->onSpeech(true), brain->onSpeech(false); }, 2},
  };
  for (const Step& s : steps) {
    s.action();
    EXPECT_EQ(brain->peek().work, s.queued) << s.what;
  }
}

TEST_F(BrainTest, EveryEndOfTheGlassesSpeakingOpensTheEchoTail) {
  makeBrain(false);
  brain->onGlassesTalking(false);  // no rise before it
  EXPECT_EQ(brain->peek().echoUntil, PhoneBrain::now() + 700);
  brain->onGlassesTalking(true);
  clock->advance(2s);
  // The first call set the end to T + 700. The clock now reads T + 2000, so taking 2000 off gives
  // that same moment back: the rise has not moved it.
  EXPECT_EQ(brain->peek().echoUntil, PhoneBrain::now() - 2000 + 700) << "only a fall moves it";
  brain->onGlassesTalking(false);
  EXPECT_EQ(brain->peek().echoUntil, PhoneBrain::now() + 700);
}

TEST_F(BrainTest, AWakeSwitchesToTheAssistantWithoutANewSession) {
  makeBrain(false);
  brain->onMode("translate", "en", "de", true);
  // An utterance left waiting, to show that the wake neither drops it nor starts a new epoch.
  brain->enqueue(samples(16000));
  settleThreads();
  outbox.clear();
  LinkLog::clear();
  const int epoch = brain->peek().epoch;

  brain->onWake("hey Ulvo");
  const PhoneBrain::Peek p = brain->peek();
  EXPECT_EQ(p.mode, "cotavro");
  EXPECT_EQ(p.epoch, epoch);
  EXPECT_EQ(p.work, 1) << "nothing is dropped";
  EXPECT_EQ(p.armedUntil, PhoneBrain::now() + PhoneBrain::ARM_MS);
  ASSERT_EQ(outbox.of(Wire::STATE).size(), 1u);
  EXPECT_EQ(outbox.of(Wire::STATE)[0]["mode"], "cotavro");
  EXPECT_FALSE(brainLogStartsWith("I mode")) << brainLog().front();
  settleThreads();
  EXPECT_EQ(llm->loads().size(), 1u) << "the wake warms the language model";
}

TEST_F(BrainTest, ListeningWindowsOfAWakeAndAnOpenView) {
  makeBrain(false);
  EXPECT_FALSE(brain->addressed());
  brain->onWake(std::nullopt);
  // The window is open up to but not including ARM_MS: one millisecond before the end still
  // counts, the end itself does not.
  clock->advance(std::chrono::milliseconds(PhoneBrain::ARM_MS - 1));
  EXPECT_TRUE(brain->addressed());
  clock->advance(1ms);
  EXPECT_FALSE(brain->addressed()) << "9 s after the wake";

  brain->onHud(true);
  clock->advance(std::chrono::minutes(30));
  EXPECT_TRUE(brain->addressed()) << "for as long as the view is open";
  // This wake would keep the assistant listening for its full window, so the check after the view
  // closes shows that the window was ended and had not just run out.
  brain->onWake("Ulvo");
  brain->onHud(false);
  EXPECT_FALSE(brain->addressed()) << "closing the view ends the wake's window at once";
  EXPECT_EQ(brain->peek().armedUntil, 0);
  EXPECT_TRUE(brainLogHas("I HUD closed — models released in 180 s unless it reopens"));
  EXPECT_TRUE(brainLogHas("I HUD open — listening until the wearer closes it"));
}

TEST_F(BrainTest, TheWakeTextCountsAsAnEchoForSixSeconds) {
  makeBrain(false);
  EXPECT_FALSE(brain->justTheWakeWord("Ulvo")) << "no wake yet";
  brain->onWake(std::nullopt);
  EXPECT_FALSE(brain->justTheWakeWord("Ulvo")) << "a wake without text has no echo";
  brain->onWake("Ulvo");
  EXPECT_FALSE(brain->justTheWakeWord(std::nullopt));
  // This limit is inclusive, unlike the listening window: exactly WAKE_ECHO_MS later still counts
  // as an echo, one millisecond more does not. The full stop in "Ulvo." does not hinder the match.
  clock->advance(std::chrono::milliseconds(PhoneBrain::WAKE_ECHO_MS));
  EXPECT_TRUE(brain->justTheWakeWord("Ulvo."));
  EXPECT_FALSE(brain->justTheWakeWord("what time is it"));
  clock->advance(1ms);
  EXPECT_FALSE(brain->justTheWakeWord("Ulvo"));
}

TEST_F(BrainTest, OpeningTheViewAnewForgetsTheConversation) {
  makeBrain(false);
  brain->onRemembered("q1", "a1");
  brain->onHud(true);
  EXPECT_TRUE(brain->peek().conversation.empty());
  EXPECT_TRUE(brainLogHas("I phone-side conversation ended after 1 exchange(s)"));
  brain->onRemembered("q2", "a2");
  // The view is already open, so this is no new opening and q2 with its answer must survive; the
  // earlier call came with the view closed and cleared q1.
  brain->onHud(true);
  EXPECT_EQ(brain->peek().conversation, (Lines{"q2", "a2"})) << "an open view that opens again keeps it";
  brain->onHud(false);
  EXPECT_EQ(brain->peek().conversation.size(), 2u) << "closing alone forgets nothing";
}

TEST_F(BrainTest, CancelDropsUtterancesAndQuestionsAndStopsTheAnswer) {
  makeBrain(false);
  brain->onHud(true);
  // In the assistant with its view open, a recognised utterance becomes a question in `askWork`;
  // the same call in translate leaves a line in `mtWork`. Nothing takes them out here, so both are
  // still waiting at the cancel.
  brain->process(samples(16000));
  brain->onMode("translate", "en", "de", true);
  brain->process(samples(16000));
  brain->onMode("translate", "en", "de", true);
  // One utterance in the queue and a second of sound not yet cut, so that the cancel finds
  // something at every stage.
  brain->enqueue(samples(16000));
  brain->feedPcm(voice(1));
  ASSERT_EQ(brain->peek().askWork, 1);
  ASSERT_EQ(brain->peek().mtWork, 1);

  brain->onCancel();
  const PhoneBrain::Peek p = brain->peek();
  EXPECT_EQ(p.work, 0);
  EXPECT_EQ(p.askWork, 0);
  EXPECT_EQ(p.mtWork, 1) << "lines waiting for translation stay";
  EXPECT_EQ(brain->held(), 0);
  EXPECT_TRUE(p.cancelled);
  EXPECT_EQ(llm->aborts(), 1);
}

TEST_F(BrainTest, PartialsOnlyForAGrowingAddressedUtteranceWhileTheWearerSpeaks) {
  makeBrain(false);
  asr->byLength({{0.7, "what"}, {1.4, "what time"}});
  brain->onHud(true);
  settleThreads();
  auto partials = [&] {
    Lines texts;
    for (const auto& d : outbox.of(Wire::PARTIAL)) texts.push_back(d["text"]);
    return texts;
  };

  brain->onSpeech(true);
  // 0.69 s is 11040 samples; the 0.01 s added next brings 160 more, exactly 11200, the smallest
  // length that gets a partial.
  brain->feedPcm(voice(0.69));
  brain->maybePartial();
  EXPECT_TRUE(partials().empty()) << "under 11200 samples";
  brain->feedPcm(voice(0.01));
  brain->maybePartial();
  EXPECT_EQ(partials(), (Lines{"what"}));

  brain->feedPcm(voice(1));
  // Counted from the last partial. The utterance now holds 1.7 s, past the 1.4 s entry, so only
  // the time limit can be holding the new text back.
  clock->advance(699ms);
  brain->maybePartial();
  EXPECT_EQ(partials(), (Lines{"what"})) << "at most one every 700 ms";
  clock->advance(1ms);
  brain->maybePartial();
  EXPECT_EQ(partials(), (Lines{"what", "what time"}));
  clock->advance(700ms);
  brain->maybePartial();
  EXPECT_EQ(partials(), (Lines{"what", "what time"})) << "never the same text twice in a row";
  // Recognitions at 0.7 s and twice at 1.7 s. The repeated text was recognised again and then not
  // sent, while the checks refused for length or time never reached the recogniser.
  EXPECT_EQ(asr->calls().size(), 3u);

  struct Case {
    const char* what;
    std::function<void()> set, unset;
  };
  // Each case takes away one condition and gives it back. The 2 s of voice fed after a cut or a
  // mode change keep the utterance long enough, so that its length is not what stops the partial.
  const Case blocked[] = {
      {"speech ended", [&] { brain->onSpeech(false), brain->feedPcm(voice(2)); }, [&] { brain->onSpeech(true); }},
      {"room mode", [&] { brain->onMode("transcribe", "", "", true), brain->feedPcm(voice(2)); },
       [&] { brain->onMode("cotavro", "", "", true), brain->feedPcm(voice(2)); }},
      {"not addressed", [&] { brain->onHud(false); }, [&] { brain->onHud(true); }},
      {"not affordable", [&] { asr->setPartials(false); }, [&] { asr->setPartials(true); }},
  };
  // A text not sent before, so that the rule against repeats cannot be what keeps the blocked
  // cases silent.
  asr->byLength({{0.0, "different"}});
  for (const Case& c : blocked) {
    outbox.clear();
    c.set();
    // Past the 700 ms limit in every round, which rules out the time since the last partial as the
    // reason.
    clock->advance(700ms);
    brain->maybePartial();
    EXPECT_TRUE(partials().empty()) << c.what;
    c.unset();
  }
  settleThreads();
  clock->advance(700ms);
  brain->maybePartial();
  EXPECT_EQ(partials(), (Lines{"different"})) << "each block lifted, partials come again";
}

TEST_F(BrainTest, APartialGivesWayToARunningRecognitionAndReportsFailures) {
  makeBrain(false);
  brain->onHud(true);
  settleThreads();
  brain->onSpeech(true);
  brain->feedPcm(voice(1));
  asr->gate().shut();
  // Holds the recogniser in a second thread. The partial check must come back at once: if it
  // waited its turn instead, the test would hang, because the gate opens only after it returns.
  std::thread full([&] { brain->process(samples(16000)); });
  ASSERT_TRUE(asr->gate().waitArrived(1));
  brain->maybePartial();
  EXPECT_EQ(asr->calls().size(), 1u) << "the partial check skips its turn";
  EXPECT_EQ(brain->peek().lastPartialText, "");
  asr->gate().open();
  full.join();

  asr->failNext("decoder broke");
  clock->advance(700ms);
  brain->maybePartial();
  EXPECT_TRUE(brainLogHas("W partial ASR: decoder broke"));
  EXPECT_TRUE(outbox.of(Wire::PARTIAL).empty());
  // No time has passed since the failure, so this check is refused. The two calls are the full
  // recognition and the partial that failed.
  brain->maybePartial();
  EXPECT_EQ(asr->calls().size(), 2u) << "a failed partial still counts for the 700 ms";
}

// A partial check that saw the wearer talking is held at its first reading of the clock; meanwhile
// the wearer stops, the utterance is recognised and its FINAL sent, and the audio after the stop
// fills the segmenter again. Let go, the check gets the recogniser but must send nothing: a
// PARTIAL after the FINAL would reopen a line the glasses have closed.
TEST_F(BrainTest, APartialCheckThatOutlastsTheWearersStopSendsNothing) {
  makeBrain(false);
  asr->byLength({{0.7, "what"}, {1.0, "what time is it"}});
  brain->onHud(true);
  settleThreads();
  brain->onSpeech(true);
  brain->feedPcm(voice(1));

  auto held = std::make_shared<HeldWallClock>(Clock::sharedPtr());
  // Puts the old clock back on every way out, including the early return of FAIL. It is declared
  // before the new clock is installed so that it remembers the right one.
  struct Installed {
    std::shared_ptr<Clock> previous = Clock::sharedPtr();
    ~Installed() { Clock::setShared(previous); }
  } installed;
  Clock::setShared(held);
  // The check's thread waits for the hold to be armed for it before it begins.
  std::mutex arming;
  // The thread's id exists only once the thread does, so it starts behind this lock. Otherwise it
  // could read the clock before the hold was armed, and the wait below would be in vain.
  std::unique_lock armed(arming);
  std::thread partial([&] {
    { std::lock_guard begin(arming); }
    brain->maybePartial();
  });
  held->holdNextReadingOf(partial.get_id());
  armed.unlock();
  // The thread is let go and joined before FAIL returns, because destroying a std::thread that is
  // still joinable ends the whole program.
  if (!held->gate.waitArrived(1)) {
    held->gate.open();
    partial.join();
    FAIL() << "the check never read the clock after it saw the wearer talking";
  }

  brain->onSpeech(false);
  brain->process(samples(16000));
  EXPECT_EQ(outbox.of(Wire::FINAL).size(), 1u);
  // Fills the segmenter past the 0.7 s minimum again, so that when the check is let go an empty
  // utterance is not what keeps it silent.
  brain->feedPcm(voice(1));
  held->gate.open();
  partial.join();

  EXPECT_EQ(asr->calls(), (std::vector<std::int64_t>{16000})) << "only the utterance was recognised";
  const Lines names = outbox.names();
  const auto final = std::find(names.begin(), names.end(), "FINAL");
  ASSERT_NE(final, names.end());
  // Counts from the FINAL onwards, so a PARTIAL sent before it would not matter here.
  EXPECT_EQ(std::count(final, names.end(), "PARTIAL"), 0) << "no PARTIAL after the FINAL";
  EXPECT_EQ(brain->peek().lastPartialText, "");
}
