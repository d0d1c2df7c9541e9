#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Assistant/Speech/AsrPaths.h"
#include "Assistant/Speech/AsrRouter.h"
#include "Assistant/Speech/Sherpa/SherpaAsr.h"
#include "MoonshineFixture.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "SherpaFixtures.h"
#include "TestClock.h"
#include "TestFiles.h"

using namespace tavro;
using namespace tavro::test;
using namespace std::chrono_literals;

namespace {

const std::string EN_TEXT = "hello world, it's 5 o'clock";

class SherpaAsrTest : public ::testing::Test {
 protected:
  void SetUp() override { LinkLog::clear(); }

  // <models>/sherpa/<id>/pack.json, and empty files for the paths given.
  fs::path pack(const std::string& id, const std::string& json, const std::vector<std::string>& files = {}) {
    const fs::path dir = models() / "sherpa" / id;
    writeText(dir / "pack.json", json);
    for (const auto& f : files) writeText(dir / f, "x");
    return dir;
  }
  // A pack of a type nothing opens: complete, listed, and every open of it names it in the log.
  void stub(const std::string& id, const std::string& languages, const std::string& primary = "[]") {
    pack(id, R"({"type": "stub", "files": {}, "languages": )" + languages + R"(, "primary": )" + primary + "}");
  }
  std::vector<std::string> lines() { return logLinesOf(SherpaAsr::TAG); }
  // Moves the wall clock on by `ms`.
  void wait(std::int64_t ms) { clock_->advance(std::chrono::milliseconds(ms)); }
  const fs::path& models() const { return root_.path(); }

  ScopedVirtualClock clock_;
  TempFolder root_;
};

std::string said(const std::shared_ptr<Transcriber>& engine, std::int64_t count = -1) {
  const auto& x = speech();
  return engine->transcribe(x, count < 0 ? static_cast<std::int64_t>(x.size()) : count).value_or("<none>");
}

}  // namespace

TEST_F(SherpaAsrTest, NoPacksFolderMeansNoLanguagesAndNoLog) {
  SherpaAsr asr(models());
  EXPECT_EQ(asr.root(), models() / "sherpa");
  EXPECT_FALSE(asr.has("en"));
  EXPECT_TRUE(asr.languages().empty());
  EXPECT_EQ(asr.open("en"), nullptr);
  EXPECT_FALSE(asr.has(std::optional<std::string>()));
  EXPECT_EQ(asr.open(std::optional<std::string>()), nullptr);
  asr.release();
  EXPECT_TRUE(lines().empty());
}

TEST_F(SherpaAsrTest, APrimaryClaimBeatsFolderOrderAndCaseIsLowered) {
  stub("a", R"(["en", "EN", "de"])");
  stub("b", R"(["en"])", R"(["en", "ja"])");
  stub("c", R"(["de", "fr"])");
  SherpaAsr asr(models());
  EXPECT_EQ(asr.languages(), (std::vector<std::string>{"EN", "de", "en", "fr"}));  // not ja: primary only
  EXPECT_TRUE(asr.has("EN"));
  EXPECT_TRUE(asr.has("ja"));
  EXPECT_FALSE(asr.has("es"));
  struct Case {
    const char* lang;
    const char* pack;
  };
  for (const Case& c : {Case{"en", "b"}, Case{"En", "b"}, Case{"ja", "b"}, Case{"de", "a"}, Case{"fr", "c"}}) {
    LinkLog::clear();
    EXPECT_EQ(asr.open(c.lang), nullptr);
    EXPECT_EQ(lines(), (std::vector<std::string>{std::string("E could not open sherpa pack ") + c.pack +
                                                 ": unknown sherpa pack type stub"}))
        << c.lang;
  }
  // A pack that lists "EN" is found by no request, since requests are lowered.
  fs::remove_all(models() / "sherpa" / "a");
  fs::remove_all(models() / "sherpa" / "b");
  stub("d", R"(["EN"])");
  wait(5000);
  EXPECT_FALSE(asr.has("EN"));
  EXPECT_FALSE(asr.has("en"));
}

