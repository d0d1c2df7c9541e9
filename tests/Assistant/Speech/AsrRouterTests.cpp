/*
 * Checks how AsrRouter picks, opens, swaps and closes speech engines, with small fixture models in
 * a temporary folder and a fake provider. The order of service is the provider, then a Moonshine
 * folder, then a Whisper pack, and opening one engine closes the one it replaces. The tests tell
 * what happened from three signs: whether two opens return the same pointer, whether an old engine
 * now throws DomainError, and how many matching log lines were written. Router and path state is
 * static, so it has to be reset between tests. The last tests cover the path settings and the
 * clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Assistant/Inference/DomainError.h"
#include "Assistant/Models/PhoneModels.h"
#include "Assistant/Speech/AsrClock.h"
#include "Assistant/Speech/AsrPaths.h"
#include "Assistant/Speech/AsrRouter.h"
#include "MoonshineFixture.h"
#include "SpeechFixtures.h"

using namespace tavro;
using namespace tavro::test;

namespace {

// Plays the provider's engine. Once closed it answers with an empty text, where the Moonshine and
// Whisper engines throw DomainError, so tests look at the closed flag instead.
class FakeEngine final : public Transcriber {
 public:
  std::optional<std::string> transcribe(std::span<const float>, std::int64_t) override {
    return closed ? "" : "from the pack";
  }
  bool partialsAffordable() override { return true; }
  std::int64_t lastEncodeMs() override { return 0; }
  std::int64_t lastDecodeMs() override { return 0; }
  void close() override { closed = true; }
  bool closed = false;
};

// A provider whose coverage can be changed in mid-test and which records what the router asked of
// it. release() closes the engine but keeps the pointer, so a test can still look at its closed
// flag afterwards.
class FakeProvider final : public AsrRouter::Provider {
 public:
  bool has(const std::string& lang) override {
    asked.push_back(lang);
    return covers.contains(lang);
  }
  std::shared_ptr<Transcriber> open(const std::string& lang) override {
    opened.push_back(lang);
    if (givesNothing) return nullptr;
    // A live engine is handed out again; after a release the next open makes a new one, so an old
    // pointer stays closed for good.
    if (!engine || engine->closed) engine = std::make_shared<FakeEngine>();
    return engine;
  }
  std::vector<std::string> languages() override { return {covers.begin(), covers.end()}; }
  void release() override {
    ++releases;
    if (engine) engine->close();
  }
  std::set<std::string> covers;
  bool givesNothing = false;
  std::shared_ptr<FakeEngine> engine;
  std::vector<std::string> asked, opened;
  int releases = 0;
};

// Lays out a complete Whisper pack, with the text-producing encoder fixture stored under the file
// name the engine opens. The default "{}" is an acceptable pack.json; passing "[]" gives a pack
// that is found but fails to open.
void makeWhisperPack(const fs::path& dir, const std::string& packJson = "{}") {
  copyFixture("whisper/encoder_text.onnx", dir / "encoder_model.onnx");
  copyFixture("whisper/decoder_model_merged.onnx", dir / "decoder_model_merged.onnx");
  copyFixture("whisper/tokenizer.json", dir / "tokenizer.json");
  writeText(dir / "pack.json", packJson);
}

// Router and paths outlive a test, so both are reset around it. The log is cleared as well,
// because the tests count lines from zero.
class AsrRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AsrRouter::resetForTesting();
    AsrPaths::setRoot(root_.path().string());
    LinkLog::clear();
  }
  void TearDown() override {
    AsrRouter::resetForTesting();
    AsrPaths::resetForTesting();
  }
  fs::path moonshine(const std::string& lang) {
    fs::path dir = root_.path() / "moonshine" / lang;
    makeMoonshineFolder(dir);
    return dir;
  }
  // Audio scripted so that the fixture model answers with the given tokens; with no script that is
  // "hello world". On a closed Moonshine engine the call throws DomainError, which is how the
  // tests find out that an engine was closed.
  std::optional<std::string> say(const std::shared_ptr<Transcriber>& engine, std::vector<std::int32_t> script = {}) {
    if (script.empty()) script = {HELLO, WORLD, MoonshineTokenizer::EOS};
    auto audio = scriptedAudio(script, 40);
    return engine->transcribe(audio, static_cast<std::int64_t>(audio.size()));
  }
  TempFolder root_;
};

}  // namespace

// With en and de installed, no language at all means en. The three opens of en give one pointer,
// and the log shows a single load; opening de then replaces that engine.
TEST_F(AsrRouterTest, MoonshineIsOpenedOncePerLanguageWhateverTheCase) {
  moonshine("en");
  moonshine("de");
  auto en = AsrRouter::openAny(std::nullopt);
  ASSERT_TRUE(en);
  EXPECT_EQ(AsrRouter::openAny("EN"), en);
  EXPECT_EQ(AsrRouter::openAny("en"), en);
  EXPECT_EQ(say(en), "hello world");
  EXPECT_EQ(countLinesStarting("I AsrRouter: moonshine[en] ready in "), 1);
  EXPECT_EQ(countLines("I Ort: opened moonshine encoder (encoder_model.onnx, 4 threads)"), 1);
  auto de = AsrRouter::openAny("de");
  EXPECT_NE(de, en);
  EXPECT_EQ(countLines("I AsrRouter: switching moonshine en -> de"), 1);
  EXPECT_THROW(say(en), DomainError);  // the switch closed the engine handed out before
  EXPECT_EQ(AsrRouter::openAny("de"), de);
  EXPECT_EQ(countLinesStarting("I AsrRouter: moonshine[de] ready in "), 1);
}

TEST_F(AsrRouterTest, TheProviderComesFirstWheneverItCoversTheLanguage) {
  moonshine("en");
  auto provider = std::make_shared<FakeProvider>();
  AsrRouter::setProvider(provider);
  auto mine = AsrRouter::openAny("en");
  ASSERT_TRUE(mine);
  EXPECT_EQ(provider->releases, 1);  // it did not cover en, so it was told to let go

  // The router asks the provider again on the next open, so coverage gained later takes effect at
  // once, and it asks with the lower-case code.
  provider->covers = {"en"};
  auto pack = AsrRouter::openAny("EN");
  EXPECT_EQ(pack, provider->engine);
  EXPECT_EQ(provider->asked.back(), "en");
  EXPECT_THROW(say(mine), DomainError);  // the Moonshine engine was closed for it
  EXPECT_EQ(say(pack), "from the pack");

  // A provider that covers the language but cannot open it: the folders serve, and the provider
  // is not told to release.
  provider->givesNothing = true;
  // Counted just before the failing open, so that the comparison below covers this one call.
  const int releases = provider->releases;
  auto fallback = AsrRouter::openAny("en");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(say(fallback), "hello world");
  EXPECT_EQ(provider->releases, releases);
}

TEST_F(AsrRouterTest, ALanguageWithNothingInstalledIsNotDownloaded) {
  moonshine("de");
  auto provider = std::make_shared<FakeProvider>();
  AsrRouter::setProvider(provider);
  auto de = AsrRouter::openAny("de");
  // The provider has not opened anything in this test, so an engine is planted for the router's
  // release call to close.
  provider->engine = std::make_shared<FakeEngine>();
  EXPECT_FALSE(AsrRouter::openAny("Xx"));
  EXPECT_EQ(AsrRouter::failureReason(), "xx not downloaded");
  EXPECT_EQ(say(de), "hello world");  // the engine of another language stays open
  EXPECT_TRUE(provider->engine->closed);
  // The failure is kept past later successes.
  EXPECT_EQ(AsrRouter::openAny("de"), de);
  EXPECT_EQ(AsrRouter::failureReason(), "xx not downloaded");
}

TEST_F(AsrRouterTest, OnlyPlainLanguageTagsBecomePaths) {
  // A complete model folder that a code with a path in it would reach.
  makeMoonshineFolder(root_.path() / "elsewhere");
  // These folders hold full models, so a refusal below must come from the spelling of the code and
  // not from absent files. The path whisper/.. names the root folder itself, which is what the
  // code ".." would reach.
  makeMoonshineFolder(root_.path() / "moonshine" / "a b");
  makeWhisperPack(root_.path() / "whisper" / "..");
  // The codes climb out of the folder, hold a space, run to 17 characters (16 is still accepted
  // below), are empty, or hold a letter outside ASCII. They have no capitals, so the failure text
  // repeats them unchanged.
  for (const std::string& code : {std::string("../elsewhere"), std::string("en/../../elsewhere"), std::string("a b"),
                                  std::string(17, 'a'), std::string(""), std::string(".."), std::string("d\xC3\xA9")}) {
    SCOPED_TRACE(code);
    EXPECT_FALSE(AsrRouter::openAny(code));
    EXPECT_EQ(AsrRouter::failureReason(), code + " not downloaded");
    EXPECT_FALSE(AsrRouter::modelDir(code));
  }
  EXPECT_TRUE(AsrRouter::isPlainCode(std::string(16, 'a')));
  EXPECT_TRUE(AsrRouter::isPlainCode("zh-hant_2"));
  // No session was opened for any of these codes: they were turned away before a model file was
  // loaded.
  EXPECT_EQ(countLinesStarting("I Ort: opened"), 0);
}

// English alone falls back to the moonshine folder itself, so de finds nothing there. Once
// moonshine/en exists it wins, even though the engine was already opened from the parent folder.
TEST_F(AsrRouterTest, EnglishMayLieDirectlyInTheMoonshineFolder) {
  makeMoonshineFolder(root_.path() / "moonshine");
  EXPECT_EQ(AsrRouter::modelDir("en"), root_.path() / "moonshine");
  EXPECT_FALSE(AsrRouter::modelDir("de"));
  ASSERT_TRUE(AsrRouter::openAny("en"));
  moonshine("en");
  EXPECT_EQ(AsrRouter::modelDir("en"), root_.path() / "moonshine" / "en");
  // Only the ONNX encoder counts for finding a folder.
  fs::create_directories(root_.path() / "moonshine" / "ja");
  writeText(root_.path() / "moonshine" / "ja" / "encoder_model.ort", "");
  EXPECT_FALSE(AsrRouter::modelDir("ja"));
}

// An explicit code is lower-cased and returned whether or not it is installed, and an empty one
// stays empty. "auto", in any case, picks from what is installed.
TEST_F(AsrRouterTest, ResolveChoosesTheLanguage) {
  EXPECT_EQ(AsrRouter::resolve(std::nullopt), "en");
  EXPECT_EQ(AsrRouter::resolve("FR"), "fr");
  EXPECT_EQ(AsrRouter::resolve(""), "");
  moonshine("ja");
  EXPECT_EQ(AsrRouter::resolve("AUTO"), "ja");
  moonshine("fr");
  moonshine("de");
  // Of ja, fr and de, the alphabetically first is chosen.
  EXPECT_EQ(AsrRouter::resolve("Auto"), "de");
  moonshine("en");
  EXPECT_EQ(AsrRouter::resolve(std::nullopt), "en");
}

// partialsAffordable() tells the two engines apart here: false from Whisper, true from Moonshine.
TEST_F(AsrRouterTest, WhisperServesWhenNoMoonshineFolderDoes) {
  makeWhisperPack(root_.path() / "whisper" / "fr");
  moonshine("de");
  auto fr = AsrRouter::openAny("fr");
  ASSERT_TRUE(fr);
  EXPECT_FALSE(fr->partialsAffordable());
  std::vector<float> audio(8000, 0.1f);
  // The expected text holds a two-byte and a three-byte UTF-8 character, so it also shows that
  // multi-byte characters come out whole.
  EXPECT_EQ(fr->transcribe(audio, 8000),
            "Hello w\xC3\xB6rld \xE2\x82\xAC"
            "xy");
  EXPECT_EQ(AsrRouter::openAny("FR"), fr);
  EXPECT_EQ(countLinesStarting("I AsrRouter: whisper[fr] ready in "), 1);
  EXPECT_EQ(countLines("I Ort: opened whisper encoder (encoder_model.onnx, 4 threads)"), 1);
  auto de = AsrRouter::openAny("de");  // a Moonshine open closes the Whisper engine
  EXPECT_THROW(fr->transcribe(audio, 8000), DomainError);
  EXPECT_EQ(say(de), "hello world");
  // And a Whisper open closes the Moonshine engine.
  auto fr2 = AsrRouter::openAny("fr");
  EXPECT_NE(fr2, fr);
  EXPECT_THROW(say(de), DomainError);
  // With both installed for a language, Moonshine serves it.
  moonshine("fr");
  auto fr3 = AsrRouter::openAny("fr");
  EXPECT_TRUE(fr3->partialsAffordable());
  EXPECT_EQ(say(fr3), "hello world");
  EXPECT_THROW(fr2->transcribe(audio, 8000), DomainError);
}

// A failed open returns null, and the same reason is both kept for failureReason() and logged as
// an error. "[]" is valid JSON but not an object, so the pack is refused.
TEST_F(AsrRouterTest, EngineFailuresAreKeptAndLogged) {
  makeWhisperPack(root_.path() / "whisper" / "it", "[]");
  EXPECT_FALSE(AsrRouter::openAny("it"));
  const std::string why = "unreadable pack.json in " + (root_.path() / "whisper" / "it").string();
  EXPECT_EQ(AsrRouter::failureReason(), why);
  EXPECT_EQ(countLines("E AsrRouter: whisper[it] unavailable: " + why), 1);

  fs::path nl = moonshine("nl");
  // The encoder is still there, so the folder is found and the failure comes at opening, with the
  // missing file's path as the reason.
  fs::remove(nl / "decoder_model_merged.onnx");
  EXPECT_FALSE(AsrRouter::openAny("nl"));
  EXPECT_EQ(AsrRouter::failureReason(), (nl / "decoder_model_merged.onnx").string());
  EXPECT_EQ(countLines("E AsrRouter: moonshine[nl] unavailable: " + (nl / "decoder_model_merged.onnx").string()), 1);
}

// release() reports whether a Moonshine or Whisper engine was open. The provider's engine neither
// counts nor gets closed by it, although opening a language the provider lacks does close it.
TEST_F(AsrRouterTest, ReleaseClosesMoonshineAndWhisperButSparesTheProvider) {
  moonshine("de");
  makeWhisperPack(root_.path() / "whisper" / "fr");
  auto provider = std::make_shared<FakeProvider>();
  provider->covers = {"zh"};
  AsrRouter::setProvider(provider);
  auto zh = AsrRouter::openAny("zh");
  auto de = AsrRouter::openAny("de");  // the provider lets go of zh here
  EXPECT_TRUE(provider->engine->closed);
  // The first zh engine was closed by the open of de, so this is a new one, and opening it closes
  // de in turn.
  auto zh2 = AsrRouter::openAny("zh");
  const int releases = provider->releases;
  EXPECT_FALSE(AsrRouter::release()) << "only the provider's engine is open";
  EXPECT_EQ(provider->releases, releases);
  EXPECT_EQ(say(zh2), "from the pack");
  EXPECT_THROW(say(de), DomainError);
  EXPECT_TRUE(AsrRouter::openAny("de"));
  EXPECT_TRUE(AsrRouter::release()) << "Moonshine was open";
  // Nothing is left open after the first release, so a repeat is harmless and returns false.
  EXPECT_FALSE(AsrRouter::release());
  auto fr = AsrRouter::openAny("fr");
  EXPECT_TRUE(AsrRouter::release()) << "Whisper was open";
  std::vector<float> audio(8000, 0.1f);
  EXPECT_THROW(fr->transcribe(audio, 8000), DomainError);
}

TEST_F(AsrRouterTest, LanguageLists) {
  const std::vector<std::string> all{"ar", "de", "en", "es", "fr", "hi", "it", "ja", "ko",
                                     "nl", "pl", "pt", "ru", "tr", "uk", "vi", "zh"};
  EXPECT_EQ(AsrRouter::allLanguages(), all);
  EXPECT_FALSE(AsrRouter::isReady());
  moonshine("ko");
  moonshine("de");
  moonshine("xx");  // not a language the router lists
  EXPECT_EQ(AsrRouter::installedLanguages(), (std::vector<std::string>{"de", "ko"}));
  // 17 listed languages less de and ko leave 15; the xx folder changes nothing.
  EXPECT_EQ(AsrRouter::downloadableLanguages().size(), 15u);
  EXPECT_TRUE(AsrRouter::isReady());
  // The transcribable list joins Moonshine folders, Whisper packs and the provider's languages,
  // sorted and without repeats: de comes from two sources but appears once. sw counts although
  // allLanguages() lacks it, while the empty "half" folder and the unlisted Moonshine xx do not.
  makeWhisperPack(root_.path() / "whisper" / "sw");
  fs::create_directories(root_.path() / "whisper" / "half");
  auto provider = std::make_shared<FakeProvider>();
  provider->covers = {"yue", "de"};
  AsrRouter::setProvider(provider);
  EXPECT_EQ(AsrRouter::transcribableLanguages(), (std::vector<std::string>{"de", "ko", "sw", "yue"}));
}

// A detection is ignored when its flag is false, when its language is not a listed one, or when
// there is no language. None of these leaves a log line, hence the total of one further down.
TEST_F(AsrRouterTest, DetectedRoomLanguage) {
  AsrRouter::noteDetected("de", false);
  AsrRouter::noteDetected("xx", true);
  AsrRouter::noteDetected(std::nullopt, true);
  EXPECT_EQ(AsrRouter::effectiveLang(std::nullopt), std::nullopt);
  // The second call names the same language in another case, so it is no change and is not logged
  // again.
  AsrRouter::noteDetected("DE", true);
  AsrRouter::noteDetected("de", true);
  EXPECT_EQ(countLines("I AsrRouter: room detected as DE — switching to moonshine"), 1);
  EXPECT_EQ(logLines().size(), 1u);
  EXPECT_EQ(AsrRouter::effectiveLang(std::nullopt), "de");
  // A language asked for by name wins over the detected one, which only fills in when none is
  // given.
  EXPECT_EQ(AsrRouter::effectiveLang("fr"), "fr");
  AsrRouter::resetDetection();
  EXPECT_EQ(AsrRouter::effectiveLang(std::nullopt), std::nullopt);
}

// The three refusals differ: no language given, a folder whose language is not listed, and a
// listed language without a folder.
TEST_F(AsrRouterTest, UseMoonshineOpensTheEngine) {
  moonshine("de");
  moonshine("xx");
  EXPECT_FALSE(AsrRouter::useMoonshine(std::nullopt));
  EXPECT_FALSE(AsrRouter::useMoonshine("xx"));
  EXPECT_FALSE(AsrRouter::useMoonshine("fr"));
  EXPECT_TRUE(AsrRouter::useMoonshine("DE"));
  EXPECT_EQ(countLinesStarting("I AsrRouter: moonshine[de] ready in "), 1);
  // The engine is already open, so this succeeds without a second load and the "ready" count stays
  // at one.
  EXPECT_TRUE(AsrRouter::open("de"));
  EXPECT_EQ(countLinesStarting("I AsrRouter: moonshine[de] ready in "), 1);
}

// The missing speaker model costs a warning and nothing more: initialize() still returns and logs
// the language lists, where downloadable means the 17 listed less the two installed.
TEST_F(AsrRouterTest, InitListsTheLanguagesAndOpensTheSpeakerEmbedder) {
  moonshine("de");
  moonshine("en");
  AsrRouter::initialize();
  std::string downloadable =
      "[\"ar\", \"es\", \"fr\", \"hi\", \"it\", \"ja\", \"ko\", \"nl\", \"pl\", \"pt\", \"ru\", "
      "\"tr\", \"uk\", \"vi\", \"zh\"]";
  EXPECT_EQ(countLines("I AsrRouter: asr ready — installed [\"de\", \"en\"], downloadable " + downloadable), 1);
  EXPECT_EQ(countLines("W AsrRouter: speaker embedder unavailable: speaker model not installed (" +
                       (root_.path() / "campplus_speaker_192.onnx").string() + ")"),
            1);
}

// Swaps engines while another thread is transcribing. A call must either finish with the full text
// or throw DomainError with the message checked below.
TEST_F(AsrRouterTest, AnEngineClosedUnderARunningCallerFailsCleanly) {
  moonshine("de");
  moonshine("en");
  auto de = AsrRouter::openAny("de");
  std::atomic<bool> stop{false};
  // The main thread waits for one success before it switches, so heard is at least 1. refused may
  // stay 0, because the caller can see stop before it makes another call, and so it is not
  // asserted.
  std::atomic<int> heard{0}, refused{0};
  std::thread caller([&] {
    while (!stop) {
      try {
        if (say(de) == "hello world") ++heard;
      } catch (const DomainError& e) {
        EXPECT_STREQ(e.what(), "moonshine engine is closed");
        ++refused;
        return;
      }
    }
  });
  while (heard == 0) std::this_thread::yield();
  AsrRouter::openAny("en");  // closes de while the caller keeps using it
  stop = true;
  caller.join();
  EXPECT_GE(heard, 1);
  EXPECT_THROW(say(de), DomainError);
}

// The default folder is read from PhoneModels once and then kept, so the reset has to come after
// the override is set.
TEST(AsrPathsTest, RootDefaultsToTheModelsFolderAndKeepsUntilSet) {
  TempFolder models;
  PhoneModels::rootOverride = models.path() / "ai";
  AsrPaths::resetForTesting();
  EXPECT_EQ(AsrPaths::defaultDir(), (models.path() / "ai").string());
  PhoneModels::rootOverride = models.path() / "elsewhere";
  EXPECT_EQ(AsrPaths::defaultDir(), (models.path() / "ai").string());  // the first read fixed it
  // No value, an empty one, or one made of white space alone (the last three bytes are the
  // ideographic space U+3000) leaves the current root in force.
  for (const std::optional<std::string>& blank : {std::optional<std::string>(), std::optional<std::string>(""),
                                                  std::optional<std::string>(" \t\n\xE3\x80\x80")}) {
    AsrPaths::setRoot(blank);
    EXPECT_EQ(AsrPaths::defaultDir(), (models.path() / "ai").string());
  }
  // A root that is not blank is stored as given, outer spaces included.
  AsrPaths::setRoot("  /x/y ");
  EXPECT_EQ(AsrPaths::defaultDir(), "  /x/y ");
  AsrPaths::setRoot("/models");
  EXPECT_EQ(AsrPaths::root() / "moonshine", fs::path("/models/moonshine"));
  AsrPaths::setDefaultDir("/other");
  EXPECT_EQ(AsrPaths::root() / "whisper", fs::path("/other/whisper"));
  // The override is global and points into a temporary folder that goes away with this test, so
  // both settings are cleared for the tests that follow.
  PhoneModels::rootOverride.reset();
  AsrPaths::resetForTesting();
}

// Many of these calls fall within the same millisecond, so equal readings are allowed and only a
// step back fails.
TEST(AsrClockTest, NeverGoesBack) {
  std::int64_t last = asrNowMs();
  for (int i = 0; i < 1000; ++i) {
    std::int64_t now = asrNowMs();
    EXPECT_GE(now, last);
    last = now;
  }
}
