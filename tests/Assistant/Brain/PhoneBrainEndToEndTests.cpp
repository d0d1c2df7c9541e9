/*
 * Plays whole exchanges through the radio link and judges them by the messages that reach the
 * glasses' end. A test scripts what the recogniser and the language model will say, speaks a
 * recorded question, and turns the virtual clock until the expected messages are in. The session
 * builds the assistant through a factory the fixture installs, so the fixture keeps its own
 * pointer to stop it at teardown. Routers and engine are process-wide and are therefore reset
 * around the tests.
 */
#include <algorithm>
#include <chrono>
#include <thread>

#include "BrainFixture.h"
#include "CompanionFixture.h"
#include "Platform/Audio/WavFile.h"

using namespace tavro;
using namespace tavro::test;

namespace {

const std::filesystem::path QUESTION = std::filesystem::path(BRAIN_FIXTURES) / "question.wav";

}  // namespace

// The assistant behind the companion session, on the simulated radio, driven by the simulated
// glasses' side of the protocol: voice as Opus packets of espeak-ng's speech, and every other
// message of the assistant both ways.
class BrainOverTheRadioTest : public CompanionFixture, protected ScriptedParts {
 protected:
  // The factory and the scripted parts are in place before the link comes up, and the question's
  // length is measured last, for tests that place recogniser thresholds by it.
  void SetUp() override {
    CompanionFixture::SetUp();
    AsrRouter::resetForTesting();
    AsrPaths::resetForTesting();
    TranslatorRouter::resetForTesting();
    QwenEngine::resetForTesting();
    makeMicrophone();
    // Runs when the session asks for a brain, so `phone` stays null until then; TearDown checks
    // for that. The session and the fixture then share one object.
    assistant = [this](CompanionBrain::Send out) -> std::shared_ptr<CompanionBrain> {
      phone = PhoneBrain::make(std::move(out), parts());
      return phone;
    };
    phoneHasModels(true, true);
    upAndLetIn();
    std::optional<std::vector<std::int16_t>> voice = readMonoWav(QUESTION, 16000);
    ASSERT_TRUE(voice) << QUESTION;
    questionSeconds = static_cast<double>(voice->size()) / 16000;
    // No partial is made below 11200 samples, 0.7 s at 16 kHz, so a question near that length
    // would leave nothing for the partial checks.
    ASSERT_GT(questionSeconds, 1.2);
  }

  void TearDown() override {
    // Gates open first: a thread still held at one could not end, and the wait for threads below
    // would not succeed.
    openGates();
    if (phone) {
      phone->stop();
      run(std::chrono::milliseconds(250));
      EXPECT_TRUE(phone->waitForThreadsForTesting());
    }
    phone.reset();
    AsrRouter::resetForTesting();
    TranslatorRouter::resetForTesting();
    CompanionFixture::TearDown();
  }

  // Runs the clock in steps of 20 ms until `done` holds; false after 60 s of virtual time.
  bool runUntil(const std::function<bool()>& done) {
    // The condition is tested before each step, so one that already holds costs no virtual time.
    // The yield gives the assistant's real threads a chance to run, because their work does not
    // advance with the virtual clock.
    for (int i = 0; i < 3000; ++i) {
      if (done()) return true;
      run(std::chrono::milliseconds(20));
      std::this_thread::yield();
    }
    return done();
  }
  // Counts everything since the last clearReceived(), so a second wait in the same test has to ask
  // for a higher n.
  bool received(std::uint8_t op, std::size_t n) { return toGlasses(op).size() >= n; }
  bool closingAnswers(std::size_t n) {
    std::size_t closed = 0;
    // Adds 1 for an ANSWER with done set and 0 for a piece of text: two sentences and their
    // closing message count as one answer.
    for (const auto& a : jsonToGlasses(Wire::ANSWER)) closed += a["done"].get<bool>();
    return closed >= n;
  }
  // The glasses say the question: SPEECH on, its voice packet by packet, SPEECH off.
  void ask() { ASSERT_GT(glasses->speakWav(QUESTION), 0); }