TEST_F(SherpaAsrTest, BadAndIncompletePacksAreSkippedWithAWarning) {
  struct Case {
    std::string id, json, error;
  };
  const Case cases[] = {
      {"array", "[1, 2]", "not an object"},
      {"no_type", R"({"files": {}})", "no type"},
      {"number_type", R"({"type": 5, "files": {}})", "no type"},
      {"no_files", R"({"type": "sense_voice"})", "no files"},
      {"files_list", R"({"type": "sense_voice", "files": ["model.onnx"]})", "no files"},
      {"numeric_tokens", R"({"type": "sense_voice", "files": {"model": "m.onnx", "tokens": 7}})",
       "files.tokens not a string"},
      {"escapes", R"({"type": "sense_voice", "files": {"model": "../other/m.onnx"}})",
       "files.model not inside the pack"},
      {"absolute", R"({"type": "sense_voice", "files": {"model": "/etc/hostname"}})",
       "files.model not inside the pack"},
      {"empty_path", R"({"type": "sense_voice", "files": {"model": ""}})", "files.model not inside the pack"},
      {"inner_dots", R"({"type": "sense_voice", "files": {"model": "a/../../m.onnx"}})",
       "files.model not inside the pack"},
  };
  for (const Case& c : cases) pack(c.id, c.json);
  pack("not_json", "{type: sense_voice");
  stub("good", R"(["en"])");
  // The model file of an escaping path exists, so only the path rule keeps it out.
  writeText(models() / "sherpa" / "other" / "m.onnx", "x");
  // Not packs: a folder without pack.json, a pack.json that is a folder, a stray file.
  fs::create_directories(models() / "sherpa" / "empty");
  fs::create_directories(models() / "sherpa" / "folder" / "pack.json");
  writeText(models() / "sherpa" / "stray.txt", "x");

  SherpaAsr asr(models());
  EXPECT_EQ(asr.languages(), (std::vector<std::string>{"en"}));
  std::vector<std::string> expected;
  std::vector<std::string> warned = lines();
  for (const Case& c : cases) {
    const std::string line = "W bad pack.json in " + (models() / "sherpa" / c.id).string() + ": " + c.error;
    EXPECT_EQ(std::count(warned.begin(), warned.end(), line), 1) << line;
  }
  const std::string prefix = "W bad pack.json in " + (models() / "sherpa" / "not_json").string() + ": ";
  EXPECT_EQ(std::count_if(warned.begin(), warned.end(), [&](const auto& l) { return l.starts_with(prefix); }), 1);
  EXPECT_EQ(warned.size(), std::size(cases) + 1);  // nothing about the folders that are no packs
}

// A pack.json that is a FIFO would hold the scan (and its lock) until someone writes to it.
TEST_F(SherpaAsrTest, APackJsonThatIsNoRegularFileIsSkippedAtOnce) {
  const fs::path fifo = models() / "sherpa" / "fifo" / "pack.json";
  ASSERT_TRUE(makeFifo(fifo));
  stub("good", R"(["en"])");
  SherpaAsr asr(models());
  std::vector<std::string> languages;
  EXPECT_TRUE(endsWithin(5s, fifo, [&] { languages = asr.languages(); }));
  EXPECT_EQ(languages, (std::vector<std::string>{"en"}));
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"W bad pack.json in " + fifo.parent_path().string() + ": not a regular file"}));
}

