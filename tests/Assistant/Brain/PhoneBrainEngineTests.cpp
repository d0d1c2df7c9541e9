// The assistant on the real recognisers, translators and language model: the sherpa-format packs
// it registers at start, the router's own Moonshine engine, the translator router and the
// language-model engine, on the small generated models of the speech, translation and language
// tests (they run inside ONNX Runtime, so this program has a label of its own).
#include <fstream>

#include "../Speech/MoonshineFixture.h"
#include "Assistant/Models/PhoneModels.h"
#include "BrainFixture.h"
#include "TestFiles.h"

using namespace tavro;
using namespace tavro::test;

namespace fs = std::filesystem;

namespace {

// Makes missing parent folders as well, so a nested target such as sherpa/sv needs no preparation,
// and files already there are replaced.
void copyFolder(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::overwrite_existing | fs::copy_options::recursive);
}

// espeak-ng's voice, 3 s at 16 kHz, as the speech fixtures keep it.
std::vector<float> espeakSpeech() {
  // The bytes are copied as floats in the machine's own byte order. Bytes at the end that do not
  // fill a float are dropped, and a file that cannot be opened gives an empty vector.
  std::ifstream in(fs::path(SPEECH_FIXTURES) / "sherpa/ref/speech.f32", std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out(raw.size() / sizeof(float));
  std::memcpy(out.data(), raw.data(), out.size() * sizeof(float));
  return out;
}

}  // namespace

// Gives every test an empty models folder of its own. A test fills it before it makes the
// assistant, so that the packs are there when the assistant looks for them.
class BrainOnEnginesTest : public BrainTest {
 protected:
  void SetUp() override {
    BrainTest::SetUp();
    PhoneModels::rootOverride = models.path() / "ai";
  }
  void TearDown() override {
    // The base fixture finishes first, so whatever it still shuts down sees this test's folder and
    // not the usual root. The folder itself outlives TearDown, being a member of the fixture.
    BrainTest::TearDown();
    PhoneModels::rootOverride.reset();
  }
  fs::path modelsDir() const { return models.path() / "ai"; }

  TempFolder models{"ulvotavro-models"};
};

TEST_F(BrainOnEnginesTest, TheSherpaPacksRecogniseForTheAssistant) {
  copyFolder(fs::path(SPEECH_FIXTURES) / "sherpa/packs/sense_voice", modelsDir() / "sherpa" / "sv");
  PhoneBrain::Parts p = parts();
  p.recognisers = nullptr;  // the process's own: the packs under the models folder
  brain = PhoneBrain::make(outbox.sender(), p);
  // Made and started by hand because the parts differ from the fixture's: recognition is real
  // here, so the text below comes from the sound itself.
  brain->start();
  brain->onMode("transcribe", "en", "de", false);
  brain->enqueue(espeakSpeech());
  ASSERT_TRUE(outbox.waitFor(Wire::FINAL, 1, std::chrono::seconds(60)));
  EXPECT_EQ(outbox.of(Wire::FINAL)[0],
            (Wire::Dict{{"text", "hello world, it's 5 o'clock"}, {"speaker", -1}, {"lang", "en"}}));
}

TEST_F(BrainOnEnginesTest, ThePairModelTranslatesBeforeTheLanguageModel) {
  copyFolder(fs::path(TRANSLATION_FIXTURES) / "marian", modelsDir() / "mt" / "en-de");
  makeBrain();
  brain->onMode("translate", "en", "de", true);
  asr->sayInTurn({"good morning my friend", "hello!"});
  // The recogniser is scripted, so only the length of these samples matters, not their content.
  // The second utterance waits for the first translation, which keeps the order of the results
  // fixed.
  brain->enqueue(samples(16000));
  ASSERT_TRUE(outbox.waitFor(Wire::TRANSL, 1, std::chrono::seconds(60)));
  brain->enqueue(samples(16000));
  ASSERT_TRUE(outbox.waitFor(Wire::TRANSL, 2, std::chrono::seconds(60)));
  const auto transl = outbox.of(Wire::TRANSL);
  EXPECT_EQ(transl[0], (Wire::Dict{{"text", "gut morgen mein freund"},
                                   {"of", "good morning my friend"},
                                   {"src", "en"},
                                   {"dst", "de"},
                                   {"speaker", -1}}));
  EXPECT_EQ(transl[1]["text"], "hallo") << "a short line reaches the translator without its mark";
  EXPECT_EQ(transl[1]["of"], "hello!");
  // The scripted language model records its calls, so an empty list shows that the pair model did
  // both lines alone.
  EXPECT_TRUE(llm->calls().empty()) << "the language model was not needed";
  EXPECT_TRUE(brainLogStartsWith("I MT[en-de "));
}

