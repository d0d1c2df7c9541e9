// The assistant on the real recognisers and translators: the sherpa-format packs it registers at
// start, the router's own Moonshine engine and the translator router, on the small generated
// models of the speech and translation tests (they run inside ONNX Runtime, so this program has a
// label of its own).
#include <fstream>

#include "../Speech/MoonshineFixture.h"
#include "Assistant/Models/PhoneModels.h"
#include "BrainFixture.h"
#include "TestFiles.h"

using namespace tavro;
using namespace tavro::test;

namespace fs = std::filesystem;

namespace {

void copyFolder(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::overwrite_existing | fs::copy_options::recursive);
}

// espeak-ng's voice, 3 s at 16 kHz, as the speech fixtures keep it.
std::vector<float> espeakSpeech() {
  std::ifstream in(fs::path(SPEECH_FIXTURES) / "sherpa/ref/speech.f32", std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out(raw.size() / sizeof(float));
  std::memcpy(out.data(), raw.data(), out.size() * sizeof(float));
  return out;
}

}  // namespace

class BrainOnEnginesTest : public BrainTest {
 protected:
  void SetUp() override {
    BrainTest::SetUp();
    PhoneModels::rootOverride = models.path() / "ai";
  }
  void TearDown() override {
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
  EXPECT_TRUE(llm->calls().empty()) << "the language model was not needed";
  EXPECT_TRUE(brainLogStartsWith("I MT[en-de "));
}

TEST_F(BrainOnEnginesTest, TheIdleCheckNamesTheReleaseOfARecogniserThatWasOpen) {
  makeMoonshineFolder(modelsDir() / "moonshine" / "nl");  // a language the scripted packs lack
  makeBrain(false);
  brain->onMode("transcribe", "nl", "en", false);
  settleThreads();
  ASSERT_TRUE(brainLogStartsWith("I room ready (transcribe)"));
  ASSERT_EQ(AsrRouter::openAny("nl"), AsrRouter::openAny("nl")) << "the router keeps its Moonshine engine";
  brain->cool();
  clock->advance(std::chrono::milliseconds(PhoneBrain::IDLE_CHECK_MS));
  EXPECT_EQ(brainLogCount("I nothing heard for 10 min — releasing the ASR"), 1);
  EXPECT_FALSE(AsrRouter::release()) << "the check closed it";
  EXPECT_FALSE(brain->peek().idleArmed);
}