TEST_F(SherpaAsrTest, AnIncompletePackIsListedOnceItsFilesExistAtTheNextScan) {
  pack("missing_file", R"({"type": "stub", "files": {"model": "model.onnx", "tokens": "sub/tokens.txt"},
                           "languages": ["pt"]})",
       {"model.onnx"});
  fs::create_directories(models() / "sherpa" / "missing_file" / "sub" / "tokens.txt");  // a folder is no file
  SherpaAsr asr(models());
  EXPECT_FALSE(asr.has("pt"));
  EXPECT_EQ(lines(), (std::vector<std::string>{"W pack missing_file is incomplete — skipped"}));

  fs::remove(models() / "sherpa" / "missing_file" / "sub" / "tokens.txt");
  writeText(models() / "sherpa" / "missing_file" / "sub" / "tokens.txt", "x");
  wait(4999);
  EXPECT_FALSE(asr.has("pt"));  // the list is kept for 5000 ms
  EXPECT_EQ(lines().size(), 1u);
  wait(1);
  EXPECT_TRUE(asr.has("pt"));  // 5000 ms after the scan began: listed again
  EXPECT_EQ(asr.languages(), (std::vector<std::string>{"pt"}));
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(SherpaAsrTest, PacksThatCannotOpenAreListedButGiveNoEngine) {
  installPack(models(), "dolphin", "dolphin");
  installPack(models(), "unknown", "unknown");
  installPack(models(), "missing_role", "missing_role");
  SherpaAsr asr(models());
  EXPECT_TRUE(asr.has("es"));
  EXPECT_EQ(asr.languages(), (std::vector<std::string>{"es", "it", "pl"}));
  for (const char* lang : {"es", "it", "pl"}) EXPECT_EQ(asr.open(lang), nullptr);
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                "E could not open sherpa pack dolphin: sherpa pack type dolphin is not supported by Ulvo Tavro",
                "E could not open sherpa pack unknown: unknown sherpa pack type whisper_ctc",
                "E could not open sherpa pack missing_role: pack missing_role has no joiner",
            }));
}

TEST_F(SherpaAsrTest, OneEngineAtATimeReusedWhileItsPackServes) {
  installPack(models(), "sense_voice", "sv");
  installPack(models(), "nemo_rnnt", "rnnt");
  SherpaAsr asr(models(), 1);
  asr.release();
  EXPECT_TRUE(lines().empty());  // nothing open, nothing said

  auto zh = asr.open("zh");
  ASSERT_NE(zh, nullptr);
  EXPECT_EQ(asr.open("zh"), zh);
  EXPECT_EQ(asr.open("ja"), zh);  // the same pack serves: the engine is not told the language
  EXPECT_EQ(said(zh), EN_TEXT);   // the model identifies the language itself
  EXPECT_EQ(zh->lastLanguage(), "en");
  EXPECT_TRUE(zh->partialsAffordable());
  EXPECT_EQ(zh->lastDecodeMs(), 0);
  std::vector<std::string> log = lines();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("I sherpa[sv] (sense_voice) ready for zh in ")) << log[0];

  auto de = asr.open("de");
  ASSERT_NE(de, nullptr);
  EXPECT_NE(de, zh);
  log = lines();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1], "I sherpa[sv] released");
  EXPECT_TRUE(log[2].starts_with("I sherpa[rnnt] (nemo_transducer) ready for de in ")) << log[2];
  EXPECT_EQ(said(de), "hello world");
  EXPECT_EQ(de->lastLanguage(), std::nullopt);
  // The engine handed out before was closed by the switch: an error, not silence.
  expectDomainError([&] { said(zh); }, SherpaAsr::TAG, 4, "sherpa engine is closed");
  EXPECT_EQ(zh->lastLanguage(), "en");  // what it heard last stays

  asr.release();
  EXPECT_EQ(lines().back(), "I sherpa[rnnt] released");
  expectDomainError([&] { said(de); }, SherpaAsr::TAG, 4, "sherpa engine is closed");
}