  std::shared_ptr<PhoneBrain> phone;
  double questionSeconds = 0;
};

TEST_F(BrainOverTheRadioTest, AQuestionSpokenToTheGlassesIsAnsweredStreamedAndActedOn) {
  const double d = questionSeconds;
  // Each entry gives the text from that many seconds on. With d = 2 the thresholds are 0.7, 1.0,
  // 1.4 and 1.8, so 1.2 s of sound reads "Ulvo what". The last one sits 0.2 s early because
  // decoded audio can be shorter than the recording: the Opus pre-skip alone takes 1280 samples,
  // 0.08 s.
  asr->byLength(
      {{0.7, "Ulvo"}, {0.5 * d, "Ulvo what"}, {0.7 * d, "Ulvo what time"}, {d - 0.2, "Ulvo, what time is it?"}});
  // The pieces break in mid-sentence on purpose: the glasses must get whole sentences, and the tag
  // must leave the text and come out as an ACT.
  llm->answers({{"It is ten ", "o'clock.", " Taking a photo", " now. <<photo>>"}});

  ASSERT_TRUE(glasses->mode("cotavro"));
  ASSERT_TRUE(glasses->hud(true));
  ASSERT_TRUE(glasses->wake("Ulvo"));
  ask();
  ASSERT_TRUE(runUntil([&] { return closingAnswers(1) && received(Wire::ACT, 1); }));

  const std::vector<Wire::Dict> states = jsonToGlasses(Wire::STATE);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), (Wire::Dict{{"mode", "cotavro"},
                                        {"busy", false},
                                        {"backend", "cpu"},
                                        {"wakes", true},
                                        {"phoneMic", false},
                                        {"ready", true}}));
  EXPECT_TRUE(std::any_of(states.begin(), states.end(), [](const Wire::Dict& s) { return s["busy"].get<bool>(); }));

  // Partials while the utterance grew: each a new text, all before the final line.
  std::vector<std::string> partials;
  for (const auto& p : jsonToGlasses(Wire::PARTIAL)) partials.push_back(p["text"]);
  ASSERT_GE(partials.size(), 2u) << "the utterance took " << d << " s";
  for (std::size_t i = 1; i < partials.size(); ++i) EXPECT_NE(partials[i], partials[i - 1]);
  const std::vector<std::string> names = namesToGlasses();
  const auto lastPartial = std::find(names.rbegin(), names.rend(), "PARTIAL");
  const auto final = std::find(names.begin(), names.end(), "FINAL");
  ASSERT_NE(final, names.end());
  // Turns the reverse iterator into a forward index: with five names and the last PARTIAL at index
  // 2, rend minus it is 3, less 1 is 2.
  EXPECT_LT(names.rend() - lastPartial - 1, final - names.begin());

  EXPECT_EQ(jsonToGlasses(Wire::FINAL),
            (std::vector<Wire::Dict>{{{"text", "what time is it?"}, {"speaker", -1}, {"lang", "en"}}}));
  EXPECT_EQ(jsonToGlasses(Wire::ANSWER), (std::vector<Wire::Dict>{{{"text", "It is ten o'clock."}, {"done", false}},
                                                                  {{"text", "Taking a photo now."}, {"done", false}},
                                                                  {{"text", ""}, {"done", true}}}));
  EXPECT_EQ(jsonToGlasses(Wire::ACT), (std::vector<Wire::Dict>{{{"id", "photo"}}}));
  EXPECT_LT(std::find(names.begin(), names.end(), "ANSWER"), std::find(names.begin(), names.end(), "ACT"));
  // The name that opened the utterance is taken off before the question goes to the model.
  EXPECT_EQ(llm->calls().at(0).user, "what time is it?");

  // A tag the prompt does not offer never reaches the glasses.
  llm->answers({{"Sure. <<self_destruct>>"}});
  asr->byLength({{0.0, "Ulvo do it"}});
  ASSERT_TRUE(glasses->wake("Ulvo"));
  ask();
  ASSERT_TRUE(runUntil([&] { return closingAnswers(2); }));
  // A message that must not come cannot be waited for, so half a second more gives a late ACT time
  // to show. The one counted below is the first question's photo.
  run(std::chrono::milliseconds(500));
  EXPECT_EQ(toGlasses(Wire::ACT).size(), 1u);
  EXPECT_TRUE(brainLogHas("I model action not offered: self_destruct — dropped"));
  EXPECT_TRUE(toGlasses(Wire::WOKE).empty()) << "the phone never sends WOKE";
}