TEST_F(BrainOnEnginesTest, TheIdleCheckNamesTheReleaseOfARecogniserThatWasOpen) {
  makeMoonshineFolder(modelsDir() / "moonshine" / "nl");  // a language the scripted packs lack
  makeBrain(false);
  brain->onMode("transcribe", "nl", "en", false);
  settleThreads();
  ASSERT_TRUE(brainLogStartsWith("I room ready (transcribe)"));
  // Two opens giving the same engine show that it is kept, and leave one open for the idle check
  // to close.
  ASSERT_EQ(AsrRouter::openAny("nl"), AsrRouter::openAny("nl")) << "the router keeps its Moonshine engine";
  // Arms the idle check; advancing by exactly its period then fires it.
  brain->cool();
  clock->advance(std::chrono::milliseconds(PhoneBrain::IDLE_CHECK_MS));
  EXPECT_EQ(brainLogCount("I nothing heard for 10 min — releasing the ASR"), 1);
  // A release with nothing open returns false, so this asks the router itself rather than trusting
  // the log line.
  EXPECT_FALSE(AsrRouter::release()) << "the check closed it";
  EXPECT_FALSE(brain->peek().idleArmed);
}

TEST_F(BrainOnEnginesTest, ALongRememberedExchangeStillLeavesTheModelRoomToAnswer) {
  PhoneBrain::Parts p = parts();
  // Replaces the scripted model with the real engine, since the limit under test is that of a real
  // context.
  p.languageModel = LanguageModel::onDevice();
  const fs::path model = fs::path(TEST_MODELS) / "hello.gguf";  // answers "Hello world😀!" to anything
  p.llmModel = [model] { return std::optional<fs::path>(model); };
  brain = PhoneBrain::make(outbox.sender(), p);
  const std::string hello = "Hello world\xF0\x9F\x98\x80!";
  // The sentence is 27 characters, so the loop stops at 2276 copies, 61452 characters, the first
  // length not under 61440. All are plain ASCII, so lengths in units and in bytes agree in the
  // check below.
  std::string story;
  while (story.size() < 60 * 1024) story += "and then the dragon slept. ";
  // True only for text that begins with the word; "Error" further in does not count.
  auto isFailure = [](const std::string& text) { return text.rfind("Error", 0) == 0; };

  brain->onRemembered("tell me a story", story);
  brain->answer("what happened next?");
  EXPECT_EQ(outbox.of(Wire::ANSWER),
            (std::vector<Wire::Dict>{{{"text", hello}, {"done", false}}, {{"text", ""}, {"done", true}}}));
  std::vector<std::string> history = brain->peek().conversation;
  // Questions and answers alternate: 0 and 1 are the remembered pair, 2 and 3 the exchange just
  // made.
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[1].size(), PhoneBrain::MAX_REMEMBERED_UNITS);
  EXPECT_TRUE(story.starts_with(history[1])) << "the remembered answer is the story's beginning";
  EXPECT_EQ(history[3], hello);

  // Twelve such exchanges are more than the context holds: the oldest give way.
  for (int i = 0; i < 12; ++i) brain->onRemembered("and then? (" + std::to_string(i) + ")", story);
  // Cleared so that the checks below see only the last answer and the log lines it caused.
  outbox.clear();
  LinkLog::clear();
  brain->answer("how did it end?");
  EXPECT_EQ(outbox.of(Wire::ANSWER).at(0), (Wire::Dict{{"text", hello}, {"done", false}}));
  const std::vector<std::string> lines = logLines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("I QwenEngine: dropped ") == 0 &&
           line.find(" earlier exchange(s) to fit the context") != line.npos;
  }));
  history = brain->peek().conversation;
  // Two entries a turn. Fifteen exchanges have gone in by now, two before the loop, twelve in it
  // and the last answer, and the memory stays at its cap.
  EXPECT_EQ(history.size(), 2u * PhoneBrain::MAX_HISTORY_TURNS);
  EXPECT_EQ(history.back(), hello);
  EXPECT_TRUE(std::none_of(history.begin(), history.end(), isFailure));
  // The engine is shared by the process, so the loaded model would otherwise stay behind for the
  // tests that follow.
  QwenEngine::shared().release();
}