TEST_F(SherpaAsrTest, TheCountChoosesTheSamplesAndTheTagTheLanguage) {
  installPack(models(), "sense_voice", "sv");
  SherpaAsr asr(models(), 1);
  auto engine = asr.open("en");
  ASSERT_NE(engine, nullptr);
  const std::vector<float> second(speech().begin(), speech().begin() + 16000);
  auto say = [&](std::int64_t count) { return engine->transcribe(second, count); };
  EXPECT_EQ(say(20000), EN_TEXT);  // all 16000
  EXPECT_EQ(say(16000), EN_TEXT);
  EXPECT_EQ(say(8000), "hello world, it's");  // half a second holds fewer frames of the script
  EXPECT_EQ(say(-5), "");                     // none
  EXPECT_EQ(say(0), "");

  struct Case {
    std::optional<std::string> tag, lang;
  };
  const Case cases[] = {
      {"<|en|>", "en"},           {"<|zh|>", "zh"},       {" <|YUE|>\n", "yue"}, {"<|nospeech|>", std::nullopt},
      {"<|auto|>", std::nullopt}, {"<||>", std::nullopt}, {"", std::nullopt},    {std::nullopt, std::nullopt},
      {"<<||>>", "<>"},  // one pass: marks that the removal joins stay apart
  };
  for (const Case& c : cases) EXPECT_EQ(SherpaAsr::Engine::cleanLang(c.tag), c.lang) << c.tag.value_or("(none)");
}

TEST_F(SherpaAsrTest, TheHookRunsOnItsOwnThreadOnlyWhenARescanFindsMorePacks) {
  stub("a", R"(["en"])");
  stub("b", R"(["de"])");
  SherpaAsr asr(models());
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> runs;
  asr.setPurgeHook([&] {
    // The hook reaches the instance it belongs to, with no lock held by the scan that started it.
    const bool covered = asr.has("en");
    std::lock_guard guard(m);
    runs.push_back(currentThreadName() + (covered ? " en" : " -"));
    cv.notify_all();
  });
  ASSERT_TRUE(asr.purgeHook());
  auto waitForRuns = [&](std::size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 10s, [&] { return runs.size() >= n; });
  };

  EXPECT_EQ(asr.languages().size(), 2u);  // the first scan never starts the hook
  stub("c", R"(["fr"])");
  wait(5000);
  EXPECT_EQ(asr.languages().size(), 3u);
  ASSERT_TRUE(waitForRuns(1));
  wait(5000);
  asr.has("fr");  // 3 again: nothing
  fs::remove_all(models() / "sherpa" / "c");
  wait(5000);
  asr.has("fr");  // 2: nothing
  stub("d", R"(["it"])");
  stub("e", R"(["ja"])");
  wait(5000);
  asr.has("it");  // 4: once more
  ASSERT_TRUE(waitForRuns(2));
  std::this_thread::sleep_for(50ms);
  std::lock_guard guard(m);
  EXPECT_EQ(runs, (std::vector<std::string>{"sherpa-purge en", "sherpa-purge en"}));

  asr.setPurgeHook(nullptr);
  EXPECT_FALSE(asr.purgeHook());
}