TEST_F(BrainOverTheRadioTest, RoomModesTranscribeWithSpeakersTranslateAndFreeTheLanguageModel) {
  ASSERT_TRUE(glasses->mode("cotavro"));
  ASSERT_TRUE(glasses->hud(true));
  ASSERT_TRUE(runUntil([&] { return llm->isReady(); })) << "the open view warms the language model";

  // An answer is being made when the room mode comes: the release waits for it, 2 s at a time.
  llm->holdBefore(1);
  // The model is held at its gate, which keeps this answer unfinished for as long as the test
  // needs.
  llm->answers({{"One moment.", " Done."}});
  asr->byLength({{0.0, "Ulvo count to ten"}});
  ask();
  ASSERT_TRUE(runUntil([&] { return llm->gate().arrived() == 1; }));
  ASSERT_TRUE(glasses->mode("transcribe", "en", "de", true));
  // Five seconds span two full waits of 2 s, so the release has had to put itself off more than
  // once.
  run(std::chrono::seconds(5));
  EXPECT_FALSE(brainLogHas("I room mode — language model released"));
  EXPECT_TRUE(llm->isReady());
  llm->gate().open();
  ASSERT_TRUE(runUntil([&] { return brainLogHas("I room mode — language model released"); }));
  EXPECT_FALSE(llm->isReady());

  // Transcribe: FINAL lines numbered by speaker, nothing else.
  sim->clearReceived();
  // The first and third utterances share a voice, so the third must get number 1 back instead of a
  // new 3.
  voices->voices({voiceAxis(0), voiceAxis(1), voiceAxis(0)});
  asr->sayInTurn({"good morning everyone", "morning to you", "shall we start"});
  // Each line is awaited before the next is spoken, which keeps the utterances apart and matched
  // with the scripted voices and texts.
  for (std::size_t n = 1; n <= 3; ++n) {
    ask();
    ASSERT_TRUE(runUntil([&] { return received(Wire::FINAL, n); })) << n;
  }
  std::vector<int> speakers;
  for (const auto& f : jsonToGlasses(Wire::FINAL)) {
    speakers.push_back(f["speaker"]);
    EXPECT_EQ(f["lang"], "en");
  }
  EXPECT_EQ(speakers, (std::vector<int>{1, 2, 1}));
  EXPECT_TRUE(toGlasses(Wire::ANSWER).empty());
  EXPECT_TRUE(toGlasses(Wire::TRANSL).empty());
  EXPECT_TRUE(toGlasses(Wire::PARTIAL).empty()) << "no partials in the room modes";

  // Translate: the line, then its translation (no translator installed: the language model).
  sim->clearReceived();
  llm->answers({{"Guten Morgen"}});
  asr->sayInTurn({"good morning"});
  ASSERT_TRUE(glasses->mode("translate", "en", "de", true));
  // Only the newest STATE counts, since an earlier one may describe the room before it was ready.
  ASSERT_TRUE(runUntil([&] {
    auto states = jsonToGlasses(Wire::STATE);
    return !states.empty() && states.back()["ready"].get<bool>();
  }));
  ask();
  ASSERT_TRUE(runUntil([&] { return received(Wire::TRANSL, 1); }));
  EXPECT_EQ(jsonToGlasses(Wire::FINAL).at(0)["text"], "good morning");
  EXPECT_EQ(jsonToGlasses(Wire::TRANSL),
            (std::vector<Wire::Dict>{
                {{"text", "Guten Morgen"}, {"of", "good morning"}, {"src", "en"}, {"dst", "de"}, {"speaker", 1}}}));
  EXPECT_TRUE(toGlasses(Wire::WOKE).empty());
}