TEST_F(SherpaAsrTest, ThePurgeDeletesOnlyWhatAPackThatCanOpenReplaces) {
  installPack(models(), "nemo_rnnt", "rnnt");        // en, de
  installPack(models(), "sense_voice", "sv");        // zh, en, ja, ko, yue
  installPack(models(), "dolphin", "dolphin");       // es: a type that never opens
  installPack(models(), "unknown", "unknown");       // it
  installPack(models(), "missing_role", "partial");  // pl: no joiner
  stub("z_stub", R"(["nl"])");
  const fs::path moon = models() / "moonshine";
  writeBytes(moon / "de" / "encoder_model.onnx", Bytes(2'000'000, 1));
  writeBytes(moon / "de" / ".hidden" / "weights.bin", Bytes(500'000, 2));
  writeBytes(moon / "en" / "encoder_model.onnx", Bytes(1'499'000, 3));
  for (const char* kept : {"es", "it", "pl", "nl", "ar"}) writeBytes(moon / kept / "encoder_model.onnx", Bytes(10, 4));
  writeBytes(moon / "encoder_model.onnx", Bytes(10, 5));  // a model lying in the folder itself stays
  writeBytes(models() / "moonshine-stream" / "frontend.onnx", Bytes(1'000, 6));

  // Links inside a replaced folder go themselves; what they point at stays and is not counted.
  TempFolder outside;
  writeBytes(outside.path() / "keep" / "big.bin", Bytes(3'000'000, 7));
  writeBytes(outside.path() / "file.bin", Bytes(3'000'000, 8));
  fs::create_directory_symlink(outside.path() / "keep", moon / "de" / "to_folder");
  fs::create_symlink(outside.path() / "file.bin", moon / "de" / "to_file");
  fs::create_symlink(outside.path() / "gone", moon / "de" / "dangling");
  fs::create_directory_symlink(outside.path() / "keep", moon / "ja");  // a link named like a covered language

  SherpaAsr asr(models());
  asr.purgeReplaced(models());
  EXPECT_FALSE(fs::exists(moon / "de"));
  EXPECT_FALSE(fs::exists(moon / "en"));
  EXPECT_FALSE(fs::exists(models() / "moonshine-stream"));
  for (const char* kept : {"es", "it", "pl", "nl", "ar"}) EXPECT_TRUE(fs::exists(moon / kept)) << kept;
  EXPECT_TRUE(fs::exists(moon / "encoder_model.onnx"));
  EXPECT_TRUE(fs::exists(outside.path() / "keep" / "big.bin"));
  EXPECT_TRUE(fs::exists(outside.path() / "file.bin"));
  EXPECT_TRUE(fs::is_symlink(moon / "ja"));
  // 2,000,000 + 500,000 + 1,499,000 + 1,000 bytes
  EXPECT_EQ(countLines("I SherpaAsr: removed replaced speech models: 4 MB freed"), 1);

  // Nothing left to remove: nothing said. A moonshine-stream that is a link goes as a link.
  LinkLog::clear();
  fs::create_directory_symlink(outside.path() / "keep", models() / "moonshine-stream");
  asr.purgeReplaced(models());
  EXPECT_FALSE(fs::exists(fs::symlink_status(models() / "moonshine-stream")));
  EXPECT_TRUE(fs::exists(outside.path() / "keep" / "big.bin"));
  EXPECT_TRUE(lines().empty());
}

TEST_F(SherpaAsrTest, AFreshInstanceWithoutAHookPurgesLikeTheCatalogueAsks) {
  installPack(models(), "sense_voice", "sv");  // zh, en, ja, ko, yue
  writeBytes(models() / "moonshine" / "ja" / "encoder_model.onnx", Bytes(999'999, 1));
  writeBytes(models() / "moonshine" / "de" / "encoder_model.onnx", Bytes(10, 1));
  SherpaAsr(models()).purgeReplaced(models());
  EXPECT_FALSE(fs::exists(models() / "moonshine" / "ja"));
  EXPECT_TRUE(fs::exists(models() / "moonshine" / "de"));
  EXPECT_EQ(lines(), (std::vector<std::string>{"I removed replaced speech models: 0 MB freed"}));
}

class SherpaRouterTest : public SherpaAsrTest {
 protected:
  void SetUp() override {
    SherpaAsrTest::SetUp();
    AsrRouter::resetForTesting();
    AsrPaths::setRoot(models().string());
  }
  void TearDown() override {
    AsrRouter::resetForTesting();
    AsrPaths::resetForTesting();
  }
};

TEST_F(SherpaRouterTest, FixturePacksTranscribeThroughTheRouter) {
  installPack(models(), "sense_voice", "sv");
  installPack(models(), "nemo_tdt", "tdt");
  installPack(models(), "nemo_giga", "giga");
  installPack(models(), "nemo_int32", "int32");
  installPack(models(), "dolphin", "dolphin");
  makeMoonshineFolder(models() / "moonshine" / "es");
  auto asr = std::make_shared<SherpaAsr>(models(), 1);
  AsrRouter::setProvider(asr);

  auto zh = AsrRouter::openAny("zh");  // "primary" of the SenseVoice pack, before the int32 pack's claim
  ASSERT_NE(zh, nullptr);
  EXPECT_EQ(said(zh), EN_TEXT);
  EXPECT_EQ(zh->lastLanguage(), "en");
  EXPECT_EQ(AsrRouter::openAny("EN"), zh);

  struct Case {
    const char* lang;
    std::string text;
  };
  for (const Case& c : {Case{"fr", "token and duration"},
                        Case{"ru", "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xBC\xD0\xB8\xD1\x80"}}) {
    auto engine = AsrRouter::openAny(c.lang);
    ASSERT_NE(engine, nullptr) << c.lang;
    EXPECT_EQ(said(engine), c.text) << c.lang;
    EXPECT_EQ(engine->lastLanguage(), std::nullopt);
  }
  // The dolphin pack covers es but cannot open: the Moonshine folder serves, and the purge keeps it.
  auto es = AsrRouter::openAny("es");
  ASSERT_NE(es, nullptr);
  const std::vector<float> audio = scriptedAudio({HELLO, WORLD, MoonshineTokenizer::EOS}, 40);
  EXPECT_EQ(es->transcribe(audio, std::ssize(audio)), "hello world");
  asr->purgeReplaced(models());
  EXPECT_TRUE(fs::exists(models() / "moonshine" / "es" / "encoder_model.onnx"));
  // A language no pack covers releases the provider's engine.
  auto ru = AsrRouter::openAny("ru");
  EXPECT_FALSE(AsrRouter::openAny("xx"));
  EXPECT_EQ(countLines("I SherpaAsr: sherpa[giga] released"), 2);
  expectDomainError([&] { said(ru); }, SherpaAsr::TAG, 4, "sherpa engine is closed");
}

// In the child: drops the right to delete, purges and checks what it said; 0 when all is as wanted.
int purgeWithoutRights(const fs::path& models, const fs::path& locked) {
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 2;
  LinkLog::clear();
  SherpaAsr(models).purgeReplaced(models);
  const std::vector<std::string> wanted{
      "W could not delete " + (locked / "weights.bin").string(),
      "W could not delete " + locked.string(),
      "W could not delete " + (models / "moonshine" / "de").string(),
      "I removed replaced speech models: 1 MB freed",
  };
  const bool kept = fs::exists(locked / "weights.bin") && !fs::exists(models / "moonshine" / "de" / "free.bin");
  return logLinesOf(SherpaAsr::TAG) == wanted && kept ? 0 : 1;
}

// An item that cannot be removed is named in a warning and the purge goes on; its bytes still
// count. Run in a child process without the right to delete (as "nobody" when the tests run as
// root, who may delete anything).
TEST(SherpaAsrPurgeDeathTest, ItemsThatCannotBeDeletedAreNamed) {
  TempFolder root;
  const fs::path models = root.path();
  writeText(models / "sherpa" / "sv" / "pack.json",
            R"({"type": "sense_voice", "files": {"model": "m.onnx", "tokens": "t.txt"}, "languages": ["de"]})");
  writeText(models / "sherpa" / "sv" / "m.onnx", "x");
  writeText(models / "sherpa" / "sv" / "t.txt", "x");
  const fs::path locked = models / "moonshine" / "de" / "locked";
  writeBytes(locked / "weights.bin", Bytes(1'500'000, 1));
  writeBytes(models / "moonshine" / "de" / "free.bin", Bytes(10, 1));
  fs::permissions(models, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(models / "moonshine" / "de", fs::perms::all);
  EXPECT_EXIT(std::_Exit(purgeWithoutRights(models, locked)), ::testing::ExitedWithCode(0), "");
  fs::permissions(locked, fs::perms::owner_all);
}
